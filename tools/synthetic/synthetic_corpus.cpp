/*
 * Produces random Chinese and English clinical documents together with the positions of the
 * sensitive values in them, as gold data for measuring a detector. SyntheticCorpus::next wraps its
 * engine in a Values object, picks one of twelve document functions, and that function writes
 * fixed wording and drawn values into a Builder. The Builder counts code points while appending,
 * so it knows the offsets of a span without searching the text. All randomness comes from the
 * engine of the corpus, so adding, removing or reordering a draw changes what follows for a given
 * seed.
 */
#include "synthetic/synthetic_corpus.hpp"

#include <array>
#include <cstdio>
#include <functional>

#include "larkspan/detect/rule_pack.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan::synthetic {
namespace {

using Pool = std::vector<std::string_view>;

// Surnames in the common-surname table (names outside it are left to the model).
const Pool CN_SURNAMES = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡",
                          "郭", "何", "高", "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹",
                          "彭", "曾", "田", "董", "袁", "潘", "蒋", "蔡", "余", "杜", "叶", "程", "苏", "魏", "吕",
                          "丁", "任", "沈", "姚", "卢", "姜", "崔", "钟", "谭", "陆", "汪", "范", "金", "石", "廖",
                          "贾", "夏", "韦", "方", "白", "邹", "孟", "熊", "秦", "邱", "江", "尹", "薛", "闫", "段",
                          "雷", "侯", "龙", "史", "陶", "黎", "贺", "顾", "毛", "郝", "龚", "邵", "万", "钱", "严",
                          "武", "戴", "莫", "孔", "向", "汤", "欧阳", "司马", "诸葛", "慕容"};
// Each entry is a single character; cn_name counts on this when it decides whether a second one
// still fits.
const Pool CN_GIVEN = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳", "杰", "娟", "涛",
                       "明", "超", "秀", "霞", "平", "刚", "桂", "英", "华", "玉", "兰", "萍", "红", "建", "国",
                       "志", "文", "斌", "辉", "鹏", "宇", "浩", "凯", "健", "俊", "帆", "旭", "龙", "林", "欣",
                       "雪", "梅", "琳", "晨", "婷", "颖", "倩", "蕾", "思", "雨", "佳", "慧", "莉", "丹", "洁",
                       "波", "鑫", "博", "峰", "荣", "春", "亮", "飞", "云", "晓", "德", "福", "淑", "秀", "永",
                       "立", "海", "金", "嘉", "子", "梓", "若", "翔", "振", "毅", "瑶", "琪", "莹", "璐", "玲"};
const Pool EN_FIRST = {"John", "Mary", "Robert", "Patricia", "James", "Jennifer", "Michael", "Linda", "William",
                       "Elizabeth", "David", "Barbara", "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah",
                       "Charles", "Karen", "Daniel", "Nancy", "Matthew", "Lisa", "Anthony", "Betty", "Mark",
                       "Margaret", "Steven", "Sandra", "Paul", "Ashley", "Andrew", "Emily", "Joshua", "Donna",
                       "Kevin", "Michelle", "Brian", "Carol", "George", "Amanda", "Edward", "Melissa", "Ronald",
                       "Deborah", "Timothy", "Stephanie", "Jason", "Rebecca", "Wei", "Fang", "Hui", "Ming"};
// Includes names with an apostrophe, an inner capital and a hyphen, so a detector that ends a name
// at such a character loses recall.
const Pool EN_LAST = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Rodriguez",
                      "Martinez", "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson", "Taylor", "Moore",
                      "Jackson", "Martin", "Lee", "Thompson", "White", "Harris", "Clark", "Lewis", "Robinson",
                      "Walker", "Young", "Allen", "King", "Wright", "Scott", "Torres", "Nguyen", "Hill", "Flores",
                      "Green", "Adams", "Nelson", "Baker", "Hall", "Rivera", "Campbell", "Mitchell", "Carter",
                      "O'Brien", "McDonald", "Smith-Jones", "Wang", "Zhang", "Chen", "Liu", "Huang", "Kowalski"};
const Pool CN_PROVINCES = {"广东省", "浙江省", "江苏省", "四川省", "湖北省", "山东省", "河南省", "福建省", "湖南省", "安徽省"};
const Pool CN_CITIES = {"广州市", "深圳市", "杭州市", "南京市", "成都市", "武汉市", "济南市", "郑州市", "福州市", "长沙市", "合肥市"};
// Kept apart from the other cities because cn_address writes these without a province in front.
const Pool CN_MUNICIPALITIES = {"北京市", "上海市", "天津市", "重庆市"};
const Pool CN_DISTRICTS = {"朝阳区", "海淀区", "南山区", "福田区", "西湖区", "鼓楼区", "武侯区", "江汉区", "历下区",
                           "金水区", "天河区", "越秀区", "浦东新区", "徐汇区", "江宁区", "余杭区", "雨花区"};
const Pool CN_ROADS = {"建国路", "人民路", "解放路", "中山路", "科技园路", "文三路", "学院路", "长江路", "滨江大道",
                       "和平街", "新华街", "光明巷", "黄河路", "友谊路", "体育西路", "东风路", "南京东路"};
const Pool CN_TOWNS = {"望京街道", "城关镇", "石桥镇", "花园乡", "龙华街道", "桃源镇"};
const Pool CN_VILLAGES = {"花家地村", "张庄村", "幸福小区", "阳光花园", "金桂苑", "锦绣家园", "王家村"};
const Pool EN_STREETS = {"Maple", "Oak", "Baker", "Main", "Elm", "Cedar", "Pine", "Washington", "Lake", "Hill",
                         "Park", "Sunset", "Highland", "Church", "Mill", "River"};
// Full and abbreviated forms are mixed, so an address pattern has to know both.
const Pool EN_STREET_TYPES = {"Street", "Avenue", "Road", "Lane", "Drive", "Boulevard", "Court", "Way", "St", "Ave", "Rd"};
const Pool EN_TOWNS = {"Springfield", "Riverside", "Fairview", "Madison", "Georgetown", "Franklin", "Clinton",
                       "Salem", "Bristol", "Oxford", "Arlington", "Ashland"};
const Pool US_STATES = {"IL", "CA", "NY", "TX", "MA", "WA", "OH", "PA", "GA", "NC"};
const Pool CN_HOSPITAL_TYPES = {"第一人民医院", "第二人民医院", "第三人民医院", "人民医院", "中医院", "中心医院",
                                "妇幼保健院", "儿童医院", "肿瘤医院", "口腔医院"};
const Pool CN_DEPARTMENTS = {"心内科", "神经内科", "消化内科", "呼吸内科", "内分泌科", "普外科", "骨科", "肾内科",
                             "急诊科", "肿瘤科", "妇产科", "儿科", "眼科", "皮肤科", "泌尿外科", "血液科"};
const Pool EN_DEPARTMENTS = {"Cardiology", "Neurology", "Gastroenterology", "Endocrinology", "Nephrology",
                             "Oncology", "Orthopedics", "Emergency Medicine", "Internal Medicine", "Dermatology"};
// Shared by companies and by the clinics of cn_facility, so the word alone doesn't tell an
// ORGANIZATION from a FACILITY; the ending does.
const Pool CN_ORG_WORDS = {"华康", "瑞安", "恒信", "康宁", "博远", "新元", "天和", "众诚", "远大", "嘉禾"};
const Pool CN_ORG_TYPES = {"医药有限公司", "科技有限公司", "生物技术股份有限公司", "制药集团", "保险公司", "建筑工程有限公司"};
const Pool EN_ORG_WORDS = {"Acme", "Globex", "Initech", "Umbrella", "Stark", "Wayne", "Cyberdyne", "Vandelay",
                           "Hooli", "Soylent", "Pioneer", "Summit"};
const Pool EN_ORG_TYPES = {"Inc.", "Ltd.", "LLC", "Pharmaceuticals Inc.", "Corporation", "Holdings Ltd.", "Insurance Company"};
const Pool EMAIL_DOMAINS = {"example.com", "hosp-mail.cn", "163.com", "qq.com", "gmail.com", "med.example.org",
                            "clinic.example.net", "outlook.com"};

// Clinical sentences free of identifiers: the precision side of the measurement.
const Pool CN_CLINICAL = {
    "患者神志清楚，精神可，饮食睡眠尚可，大小便正常。",
    "既往有2型糖尿病病史10年，口服二甲双胍0.5g 每日3次，血糖控制可。",
    "高血压病史5年，最高血压180/110mmHg，规律服用氨氯地平5mg qd。",
    "查体：T 36.8℃，P 82次/分，R 18次/分，BP 135/85mmHg。双肺呼吸音清，未闻及干湿性啰音。",
    "心律齐，各瓣膜听诊区未闻及病理性杂音。腹软，无压痛及反跳痛，肝脾肋下未触及。",
    "辅助检查：白细胞 6.5×10^9/L，血红蛋白 128g/L，血小板 210×10^9/L，ALT 35U/L，肌酐 88μmol/L。",
    "糖化血红蛋白 7.2%，空腹血糖 8.1mmol/L，LDL-C 3.2mmol/L，肌钙蛋白I <0.01ng/ml。",
    "心电图示窦性心律，ST段未见明显异常。胸部CT示右肺上叶小结节，直径约6mm。",
    "入院诊断：1.冠状动脉粥样硬化性心脏病 不稳定型心绞痛 2.2型糖尿病 3.高血压3级（极高危）。",
    "ICD-10编码：I20.0，E11.9，I10。",
    "予阿司匹林100mg qd、阿托伐他汀钙片20mg qn抗血小板、调脂治疗，胰岛素8U皮下注射tid。",
    "患者病情平稳，无胸闷胸痛，无恶心呕吐，继续目前治疗方案。",
    "患者高血压病史多年，患者黄疸3天，患者家属陪同就诊，患者查体配合。",
    "术后第3天，体温37.5℃，引流量50ml，切口愈合良好，无红肿渗出。",
    "出院医嘱：低盐低脂糖尿病饮食，监测血压血糖，心内科门诊随访，不适随诊。",
    "头颅MRI：双侧基底节区腔隙性脑梗死，T2WI高信号。超声：肝胆胰脾未见明显异常。",
    "病理诊断：（胃窦）慢性萎缩性胃炎伴肠化，幽门螺杆菌阳性。",
    "予头孢曲松2g ivgtt qd抗感染治疗7天，复查血常规正常。",
    "患者于外院行冠脉造影，提示前降支狭窄约70%。",
    "请神经内科会诊，考虑周围神经病变，建议加用甲钴胺0.5mg tid。",
};
// Doses, lab values and codes look like numeric identifiers, and phrases such as "Patient denies"
// put a label word before something that is not a name. No span is recorded for these sentences,
// so a finding in them counts against precision.
const Pool EN_CLINICAL = {
    "The patient is alert and oriented, in no acute distress.",
    "History of type 2 diabetes mellitus for 10 years, on metformin 500 mg PO BID.",
    "Hypertension, well controlled on lisinopril 10 mg daily. BP 138/86 mmHg, HR 78 bpm, SpO2 97% on room air.",
    "Labs: WBC 6.5 x10^9/L, Hgb 12.8 g/dL, Plt 210 x10^9/L, Na 139 mmol/L, K 4.1 mmol/L, Cr 0.9 mg/dL.",
    "HbA1c 7.2%, fasting glucose 146 mg/dL, LDL 112 mg/dL, troponin I <0.01 ng/mL.",
    "ECG showed normal sinus rhythm without acute ST changes. Chest CT revealed a 6 mm nodule in the right upper lobe.",
    "Assessment: 1. Unstable angina. 2. Type 2 diabetes mellitus. 3. Hypertension stage 2.",
    "ICD-10: I20.0, E11.9, I10.",
    "Started aspirin 81 mg daily and atorvastatin 40 mg nightly; insulin glargine 10 units at bedtime.",
    "No chest pain, shortness of breath, nausea or vomiting. Continue current management.",
    "Postoperative day 3: afebrile, drain output 50 mL, wound clean and dry.",
    "Plan: low-sodium diet, monitor blood pressure and glucose, follow up in Cardiology Clinic in 2 weeks.",
    "MRI brain: bilateral basal ganglia lacunar infarcts, hyperintense on T2.",
    "Pathology: chronic atrophic gastritis with intestinal metaplasia, H. pylori positive.",
    "Ceftriaxone 2 g IV daily for 7 days; repeat CBC within normal limits.",
    "Patient denies fever or chills. Patient tolerated the procedure well.",
    "Neurology consulted for peripheral neuropathy; recommended vitamin B12 supplementation.",
    "Allergies: penicillin (rash). Medications reconciled at discharge.",
};

// Builds text while recording gold spans in code points.
class Builder {
 public:
  // Each piece has to hold whole UTF-8 characters, since the pieces are counted one by one and a
  // character split over two calls would shift all later offsets.
  void text(std::string_view piece) {
    out_.text.append(piece);
    points_ += static_cast<std::int64_t>(code_point_count(piece));
  }
  // Takes the position before and after appending, which gives a span with an exclusive end. After
  // "姓名：" the value "王伟" gets the span 3 to 5, although its bytes lie at 9 to 15.
  void entity(EntityType type, std::string_view value, bool labelled) {
    const std::int64_t start = points_;
    text(value);
    out_.spans.push_back(GoldSpan{start, points_, type, labelled});
  }
  // Moves the document out, so a Builder serves for one document and is not used after this call.
  SyntheticDocument finish(std::string kind, std::string language) {
    out_.kind = std::move(kind);
    out_.language = std::move(language);
    return std::move(out_);
  }

 private:
  SyntheticDocument out_;
  std::int64_t points_ = 0;
};

// Draws the random values that fill the documents. It holds only a reference to the engine, so
// each draw advances the state of the corpus, and the object must not outlive it.
class Values {
 public:
  explicit Values(std::mt19937_64& random) : random_(random) {}

  // Both ends are included, and low must not be greater than high.
  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(double probability) { return std::bernoulli_distribution(probability)(random_); }
  // The pool must not be empty, since its last index is the upper limit of the draw. The returned
  // view points at a string literal and stays valid after the call.
  std::string_view pick(const Pool& pool) { return pool[static_cast<std::size_t>(number(0, static_cast<int>(pool.size()) - 1))]; }
  // Builds text rather than a number, so leading zeros survive. With leading_nonzero the first
  // digit is drawn from 1 to 9 and the others still from 0 to 9.
  std::string digits(int count, bool leading_nonzero = false) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + number(i == 0 && leading_nonzero ? 1 : 0, 9)));
    return out;
  }
  std::string letters(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('A' + number(0, 25)));
    return out;
  }
  // Fills with zeros on the left: 7 with width 2 gives "07". A value wider than the width is not
  // cut to it.
  std::string padded(int value, int width) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%0*d", width, value);
    return buffer;
  }

  std::string cn_name() {
    std::string name(pick(CN_SURNAMES));
    name += pick(CN_GIVEN);
    // Gives names of two or three characters. After a one-character surname a second given
    // character follows in 60 percent of the cases; a surname such as 欧阳 already makes three with
    // the first, so nothing is added. The draw is made before the length test and is used up
    // either way.
    if (chance(0.6) && code_point_count(name) < 3) name += pick(CN_GIVEN);
    return name;
  }
  std::string en_name(bool allow_initial = true) {
    std::string name(pick(EN_FIRST));
    // Adds a middle initial in 15 percent of the cases, as in "John Q. Smith". Callers pass false
    // where the name should be just first and last name.
    if (allow_initial && chance(0.15)) name += std::string(" ") + static_cast<char>('A' + number(0, 25)) + ".";
    name += " ";
    name += pick(EN_LAST);
    return name;
  }

  // The five shapes run from eight bare digits to a prefix with ten digits, so neither a fixed
  // length nor a fixed prefix finds them all. The bare form has as many digits as a compact date,
  // which leaves the label in front to tell them apart.
  std::string mrn() {
    switch (number(0, 4)) {
      case 0: return letters(2) + digits(5);
      case 1: return "ZY" + digits(10);
      case 2: return digits(8);
      case 3: return "MRN" + digits(7);
      default: return letters(1) + digits(4) + "-" + digits(5);
    }
  }
  // Builds an 18-character identity number: six digits of region, eight of birth date, three of
  // sequence and one check character.
  std::string cn_id() {
    static const Pool regions = {"110101", "310104", "440305", "510104", "330106", "420102", "370102", "320106"};
    // These parts have to add up to 17 digits (6 + 4 + 2 + 2 + 3), because the loop below reads
    // exactly that many. Days stop at 28 so that the date exists in every month.
    std::string body = std::string(pick(regions)) + std::to_string(number(1930, 2015)) + padded(number(1, 12), 2) +
                       padded(number(1, 28), 2) + digits(3);
    static constexpr int WEIGHTS[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    int sum = 0;
    for (int i = 0; i < 17; ++i) sum += (body[static_cast<std::size_t>(i)] - '0') * WEIGHTS[i];
    // The remainder of the weighted sum selects the check character: a sum of 106 leaves 7 and
    // gives '5', while a sum of 24 leaves 2 and gives 'X'. With random last characters a detector
    // that verifies the checksum would reject nearly all of these numbers.
    body.push_back("10X98765432"[sum % 11]);
    return body;
  }
  // The older form has 15 digits: the year is written with two digits and there is no check
  // character.
  std::string legacy_id() {
    return "110105" + padded(number(30, 99), 2) + padded(number(1, 12), 2) + padded(number(1, 28), 2) + digits(3);
  }
  std::string passport() {
    switch (number(0, 2)) {
      case 0: return "E" + digits(8);
      case 1: return "E" + letters(1) + digits(7);
      default: return "G" + digits(8);
    }
  }
  std::string travel_permit() { return (chance(0.5) ? "H" : "M") + digits(8); }
  std::string mobile() {
    // Eleven digits starting with 13 to 19. The grouped forms below split them into 3, 4 and 4, as
    // in "138 1234 5678".
    const std::string number_text = "1" + std::to_string(number(3, 9)) + digits(9);
    switch (number(0, 3)) {
      case 0: return number_text.substr(0, 3) + " " + number_text.substr(3, 4) + " " + number_text.substr(7);
      case 1: return number_text.substr(0, 3) + "-" + number_text.substr(3, 4) + "-" + number_text.substr(7);
      case 2: return "+86 " + number_text;
      default: return number_text;
    }
  }
  std::string landline() {
    static const Pool areas = {"010", "021", "020", "0755", "0571", "028", "027"};
    const std::string area(pick(areas));
    // The area code and the subscriber number make eleven digits together: a three-digit area such
    // as 010 gets eight digits, and a four-digit one such as 0755 gets seven.
    const std::string subscriber = std::to_string(number(2, 8)) + digits(area.size() == 3 ? 7 : 6);
    return chance(0.3) ? "(" + area + ")" + subscriber : area + "-" + subscriber;
  }
  std::string us_phone() {
    // Area and exchange start with 2 to 9, as North American numbers do, so a detector that checks
    // this still accepts them.
    const std::string area = std::to_string(number(2, 9)) + digits(2);
    const std::string exchange = std::to_string(number(2, 9)) + digits(2);
    const std::string line = digits(4);
    switch (number(0, 2)) {
      case 0: return "(" + area + ") " + exchange + "-" + line;
      case 1: return area + "-" + exchange + "-" + line;
      default: return area + "." + exchange + "." + line;
    }
  }
  std::string international_phone() {
    // Both forms carry a country code, and the first digit after the prefix is never 0.
    return chance(0.5) ? "+44 20 " + digits(4, true) + " " + digits(4) : "+852 " + digits(4, true) + " " + digits(4);
  }
  std::string email(std::string_view hint) {
    static const Pool users = {"zhang.wei", "li_na", "wang.fang88", "j.smith", "mary.johnson", "dr.chen", "liuyang",
                               "k.brown", "patient2023", "huang.min"};
    std::string user(hint.empty() ? pick(users) : hint);
    // Adds a number to half of the user names, so "j.smith" may become "j.smith42" and addresses
    // repeat less often.
    if (chance(0.5)) user += std::to_string(number(1, 99));
    return user + "@" + std::string(pick(EMAIL_DOMAINS));
  }
  std::string url() {
    static const Pool hosts = {"portal.example-hospital.cn", "www.example.org", "records.hosp-a.com",
                               "emr.clinic.example.net"};
    // Drawn before the form is chosen, so the draw is used up even by the last form, which has a
    // host of its own.
    const std::string host(pick(hosts));
    switch (number(0, 2)) {
      case 0: return "https://" + host + "/patient/" + digits(6);
      case 1: return "http://" + host + "/report?id=" + digits(8) + "&lang=zh";
      default: return "www.example-clinic.cn/records/" + digits(5);
    }
  }
  // Keeps the first part within 1 to 223, which leaves out the multicast and reserved ranges, and
  // the last part within 1 to 254.
  std::string ipv4() {
    return std::to_string(number(1, 223)) + "." + std::to_string(number(0, 255)) + "." + std::to_string(number(0, 255)) +
           "." + std::to_string(number(1, 254));
  }
  std::string ipv6() {
    static const char* hex = "0123456789abcdef";
    auto group = [&] {
      std::string out;
      for (int i = 0; i < 4; ++i) out.push_back(hex[number(0, 15)]);
      return out;
    };
    // The short form uses "::" for the zero groups and writes three groups after it. The long form
    // below writes all eight groups: two fixed and six drawn.
    if (chance(0.5)) return "fe80::" + group() + ":" + group() + ":" + group();
    return "2001:0db8:" + group() + ":" + group() + ":" + group() + ":" + group() + ":" + group() + ":" + group();
  }
  std::string mac() {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Chosen once for each address, because a mix of colons and hyphens within one address would
    // not be a usual form.
    const char separator = chance(0.5) ? ':' : '-';
    for (int i = 0; i < 6; ++i) {
      if (i > 0) out.push_back(separator);
      out.push_back(hex[number(0, 15)]);
      out.push_back(hex[number(0, 15)]);
    }
    return out;
  }
  // Renders one date in nine forms: the fifth of March 1987 may come out as 1987-03-05, 1987/3/5,
  // 03/05/1987, 19870305 or 05.03.1987. Some put the month first and others the day, so the text
  // alone doesn't always tell which is meant; the span only needs the position.
  std::string date() {
    const int year = number(1935, 2025);
    const int month = number(1, 12);
    const int day = number(1, 28);
    static const std::array<const char*, 12> months = {"January", "February", "March",     "April",   "May",      "June",
                                                       "July",    "August",   "September", "October", "November", "December"};
    static const std::array<const char*, 12> short_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Only the two forms that append it, the ISO style and the Chinese one, show the time, and it
    // then belongs to the DATE span. For the other forms its draws are still used up.
    const std::string time = chance(0.3) ? " " + padded(number(0, 23), 2) + ":" + padded(number(0, 59), 2) : "";
    switch (number(0, 8)) {
      case 0: return std::to_string(year) + "-" + padded(month, 2) + "-" + padded(day, 2) + time;
      case 1: return std::to_string(year) + "/" + std::to_string(month) + "/" + std::to_string(day);
      case 2: return std::to_string(year) + "年" + std::to_string(month) + "月" + std::to_string(day) + "日" + time;
      case 3: return padded(month, 2) + "/" + padded(day, 2) + "/" + std::to_string(year);
      case 4: return std::to_string(year) + padded(month, 2) + padded(day, 2);
      case 5: return std::string(months[static_cast<std::size_t>(month - 1)]) + " " + std::to_string(day) + ", " + std::to_string(year);
      case 6: return std::to_string(day) + " " + short_months[static_cast<std::size_t>(month - 1)] + " " + std::to_string(year);
      case 7: return padded(day, 2) + "." + padded(month, 2) + "." + std::to_string(year);
      default: return std::to_string(year) + "." + padded(month, 2) + "." + padded(day, 2);
    }
  }
  std::string cn_numeral_date() {
    static const Pool digit = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static const Pool month = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十", "十一", "十二"};
    static const Pool day = {"一日", "三日", "九日", "十日", "十五日", "二十日", "二十八日", "三十日"};
    // The year begins with 二〇, the third digit is drawn from 0 to 2 and the fourth from 0 to 9,
    // which covers 2000 to 2029: the draws 2 and 3 give 二〇二三年.
    std::string out = "二" + std::string(digit[0]) + std::string(digit[static_cast<std::size_t>(number(0, 2))]) +
                      std::string(digit[static_cast<std::size_t>(number(0, 9))]) + "年";
    return out + std::string(pick(month)) + "月" + std::string(pick(day));
  }
  std::string cn_address() {
    std::string out;
    // Half of the addresses begin with a municipality alone, and the others with a province and a
    // city. Each part is drawn independently, so only the shape of an address is realistic and not
    // its geography.
    if (chance(0.5)) {
      out += pick(CN_MUNICIPALITIES);
    } else {
      out += pick(CN_PROVINCES);
      out += pick(CN_CITIES);
    }
    out += pick(CN_DISTRICTS);
    // The rural form ends here with a town, a village and perhaps a group number, and never gets
    // the road and house number of the urban form.
    if (chance(0.3)) {
      out += pick(CN_TOWNS);
      out += pick(CN_VILLAGES);
      if (chance(0.5)) out += std::to_string(number(1, 12)) + "组";
      return out;
    }
    out += pick(CN_ROADS);
    out += std::to_string(number(1, 999)) + "号";
    // Building and room are optional and independent of each other, so the address may end in 号,
    // 单元 or 室 and a detector can't rely on one ending.
    if (chance(0.5)) out += std::to_string(number(1, 30)) + "栋" + std::to_string(number(1, 6)) + "单元";
    if (chance(0.6)) out += std::to_string(number(101, 2808)) + "室";
    return out;
  }
  // With full set to false the town, state and ZIP code are left out, which suits the form, where
  // the ZIP code is a field and a span of its own.
  std::string en_address(bool full) {
    std::string out = std::to_string(number(1, 9999)) + " " + std::string(pick(EN_STREETS)) + " " + std::string(pick(EN_STREET_TYPES));
    if (chance(0.2)) out += ", Apt " + std::to_string(number(1, 40));
    if (full) out += ", " + std::string(pick(EN_TOWNS)) + ", " + std::string(pick(US_STATES)) + " " + digits(5, true);
    return out;
  }
  // Three of the four forms begin with a place name, such as 广州市中医院. A detector that takes the
  // place for an address finds the characters but reports the wrong type.
  std::string cn_facility() {
    switch (number(0, 3)) {
      case 0: return std::string(pick(CN_CITIES)) + std::string(pick(CN_HOSPITAL_TYPES));
      case 1: return std::string(pick(CN_PROVINCES)) + "人民医院";
      case 2: return std::string(pick(CN_DISTRICTS)) + "社区卫生服务中心";
      default: return std::string(pick(CN_ORG_WORDS)) + "诊所";
    }
  }
  std::string en_facility() {
    switch (number(0, 3)) {
      case 0: return std::string(pick(EN_TOWNS)) + " General Hospital";
      // A personal first name inside a facility name, as in "St. Mary's Hospital", belongs to the
      // FACILITY span and is not a PERSON.
      case 1: return std::string("St. ") + std::string(pick(EN_FIRST)) + "'s Hospital";
      case 2: return std::string(pick(EN_TOWNS)) + " Medical Center";
      default: return std::string(pick(EN_LAST)) + " Family Clinic";
    }
  }
  std::string cn_organization() { return std::string(pick(CN_ORG_WORDS)) + std::string(pick(CN_ORG_TYPES)); }
  std::string en_organization() { return std::string(pick(EN_ORG_WORDS)) + " " + std::string(pick(EN_ORG_TYPES)); }
  // Three letters and six digits, followed by either a letter or a hyphen with two digits.
  std::string device_serial() { return letters(3) + digits(6) + (chance(0.5) ? letters(1) : "-" + digits(2)); }
  std::string license() { return chance(0.5) ? "1" + digits(14) : letters(2) + "-" + digits(5); }
  std::string account() { return chance(0.5) ? "wx_" + letters(2) + digits(6) : digits(9, true); }
  std::string secret() {
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string out;
    for (int i = 0; i < 16; ++i) out.push_back(alphabet[number(0, 55)]);
    return chance(0.3) ? "AKIA" + letters(16) : out;
  }
  // Starts at 90, while the ages written as plain text stop at 85, so a recorded age and an
  // ordinary one never share a value.
  std::string old_age() { return std::to_string(number(90, 104)); }

 private:
  std::mt19937_64& random_;
};

// ---- document kinds ------------------------------------------------------------------------

void clinical(Builder& b, Values& v, bool chinese, int sentences) {
  // The sentences are drawn independently and may repeat within a document. They are added as
  // plain text, so they never create a span.
  for (int i = 0; i < sentences; ++i) {
    b.text(v.pick(chinese ? CN_CLINICAL : EN_CLINICAL));
    // Chinese sentences follow each other without a gap, while each English one needs a space
    // after it.
    b.text(chinese ? "" : " ");
  }
}

// Follows the order of a hospital record: labelled header fields, running text, then signatures.
// Values after a field name are marked as labelled, and so are names after words such as 患者 or 家属;
// dates and facilities in running text are not.
SyntheticDocument zh_discharge_summary(Values& v) {
  Builder b;
  b.text("出院小结\n");
  b.text("姓名：");
  b.entity(EntityType::PERSON, v.cn_name(), true);
  b.text("  性别：男  年龄：");
  // An age of 90 or more is recorded as a QUASI_IDENTIFIER and a lower one is plain text, so
  // flagging every age costs precision. The unit 岁 stays outside the span.
  if (v.chance(0.2)) {
    b.entity(EntityType::QUASI_IDENTIFIER, v.old_age(), true);
    b.text("岁\n");
  } else {
    b.text(std::to_string(v.number(18, 85)) + "岁\n");
  }
  b.text("住院号：");
  b.entity(EntityType::PATIENT_ID, v.mrn(), true);
  b.text("  科室：");
  b.text(v.pick(CN_DEPARTMENTS));
  b.text("  床号：" + std::to_string(v.number(1, 60)) + "床\n");
  b.text("身份证号：");
  // Mixes in 15 percent of the 15-digit form, so a pattern made for 18 characters alone loses
  // recall here.
  b.entity(EntityType::GOVERNMENT_ID, v.chance(0.85) ? v.cn_id() : v.legacy_id(), true);
  b.text("\n联系电话：");
  b.entity(EntityType::PHONE, v.mobile(), true);
  b.text("  家庭住址：");
  b.entity(EntityType::ADDRESS, v.cn_address(), true);
  b.text("\n入院日期：");
  b.entity(EntityType::DATE, v.date(), true);
  b.text("  出院日期：");
  b.entity(EntityType::DATE, v.date(), true);
  b.text("\n\n入院情况：患者");
  b.entity(EntityType::PERSON, v.cn_name(), true);
  b.text("，因反复胸闷3年，加重2天于");
  b.entity(EntityType::DATE, v.date(), false);
  b.text("入住");
  // The department follows without a separator, as in 广州市中医院骨科, and the span has to end before it.
  b.entity(EntityType::FACILITY, v.cn_facility(), false);
  b.text(v.pick(CN_DEPARTMENTS));
  b.text("。");
  clinical(b, v, true, v.number(2, 4));
  b.text("\n诊疗经过：");
  clinical(b, v, true, v.number(2, 4));
  if (v.chance(0.5)) {
    b.text("患者");
    b.entity(EntityType::QUASI_IDENTIFIER, v.old_age(), false);
    b.text("岁高龄，");
  }
  b.text("家属");
  b.entity(EntityType::PERSON, v.cn_name(), true);
  // The relation in brackets comes right after the name and is not part of the span.
  b.text("（配偶）签字同意手术。\n出院诊断：");
  clinical(b, v, true, 1);
  b.text("\n主治医师：");
  b.entity(EntityType::PROVIDER, v.cn_name(), true);
  b.text("  记录者：");
  b.entity(EntityType::PROVIDER, v.cn_name(), true);
  b.text("\n");
  return b.finish("discharge_summary", "zh");
}

// The English counterpart with the same kind value; only the language field tells the two apart.
// Titles and degrees such as "Dr.", "Mr." and "MD" are written as plain text, so a finding that
// takes them in loses precision.
SyntheticDocument en_discharge_summary(Values& v) {
  Builder b;
  b.text("DISCHARGE SUMMARY\nPatient Name: ");
  b.entity(EntityType::PERSON, v.en_name(), true);
  b.text("    MRN: ");
  b.entity(EntityType::PATIENT_ID, v.mrn(), true);
  b.text("\nDOB: ");
  b.entity(EntityType::DATE, v.date(), true);
  b.text("    Admission Date: ");
  b.entity(EntityType::DATE, v.date(), true);
  b.text("    Discharge Date: ");
  b.entity(EntityType::DATE, v.date(), true);
  b.text("\nAddress: ");
  b.entity(EntityType::ADDRESS, v.en_address(true), true);
  b.text("\nPhone: ");
  // Half of the numbers are international, so the field can't be recognised by the American format
  // alone.
  b.entity(EntityType::PHONE, v.chance(0.5) ? v.us_phone() : v.international_phone(), true);
  b.text("    Email: ");
  b.entity(EntityType::EMAIL, v.email(""), false);
  b.text("\nAttending Physician: Dr. ");
  b.entity(EntityType::PROVIDER, v.en_name(), true);
  b.text("\n\nHOSPITAL COURSE: ");
  if (v.chance(0.3)) {
    b.text("This ");
    // Only the number is the span; "-year-old" is attached to it without a space and lies outside.
    b.entity(EntityType::QUASI_IDENTIFIER, v.old_age(), false);
    b.text("-year-old woman ");
  } else {
    b.text("The patient ");
  }
  b.text("was admitted to ");
  b.entity(EntityType::FACILITY, v.en_facility(), false);
  b.text(" on ");
  b.entity(EntityType::DATE, v.date(), false);
  b.text(" with chest pain. ");
  clinical(b, v, false, v.number(3, 5));
  b.text("\nMr. ");
  b.entity(EntityType::PERSON, v.en_name(false), true);
  b.text(" (son) was updated by phone at ");
  b.entity(EntityType::PHONE, v.us_phone(), false);
  b.text(".\nEmergency contact: ");
  b.entity(EntityType::PERSON, v.en_name(false), true);
  b.text("\nElectronically signed by ");
  b.entity(EntityType::PROVIDER, v.en_name(false), true);
  b.text(", MD on ");
  b.entity(EntityType::DATE, v.date(), false);
  b.text("\n");
  return b.finish("discharge_summary", "en");
}

// A short daily note in which names stand in running text after a role, such as 主任医师, instead of
// after a colon.
SyntheticDocument zh_progress_note(Values& v) {
  Builder b;
  b.text("病程记录\n");
  b.entity(EntityType::DATE, v.date(), false);
  b.text(" 主任医师");
  b.entity(EntityType::PROVIDER, v.cn_name(), true);
  b.text("查房：");
  clinical(b, v, true, v.number(2, 4));
  b.text("患者");
  b.entity(EntityType::PERSON, v.cn_name(), true);
  // The text goes on directly after the name, as in 患者王伟今日, so no punctuation helps a detector to
  // find the end of the name.
  b.text("今日");
  clinical(b, v, true, 1);
  b.text("已电话告知其女儿（手机：");
  b.entity(EntityType::PHONE, v.mobile(), true);
  b.text("）。");
  if (v.chance(0.3)) {
    b.text("检验报告于");
    // Numeral dates are rare and appear only in this kind of document, so a detector that misses
    // them loses only a little DATE recall.
    b.entity(EntityType::DATE, v.cn_numeral_date(), false);
    b.text("发出。");
  }
  b.text("病理号：");
  // Pathology and specimen numbers are recorded as PATIENT_ID as well, since they lead back to one
  // patient.
  b.entity(EntityType::PATIENT_ID, "P" + v.digits(4) + "-" + v.digits(5), true);
  b.text("，标本号：");
  b.entity(EntityType::PATIENT_ID, "S" + v.digits(8), true);
  b.text("。\n经治医师：");
  b.entity(EntityType::PROVIDER, v.cn_name(), true);
  b.text("\n");
  return b.finish("progress_note", "zh");
}

// The English note also brings in technical identifiers: network addresses, a link and device
// numbers. The MAC address and the serial number both count as DEVICE_ID.
SyntheticDocument en_progress_note(Values& v) {
  Builder b;
  b.text("PROGRESS NOTE  ");
  b.entity(EntityType::DATE, v.date(), false);
  b.text("\nPatient ");
  b.entity(EntityType::PERSON, v.en_name(false), true);
  b.text(" was seen on rounds with Dr. ");
  b.entity(EntityType::PROVIDER, v.en_name(false), true);
  b.text(". ");
  clinical(b, v, false, v.number(3, 5));
  b.text("\nAccession #: ");
  b.entity(EntityType::PATIENT_ID, "ACC-" + v.digits(4) + "-" + v.digits(6), true);
  b.text("; Specimen ID: ");
  b.entity(EntityType::PATIENT_ID, v.letters(2) + v.digits(7), true);
  b.text("\nPACS workstation ");
  b.entity(EntityType::IP_ADDRESS, v.ipv4(), false);
  b.text(" (");
  b.entity(EntityType::IP_ADDRESS, v.ipv6(), false);
  b.text(", MAC ");
  b.entity(EntityType::DEVICE_ID, v.mac(), false);
  b.text(") pushed images to ");
  b.entity(EntityType::URL, v.url(), false);
  // The space before the full stop separates it from the link; without it a detector that reads up
  // to the next blank would take the full stop into the URL.
  b.text(" .\nPacemaker Serial No.: ");
  b.entity(EntityType::DEVICE_ID, v.device_serial(), true);
  b.text("\nReviewed by ");
  b.entity(EntityType::PROVIDER, v.en_name(false), true);
  b.text(", RN\n");
  return b.finish("progress_note", "en");
}

// A letter between hospitals, and the kind of document that adds licence numbers, employers and
// postal codes. The licence has to be told from the doctor's name in front of it by its label.
SyntheticDocument zh_referral_letter(Values& v) {
  Builder b;
  b.text("转诊单\n致：");
  b.entity(EntityType::FACILITY, v.cn_facility(), false);
  b.text(v.pick(CN_DEPARTMENTS));
  b.text("\n兹有患者");
  b.entity(EntityType::PERSON, v.cn_name(), true);
  b.text("，");
  b.text(v.chance(0.5) ? "男" : "女");
  b.text("，病历号：");
  b.entity(EntityType::PATIENT_ID, v.mrn(), true);
  b.text("，现住");
  // Marked as unlabelled because the address follows 现住 within a sentence and not a field name
  // with a colon.
  b.entity(EntityType::ADDRESS, v.cn_address(), false);
  b.text("，");
  clinical(b, v, true, v.number(1, 3));
  b.text("特转诊至贵院。\n联系人：");
  b.entity(EntityType::PERSON, v.cn_name(), true);
  b.text("  电话：");
  b.entity(EntityType::PHONE, v.chance(0.5) ? v.landline() : v.mobile(), true);
  b.text("  邮箱：");
  b.entity(EntityType::EMAIL, v.email(""), true);
  b.text("\n转出医师：");
  b.entity(EntityType::PROVIDER, v.cn_name(), true);
  b.text("  执业证书编码：");
  b.entity(EntityType::LICENSE, v.license(), true);
  b.text("\n工作单位：");
  b.entity(EntityType::ORGANIZATION, v.cn_organization(), false);
  b.text("  邮编：");
  // A postal code alone counts as an ADDRESS; six digits carry no other hint, so only the label 邮编
  // identifies it.
  b.entity(EntityType::ADDRESS, v.digits(6, true), true);
  b.text("\n日期：");
  b.entity(EntityType::DATE, v.date(), true);
  b.text("\n");
  return b.finish("referral_letter", "zh");
}

// Opens with a letterhead: facility, address and date stand on lines of their own without a label,
// so only their form gives them away.
SyntheticDocument en_referral_letter(Values& v) {
  Builder b;
  b.entity(EntityType::FACILITY, v.en_facility(), false);
  b.text("\n");
  b.entity(EntityType::ADDRESS, v.en_address(true), false);
  b.text("\n\n");
  b.entity(EntityType::DATE, v.date(), false);
  b.text("\n\nDear Dr. ");
  b.entity(EntityType::PROVIDER, v.en_name(false), true);
  b.text(",\n\nRe: ");
  b.entity(EntityType::PERSON, v.en_name(false), true);
  b.text(", DOB ");
  b.entity(EntityType::DATE, v.date(), true);
  b.text(", Hospital No. ");
  b.entity(EntityType::PATIENT_ID, v.mrn(), true);
  b.text("\n\nThank you for seeing this patient. ");
  clinical(b, v, false, v.number(2, 4));
  b.text("She works for ");
  b.entity(EntityType::ORGANIZATION, v.en_organization(), false);
  b.text(" and can be reached at ");
  b.entity(EntityType::PHONE, v.us_phone(), false);
  b.text(" or ");
  b.entity(EntityType::EMAIL, v.email(""), false);
  b.text(".\nPassport No.: ");
  b.entity(EntityType::PASSPORT, v.passport(), true);
  b.text("\n\nYours sincerely,\nDr. ");
  b.entity(EntityType::PROVIDER, v.en_name(false), true);
  b.text("\nLicense #: ");
  b.entity(EntityType::LICENSE, v.license(), true);
  b.text("\n");
  return b.finish("referral_letter", "en");
}

// Writes tab-separated rows with the same layout in both languages. Each identifying cell repeats
// its label, which is why the number and the name count as labelled even though they are table
// cells.
SyntheticDocument lab_table(Values& v, bool chinese) {
  Builder b;
  b.text(chinese ? "检验号\t姓名\t项目\t结果\t单位\t采样时间\n" : "Accession\tPatient\tTest\tResult\tUnit\tCollected\n");
  // Each entry fills three columns (test, result and unit), so a row has six cells like the
  // header. An entry with another number of tabs would shift the date out of its column.
  static const Pool tests = {"WBC\t6.5\t10^9/L", "HGB\t128\tg/L", "PLT\t210\t10^9/L", "ALT\t35\tU/L",
                             "CREA\t88\tumol/L", "GLU\t6.1\tmmol/L", "HbA1c\t7.2\t%", "K\t4.1\tmmol/L"};
  const int rows = v.number(4, 10);
  for (int row = 0; row < rows; ++row) {
    b.text(chinese ? "检验号：" : "Lab ID: ");
    // Ten digits without a leading zero, the same length as an American phone number without
    // separators, so the label has to decide the type.
    b.entity(EntityType::PATIENT_ID, v.digits(10, true), true);
    b.text(chinese ? "\t姓名：" : "\tName: ");
    b.entity(EntityType::PERSON, chinese ? v.cn_name() : v.en_name(false), true);
    b.text("\t");
    b.text(v.pick(tests));
    b.text("\t");
    b.entity(EntityType::DATE, v.date(), false);
    b.text("\n");
  }
  return b.finish("lab_table", chinese ? "zh" : "en");
}

// One field on each line, nearly all of them labelled. The two languages hold different fields:
// passport and travel permit occur only in the Chinese form, and social security number and ZIP
// code only in the English one.
SyntheticDocument form(Values& v, bool chinese) {
  Builder b;
  if (chinese) {
    b.text("患者基本信息登记表\n患者姓名：");
    b.entity(EntityType::PERSON, v.cn_name(), true);
    b.text("\n出生日期：");
    b.entity(EntityType::DATE, v.date(), true);
    b.text("\n护照号：");
    b.entity(EntityType::PASSPORT, v.passport(), true);
    b.text("\n港澳居民来往内地通行证：");
    b.entity(EntityType::PASSPORT, v.travel_permit(), true);
    b.text("\n手机号码：");
    b.entity(EntityType::PHONE, v.mobile(), true);
    b.text("\n传真：");
    b.entity(EntityType::PHONE, v.landline(), true);
    b.text("\n电子邮件：");
    b.entity(EntityType::EMAIL, v.email(""), true);
    b.text("\n微信号：");
    b.entity(EntityType::ACCOUNT, v.account(), true);
    b.text("\n门诊号：");
    b.entity(EntityType::PATIENT_ID, v.mrn(), true);
    b.text("\n就诊医院：");
    b.entity(EntityType::FACILITY, v.cn_facility(), false);
    b.text("\n系统登录口令：");
    // The password is a gold span like the others, so a detector that only looks for personal data
    // loses recall on SECRET.
    b.entity(EntityType::SECRET, v.secret(), true);
    b.text("\n备注：");
    clinical(b, v, true, 1);
    b.text("\n");
  } else {
    b.text("PATIENT REGISTRATION\nName: ");
    b.entity(EntityType::PERSON, v.en_name(), true);
    b.text("\nDate of Birth: ");
    b.entity(EntityType::DATE, v.date(), true);
    b.text("\nSSN: ");
    // The parts start at 100, 1 and 1, so no group is all zeros, and padding keeps the 3-2-4
    // shape: 7 becomes "07" and 42 becomes "0042".
    b.entity(EntityType::GOVERNMENT_ID, std::to_string(v.number(100, 665)) + "-" + v.padded(v.number(1, 99), 2) + "-" +
                                            v.padded(v.number(1, 9999), 4),
             true);
    b.text("\nMobile: ");
    b.entity(EntityType::PHONE, v.us_phone(), true);
    b.text("\nFax: ");
    b.entity(EntityType::PHONE, v.international_phone(), true);
    b.text("\nE-mail: ");
    b.entity(EntityType::EMAIL, v.email(""), true);
    b.text("\nHome Address: ");
    // Asks for the short address because the ZIP code follows as a separate labelled field.
    b.entity(EntityType::ADDRESS, v.en_address(false), true);
    b.text("\nZIP: ");
    b.entity(EntityType::ADDRESS, v.digits(5, true), true);
    b.text("\nPatient portal: ");
    b.entity(EntityType::URL, v.url(), false);
    b.text("\nUsername: ");
    b.entity(EntityType::ACCOUNT, "user_" + v.digits(6), true);
    b.text("\nPassword: ");
    b.entity(EntityType::SECRET, v.secret(), true);
    b.text("\nAge: ");
    if (v.chance(0.3)) {
      b.entity(EntityType::QUASI_IDENTIFIER, v.old_age(), true);
    } else {
      b.text(std::to_string(v.number(20, 85)));
    }
    b.text("\nNotes: ");
    clinical(b, v, false, 1);
    b.text("\n");
  }
  return b.finish("form", chinese ? "zh" : "en");
}

// Mentions without a label: names in running text, left to the model; measured separately.
SyntheticDocument unlabelled_note(Values& v, bool chinese) {
  // Shares the kind "progress_note" with the ordinary notes, so the labelled flag of the span is
  // what sends these names to the unlabelled rows, which are not held to the quality bar.
  Builder b;
  if (chinese) {
    clinical(b, v, true, 2);
    b.text("经与");
    b.entity(EntityType::PERSON, v.cn_name(), false);
    b.text("沟通后，同意进一步检查。");
    clinical(b, v, true, 1);
  } else {
    clinical(b, v, false, 2);
    b.text("Discussed with ");
    b.entity(EntityType::PERSON, v.en_name(false), false);
    b.text(" who agrees with the plan. ");
    clinical(b, v, false, 1);
  }
  b.text("\n");
  return b.finish("progress_note", chinese ? "zh" : "en");
}

}  // namespace

// Writes offsets in code points next to UTF-8 text, so a reader has to decode the text before
// using them as indexes. The evaluation tool reads these same keys back, and the type is written
// by name so that it can be parsed again.
Json SyntheticDocument::to_json() const {
  Json spans_json = Json::array();
  for (const GoldSpan& span : spans) {
    spans_json.push_back(Json{{"start", span.start}, {"end", span.end}, {"entity_type", to_string(span.entity_type)},
                              {"labelled", span.labelled}});
  }
  return Json{{"kind", kind}, {"language", language}, {"text", text}, {"spans", spans_json}};
}

SyntheticCorpus::SyntheticCorpus(std::uint64_t seed) : random_(seed) {}

SyntheticDocument SyntheticCorpus::next() {
  // A new Values object for each call is enough, because it keeps no state of its own; the engine
  // in random_ carries on from the previous document.
  Values values(random_);
  // The upper limit has to match the cases: 0 to 10 are listed and default takes 11, so each
  // function and language pair has a chance of one in twelve. A new kind needs a higher limit, and
  // this changes the documents that a given seed produces.
  switch (values.number(0, 11)) {
    case 0: return zh_discharge_summary(values);
    case 1: return en_discharge_summary(values);
    case 2: return zh_progress_note(values);
    case 3: return en_progress_note(values);
    case 4: return zh_referral_letter(values);
    case 5: return en_referral_letter(values);
    case 6: return lab_table(values, true);
    case 7: return lab_table(values, false);
    case 8: return form(values, true);
    case 9: return form(values, false);
    case 10: return unlabelled_note(values, true);
    default: return unlabelled_note(values, false);
  }
}

}  // namespace larkspan::synthetic
