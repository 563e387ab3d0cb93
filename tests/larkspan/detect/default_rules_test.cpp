#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "larkspan/detect/rule_pack.hpp"
#include "larkspan/base/settings.hpp"
#include "synthetic/synthetic_corpus.hpp"

namespace larkspan {
namespace {

const RulePack& default_pack() {
  static const RulePack pack = RulePack::load_default();
  return pack;
}

std::vector<std::string> found_by(const std::string& rule_id, const std::string& text) {
  std::vector<std::string> out;
  for (const Entity& entity : default_pack().detect(text)) {
    if (entity.rule_id == rule_id) out.push_back(entity.text);
  }
  return out;
}

struct RuleCase {
  const char* rule_id;
  const char* text;
  std::vector<std::string> expected;  // empty: the rule must not fire on this text
};

// One table for the whole pack: each rule with what it must find and what it must leave alone.
const std::vector<RuleCase> RULE_CASES = {
    // Chinese names
    {"cn_name_after_label", "患者姓名：张三，男，65岁", {"张三"}},
    {"cn_name_after_label", "姓名: 欧阳娜娜 性别：女", {"欧阳娜娜"}},
    {"cn_name_after_label", "联系人：王建国电话：13800138000", {"王建国"}},
    {"cn_name_after_label", "姓名：黄疸", {}},
    {"cn_name_after_label", "诊断：高血压", {}},
    {"cn_name_after_bare_label", "患者张三于昨日入院。", {"张三"}},
    {"cn_name_after_bare_label", "病人李秀英，女，72岁，因胸痛就诊", {"李秀英"}},
    {"cn_name_after_bare_label", "家属赵德明签字同意", {"赵德明"}},
    {"cn_name_after_bare_label", "家属赵德明同意手术", {"赵德明"}},
    {"cn_name_after_bare_label", "患者于2023年3月入院，患者高热，患者查体：双肺呼吸音清，患者黄疸加重，患者家属陪同", {}},
    {"cn_name_after_bare_label", "患者安静，患者尚可，患者能进食，患者水肿，患者焦虑，患者曾于外院就诊", {}},
    {"cn_provider_after_label", "主治医师：李四  记录者：王小明", {"李四", "王小明"}},
    {"cn_provider_after_label", "医生姓名：钱七", {"钱七"}},
    {"cn_provider_after_label", "医师：请结合临床", {}},
    {"cn_provider_after_title", "主任医师周建华查房后指示", {"周建华"}},
    {"cn_name_after_label", "姓名：端木金龙  病案号：ZY57489967；姓名：上官建武，男；姓名：皇甫嵩", {"端木金龙", "上官建武", "皇甫嵩"}},
    {"cn_name_after_bare_label", "患者端木志强电话184-3034-4211，家属上官金涛陪同", {"端木志强", "上官金涛"}},
    {"cn_provider_surname_title", "已报告黄大夫。挂的朱专家号。急诊科林主任介绍；方副院长、陈护士长；王主任医师查房", {"黄", "朱", "林", "方", "陈", "王"}},
    {"cn_provider_surname_title", "通知值班医生，责任护士核对，经管医生，分管院长，的主任，医生和护士长，上级医生", {}},
    // Names as ward lists, handovers, chats and news write them.
    {"cn_provider_surname_title", "报告值班许医生，通知夜班韩护士，跟诸葛主任说", {"许", "韩"}},
    {"cn_provider_surname_after_label", "申请医生：蔡\n交接医生祁\n记录：小龙", {"蔡", "祁", "小龙"}},
    {"cn_provider_surname_after_label", "申请医生：蔡明，记录：患者今日好转，医生对症处理，审核/调配药师：", {}},
    {"cn_provider_after_more_labels", "交班：包立新  接班：卓娅；药剂：杭素梅", {"包立新", "卓娅", "杭素梅"}},
    {"cn_provider_after_more_labels", "交班：病情平稳，记录：无特殊", {}},
    {"cn_provider_after_label_space", "医师 苏晓岚   上级医师 詹国强\n护士 欧阳倩", {"苏晓岚", "詹国强", "欧阳倩"}},
    {"cn_provider_after_label_space", "医师 查房后指示，护士 巡视病房", {}},
    {"cn_person_familiar", "老彭（彭立新）；6床小蒋说痛；小米：收到；阿旺陪同", {"老彭", "小蒋", "小米", "阿旺"}},
    {"cn_person_familiar", "1小时后复测，小于3cm，老年人，小区门口，老师说，阿姨陪同，阿司匹林，带教了阿布都外力·阿布都克力木", {}},
    {"cn_person_surname_kin", "找滕阿姨，让邱叔来，跟蒋姐说", {"滕", "邱", "蒋"}},
    {"cn_person_surname_kin", "表姐陪同，和阿姨说，师姐值班，空姐，大哥", {}},
    {"cn_person_after_kin", "和儿子振宇商量；孙女思琪。侄子俊杰（电话",  {"振宇", "思琪", "俊杰"}},
    {"cn_person_after_kin", "儿子陪同，妻子体健，母亲患糖尿病，女儿在外地，丈夫诉头痛", {}},
    {"cn_person_after_bed", "15床 芮秋菊 女 80岁\n3床 韦 术后\n#2 老葛（葛春）\n22床老莫家属", {"芮秋菊", "韦", "老葛", "老莫"}},
    {"cn_person_after_bed", "8床 空床\n3床 高热 39℃\n5床 术后第2天\n2床 病危", {}},
    {"cn_name_table_cell", "| 3 | 邝丽萍 | 1203344 |\n4\t鲜于志远\t外孙\t138", {"邝丽萍", "鲜于志远"}},
    {"cn_name_table_cell", "| 关系 | 孙子 | 阳性 | 高血压 |\n王府井大街8号\n付费方式\t公费", {}},
    {"cn_name_after_role", "村民曹有才说；院长鲍振东表示；党委书记尹建平到现场", {"曹有才", "鲍振东", "尹建平"}},
    {"cn_name_after_role", "村民普遍反映，院长表示，记者从医院获悉", {}},
    {"cn_tibetan_name", "患者格桑卓嘎，女；交给达瓦次仁（电话", {"格桑卓嘎", "达瓦次仁"}},
    {"cn_tibetan_name", "扎西德勒，卓玛拉措湖", {}},
    {"cn_transliterated_name", "患者：吐尔洪·艾买提 男；师从威廉·哈里森。", {"吐尔洪·艾买提", "威廉·哈里森"}},
    {"cn_transliterated_name", "农民买合木提·艾力患鹿角形肾结石多年，护士努尔古丽·吐尔逊等5人", {"买合木提·艾力", "努尔古丽·吐尔逊"}},
    {"cn_transliterated_name", "党建引领·健康下乡活动；《中国·成都》；中国·成都是我家；丝路·健康行", {}},
    // Record numbers, cards, licences and extensions after the labels Chinese forms use.
    {"cn_record_number_after_label", "冰冻号：F23-1187  体检编号：TJ2209150021  条码：7700312654  采血卡号：SZ23-0815-0042",
     {"F23-1187", "TJ2209150021", "7700312654", "SZ23-0815-0042"}},
    {"insurance_number_after_label", "医保：20030417788；健康卡号：6201 3344 5566 7788；会员号 AIA-2231-0457", {"20030417788", "6201 3344 5566 7788", "AIA-2231-0457"}},
    {"insurance_number_after_label", "费别：医保   门诊号：1130027651；医保 1234.56元", {}},
    {"license_after_label", "医师资格证书编码：199833110110105761102；护士执业证书（编号 201711003347）", {"199833110110105761102", "201711003347"}},
    {"cn_landline", "电话：021-6408 3390 转 216；Call 0755-2655 1000 ext. 4412", {"021-6408 3390 转 216", "0755-2655 1000 ext. 4412"}},
    {"cn_phone_extension", "联系 分机 6211；药师 内线3308", {"6211", "3308"}},
    {"cn_phone_extension", "分机号码见墙上，内线电话", {}},
    // Hospitals by short names, wards, organisations and places the way letters and chats write them.
    {"cn_facility_short", "附一院神经内科出院记录；2019年在市二院植入支架；把协和三院祝主任的号；同学在省中医消化科；（鲁大附院）",
     {"附一院", "市二院", "协和三院", "省中医", "鲁大附院"}},
    {"cn_facility", "体检机构：瑞康健康体检中心福田分院   编号；转龙岗区慢性病防治院治疗", {"瑞康健康体检中心福田分院", "龙岗区慢性病防治院"}},
    {"cn_ward", "病区：心血管内科二病区  在院 40；康复医学科3病区", {"心血管内科二病区", "康复医学科3病区"}},
    {"cn_ward", "病区环境整洁，转入病区，本病区", {}},
    {"cn_organization", "据中山大学消息；（今复旦大学）", {"中山大学", "复旦大学"}},
    {"cn_organization", "工作单位：泰安市岱岳区税务局；（包头市第九中学）；兹有中国工商银行股份有限公司南昌红谷支行职工；松江造船（集团）有限公司",
     {"泰安市岱岳区税务局", "包头市第九中学", "中国工商银行股份有限公司南昌红谷支行", "松江造船（集团）有限公司"}},
    {"cn_address", "现住吉林省长春市朝阳区人民大街二段17号3-2-1，因；黑龙江省哈尔滨市南岗区学府路甲9号院2号楼；天津市河西区友谊路5号银河公寓C座1203",
     {"吉林省长春市朝阳区人民大街二段17号3-2-1", "黑龙江省哈尔滨市南岗区学府路甲9号院2号楼", "天津市河西区友谊路5号银河公寓C座1203"}},
    {"cn_address_chain", "来到宁都县黄陂镇杨依村义诊；住在平遥县古陶镇北街", {"宁都县黄陂镇杨依村", "平遥县古陶镇北街"}},
    {"cn_address_chain", "县医院转诊，镇卫生院，乡镇干部", {}},
    {"cn_native_place", "籍  贯：湖南怀化   民族：苗族；出生地 四川广元", {"湖南怀化", "四川广元"}},
    {"cn_native_place", "籍贯：同左；出生地：不详", {}},
    {"cn_place_in_brackets", "阿杰（柳州）：收到；搬去湘潭（雨湖区）以后", {"柳州", "雨湖区"}},
    {"cn_place_in_brackets", "（二病区）（城区）（心内科）（辖区）", {}},
    // Chat speakers and forum handles.
    {"chat_speaker", "2024-01-09 20:11 岁月静好：大家好\n8/19 07:41 龚主任：今天手术\n护士长-周：收到\n麻醉科-温：可以\n王静-N3：好\nLucy_W: ok\nAmy杨: 好的\n蒲公英🌼：谢谢",
     {"岁月静好", "龚主任", "护士长-周", "麻醉科-温", "王静-N3", "Lucy_W", "Amy杨", "蒲公英🌼"}},
    {"chat_speaker", "2024-01-09 10:00 体温：38.5\n10:00 处理：物理降温\n诊断：急性阑尾炎\nKi-67：30%\nCA-125：35\n2023-09-05 22:07 主任医师吴梓倩查房：好转", {}},
    {"chat_handle_mention", "@岁月静好 你好；楼主：果果妈2020；回复 沙漠之舟：兄弟；3楼 Tom_大连：我们", {"岁月静好", "果果妈2020", "沙漠之舟", "Tom_大连"}},
    {"chat_handle_mention", "@所有人 明天检查；发邮件 foo@bar.com；楼主说的对", {}},
    // University hospitals and masked values.
    {"cn_facility_affiliated", "四川大学华西临床医学院附属华西医院 麻醉科；与温州医科大学附属第一医院协作", {"四川大学华西临床医学院附属华西医院", "温州医科大学附属第一医院"}},
    {"cn_facility_affiliated", "附属医院管理办法，各附属单位", {}},
    {"cn_masked_mobile", "您的手机139****0815本月话费；尾号 ****0815", {"139****0815"}},
    {"cn_masked_mobile", "血型 ****，评分 12****", {}},
    {"masked_id_number", "身份证 4401**********3316，证件 110105********0023", {"4401**********3316", "110105********0023"}},
    {"masked_id_number", "********，2*3=6", {}},
    {"cn_masked_name", "【某医院】陈*明您好；患者王**，女", {"陈*明", "王**"}},
    {"cn_masked_name", "2*3=6，注：*为必填，心脏*杂音", {}},
    {"date_cn_year", "该院自2019年引进，1986年起任主任", {"2019年", "1986年"}},
    {"date_cn_year", "2023年5月入院，2020年代，2019年版指南，20余年，2021年度", {}},
    {"date_cn_numerals_year", "工作经历：一九九五年至今；二〇二三年三月五日", {"一九九五年"}},
    {"date_cn_numerals_year", "十一年前，三十年", {}},
    {"date_cn_dotted_month_day", "现病史：患者2.2受凉后症状加重。萧小锋：4.28带妈去复查了", {"2.2", "4.28"}},
    {"date_cn_dotted_month_day", "血糖5.9后调整胰岛素，血钾3.2mmol/L，患者体温37.5后下降，评分3.5", {}},
    {"date_cn_dateline_month_day", "本报讯（记者陈志）5.12，绵竹市一名老人；新华社电（记者 王某）9.1, 消息", {"5.12", "9.1"}},
    {"date_cn_dateline_month_day", "血钾（mmol/L）3.5，血钠（mmol/L）140，讯（记者陈志）3.5mg", {}},
    {"cn_provider_after_title", "主任医师查房后指示：继续治疗", {}},
    // English names
    {"en_name_after_label", "Patient Name: John Smith, phone 13800138000", {"John Smith"}},
    {"en_name_after_label", "Name: Mary-Ann O'Brien DOB: 1950-01-02", {"Mary-Ann O'Brien"}},
    {"en_name_after_label", "Emergency contact: Robert McDonald", {"Robert McDonald"}},
    {"en_name_after_label", "Name: SMITH, JOHN A", {"SMITH, JOHN A"}},
    {"en_name_after_label", "Patient: denies chest pain", {}},
    {"en_name_after_bare_label", "Patient John Smith was admitted", {"John Smith"}},
    // Names by their place where capitals say nothing: an ordinary word or clinical term is no name.
    {"en_person_after_relation", "fall risk, bed alarm on. son winifred ok w/ plan", {"winifred"}},
    {"en_person_after_relation", "PT STATES WIFE GUS WILL BRING MEDS; per bea pain 8/10", {"GUS", "bea"}},
    {"en_person_after_relation", "can u text saoirse at 5pm? neighbour Jolene checks daily", {"saoirse", "Jolene"}},
    {"en_person_after_relation", "son ok w/ plan, wife at bs, dtr updated, per md, per ngt, per protocol, text me", {}},
    {"en_person_after_relation", "per ekg, per rn, per pt, per neb tx, sister aware, DAUGHTER WILL CALL", {}},
    {"en_person_after_contact_word", "k 3.3 -> notified patel on call; PAGED OKAFOR re: BP; d/w nguyen", {"patel", "OKAFOR", "nguyen"}},
    {"en_person_after_contact_word", "notified charge rn, called pharmacy, informed consent signed, updated plan, spoke w/ pt", {}},
    {"en_person_after_relation_full", "pt states wife cecily biggles will bring meds", {"cecily biggles"}},
    {"en_person_after_relation_full", "son winifred ok w/ plan; wife will bring", {}},
    {"en_provider_title_any_case", "seen by dr fernández, Zosyn cont. DR. RWANDAS NOTIFIED", {"fernández", "RWANDAS"}},
    {"en_provider_title_any_case", "f/u w/ dr smith at clinic", {"smith"}},
    {"en_provider_title_any_case", "dr aware, dr notified, dr will call back, dr in to see pt, dr may adjust", {}},
    {"en_provider_title_any_case_full", "f/u w/ dr okonkwo hale next wk", {"okonkwo hale"}},
    {"en_provider_title_any_case_full", "dr fernández notified", {}},
    {"en_proper_name_in_text", "Neighbours said Ahmed had called for help from Funafuti. Thank you, Robinson.",
     {"Ahmed", "Funafuti", "Robinson"}},
    {"en_person_before_age_sex", "pt maribel ocampo-reyes 67F, rm 7\npt: will summers 23m, tbi\nbjorn lindqvist 66 m\nsituation - amelia o'shaughnessy 4yo F",
     {"maribel ocampo-reyes", "will summers", "bjorn lindqvist", "amelia o'shaughnessy"}},
    {"en_person_before_age_sex", "the pleasant woman 67F\na 4 yo M\nbed 12 F\npt 67F\nseen today: elderly 80F", {}},
    {"en_chat_speaker", "Becca 13:02: hey\n[ward 5] Marcus Lee (1:03 PM): ok", {"Becca", "Marcus Lee"}},
    {"en_chat_speaker", "Plan 13:02: call\nBP 120:80: high", {}},
    {"en_chat_speaker_after_time", "13:02 Becca: hey\n[9:15 am] Dolores Ruiz: thanks", {"Becca", "Dolores Ruiz"}},
    {"en_chat_speaker_after_time", "13:02 Plan: call\n08:00 Vitals: stable", {}},
    {"en_signature_credentials", "-- k. mcelhinney rn\nR. SANTIAGO-VEGA, RN\nNkechi Oduya, PMHNP\n--t. brannigan rn cm",
     {"k. mcelhinney", "R. SANTIAGO-VEGA", "Nkechi Oduya", "t. brannigan"}},
    {"en_signature_credentials", "Plan discussed with pt\nresting comfortably, rn\nwill call md", {}},
    {"en_signature_initials", "div bid. -Aziz\n- SKB\nnoted. -- Tasha", {"Aziz", "SKB", "Tasha"}},
    {"en_signature_initials", "- CBC\n- CXR\ngiven -Ng\nwell. - The", {}},
    {"en_person_after_relation_capitalised", "w/ girlfriend Page. son August notified; mom (Renata Nowak) called",
     {"Page", "August", "Renata Nowak"}},
    {"en_person_after_relation_capitalised", "per Cardiology; per Protocol; son The", {}},
    {"en_person_after_relation_quoted", "DAUGHTER \"MILA\" IS HCP; sister \"Bea\"", {"MILA", "Bea"}},
    {"en_person_after_relation_quoted", "per \"protocol\" and son \"the\"", {}},
    {"en_surname_comma_given", "Name: PRICE, Dawn Elizabeth  UR; | Naidoo, Kamini |; Patient: PAGE, Hope M  MRN",
     {"PRICE, Dawn Elizabeth", "Naidoo, Kamini", "PAGE, Hope M"}},
    {"en_surname_comma_given", "1015  KING, Precious   NHS; 1000  BARNES, Will", {"KING, Precious", "BARNES, Will"}},
    {"en_surname_comma_given", "CBC, Platelets; Nausea, Vomiting; Monday, January; Lasix, Coumadin; CT: SAH, Fisher grade 3", {}},
    {"en_provider_title_particles", "notified dr. van der Berg and DR DE LA CRUZ", {"van der Berg", "DE LA CRUZ"}},
    {"en_provider_title_particles", "dr. van aware; dr at the desk", {}},
    {"en_provider_after_credential", "moved per charge rn tamsin. discussed w/ RN Kai, ok", {"tamsin", "Kai"}},
    {"en_provider_after_credential", "RN aware. md notified; rn at bedside", {}},
    {"en_provider_before_credential", "0700 report to fern rn. spoke with Jess RN", {"fern", "Jess"}},
    {"en_provider_before_credential", "report to oncoming rn; spoke with the RN", {}},
    {"en_place_lower_after_preposition", "mother on the way from worcester; crash near florence", {"worcester", "florence"}},
    {"en_place_lower_after_preposition", "moved to bed; in pain; from home; near the window", {}},
    {"en_ward_by_number", "moved to 4 West rm 412; Ward 7B; 6 Tower; on Keats Ward", {"4 West", "Ward 7B", "6 Tower", "Keats Ward"}},
    {"en_ward_by_number", "ward 7 patients; 45 West Street; the Ward", {}},
    {"en_name_with_nickname", "pt: Tyrone \"Ty\" Beauchamp   #2290; pt: walter \"buddy\" prudhomme  soc",
     {"Tyrone \"Ty\" Beauchamp", "walter \"buddy\" prudhomme"}},
    {"en_name_with_nickname", "the \"good\" news; says \"prayed over\" me", {}},
    {"en_first_name_before_speech", "Ned reports leg ulcer better. hope states pt not herself\nBridget says no", {"Ned", "hope", "Bridget"}},
    {"en_first_name_before_speech", "Family reports; Patient states; Mom says; She denies. pain states; Tylenol was", {}},
    {"en_person_after_relation_before_speech", "sister hope visiting; per dawn ok to give info", {"hope", "dawn"}},
    {"en_person_after_relation_before_speech", "son will call; daughter at bedside; per pt ok", {}},
    {"en_uncommon_name_pair", "mom (Renata Nowak) shares custody; From: Ximena Paredes; RN Zora Milosavljević:",
     {"Renata Nowak", "Ximena Paredes", "Zora Milosavljević"}},
    {"en_uncommon_name_pair", "Internal Medicine; Quebec City; Held Sinemet; Caucasian Male", {}},
    {"en_proper_name_in_text",
     "seen on Monday by the team, a Caucasian male, took Tylenol, Parkinson disease, fall risk Morse 45, Ahmed's",
     {}},
    {"en_facility_initials_named", "RGH Outpatient Clinic, 1337 main st; BIDMC ED", {"RGH", "BIDMC"}},
    {"en_facility_initials_named", "CBC clinic review; LVH hospital course", {}},
    {"en_facility_initials_at", "taken to NCH on 3/7; F/U W/ DR X AT WKH ON 3-27; seen at JGH.", {"NCH", "WKH", "JGH"}},
    {"en_facility_initials_at", "secondary to SAH. due to BPH, referred to ICU on 3/7, at TSH of 4", {}},
    {"en_facility_initials_moved", "was taken to PMH on 3/7; transfer from GH 26 dec; works at SH.", {"PMH", "GH", "SH"}},
    {"en_facility_initials_moved", "secondary to SAH. seen with PMH of HTN; due to BPH; sent to ICU; from GH levels", {}},
    {"date_day_month_no_year", "RN NOTE 6 AUG; rn note 11 sept; seen 3rd Jan.", {"6 AUG", "11 sept", "3rd Jan"}},
    {"date_day_month_no_year", "pain 10 may be worse; 2 mg, 3 days", {}},

    {"en_name_after_bare_label", "Patient Education Materials were given. Patient Name: X", {}},
    {"en_name_title", "Mrs. Jane Doe attended with Mr Smith", {"Jane Doe", "Smith"}},
    {"en_name_title", "MS relapse treated; 20 ms latency", {}},
    {"en_name_salutation", "Dear Dr. Wang,\nRe: Emily Carter", {"Emily Carter"}},
    {"en_name_salutation", "Dear colleague, re: the above", {}},
    {"en_provider_title", "Seen in clinic with Dr. Emily Chen and Prof. Wang", {"Emily Chen", "Wang"}},
    {"en_provider_title", "dr. no capital here", {}},
    {"en_provider_after_label", "Attending Physician: Dr. Alan Turing", {"Alan Turing"}},
    {"en_provider_after_label", "Nurse: to follow up", {}},
    {"en_provider_signed_by", "Electronically signed by Sarah Lee on 2023-04-01", {"Sarah Lee"}},
    {"en_provider_signed_by", "seen by Cardiology; reviewed by pharmacy", {}},
    {"en_provider_signed_by", "Seen by Dr. LK_PROVIDER_JDPRWBSHA4. Signed by Prof", {}},
    {"en_provider_credentials", "Report by Michael J. Brown, MD", {"Michael J. Brown"}},
    {"en_provider_credentials", "Dose 5 MD of the drug", {}},
    // Record numbers
    {"cn_record_number_after_label", "病历号：AB12345  住院号ZY20230415001 病理号：P2023-01234", {"AB12345", "ZY20230415001", "P2023-01234"}},
    {"cn_record_number_after_label", "门诊号为 00123456；标本号: S-88213", {"00123456", "S-88213"}},
    {"cn_record_number_after_label", "病历号：见附件", {}},
    {"en_record_number_after_label", "MRN: AB12345", {"AB12345"}},
    {"en_record_number_after_label", "Patient ID 00098765, Accession #: ACC-2023-000123", {"00098765", "ACC-2023-000123"}},
    {"en_record_number_after_label", "MRN pending; accession not available", {}},
    {"en_record_number_after_soft_label", "subject 12-0047 V4; ref # TDS-261023-0419; Case #: S26-14702; Rx# 6114402",
     {"12-0047", "TDS-261023-0419", "S26-14702", "6114402"}},
    {"en_record_number_after_soft_label", "Case 2. Doreen; study arm B; order 3 units; ref 12; subject 1", {}},
    {"health_number_after_label", "Medicare: 2951 48773 1  DVA Gold Card: VX 204881; RAMQ ARSB 7209 1512; NHI ZKH4481",
     {"2951 48773 1", "VX 204881", "ARSB 7209 1512", "ZKH4481"}},
    {"health_number_after_label", "OHIP 4412-887-213-KT; PPS No. 8812345TA; UR: 1047719", {"4412-887-213-KT", "8812345TA", "1047719"}},
    {"health_number_after_label", "Medicare A/B + Humana; NHS trust; chi square 12; sin 30; PPS 30%. RR 22; started Sinemet 100/25", {}},
    {"record_code_shape", "specimen D26-40118, BR-204-0017 and IL-ABE-26-0099731; ID H48291037-01",
     {"D26-40118", "BR-204-0017", "IL-ABE-26-0099731", "H48291037-01"}},
    {"record_code_shape", "RE: ELM-022-002 AE follow up; kits XX-12-34-56", {"ELM-022-002", "XX-12-34-56"}},
    {"record_code_shape", "ICD-10, PHQ-9, COVID-19, CHA2DS2-VASc, HLA-B27, GIA-60, Polysorb-75, T8-T9", {}},
    {"record_number_after_hash", "Darius Farahani  #60077213 and #2290-117", {"60077213", "2290-117"}},
    {"record_number_after_hash", "#5-0 suture, CVS #4412, #8 Shiley", {}},
    {"en_record_number_after_short_label", "MR#: 4471902, MR #:0098812; unit no 55812, Pt # A88123", {"4471902", "0098812", "55812", "A88123"}},
    {"en_record_number_after_short_label", "Echo: MR #2 severity, MR 2+, pt no. 3 of 12, Mr Numbers", {}},
    // Government identifiers and travel documents
    {"cn_citizen_id", "身份证号码110101199003074477，另见11010519491231002x", {"110101199003074477", "11010519491231002x"}},
    {"cn_citizen_id", "编号110101199003074478和1101011990030744771", {}},
    {"cn_id_after_label", "身份证号：110101199003074478；旧证件号：110101900307447", {"110101199003074478", "110101900307447"}},
    {"cn_id_after_label", "身份证：已核对", {}},
    {"us_ssn", "SSN 123-45-6789", {"123-45-6789"}},
    {"us_ssn", "000-12-3456 and 123-45-67890", {}},
    {"ssn_after_label", "Social Security Number: 123 45 6789", {"123 45 6789"}},
    {"ssn_after_label", "SSN: unknown", {}},
    {"passport_after_label", "护照号：E12345678，Passport No. G87654321", {"E12345678", "G87654321"}},
    {"passport_after_label", "护照：无", {}},
    {"cn_passport_shape", "持EA1234567入境", {"EA1234567"}},
    {"cn_passport_shape", "标本S20230415，批号E1234", {}},
    {"travel_permit_after_label", "港澳居民来往内地通行证：H12345678", {"H12345678"}},
    {"travel_permit_after_label", "通行证：已过期", {}},
    {"travel_permit_shape", "回乡证号码H1234567801", {"H1234567801"}},
    {"travel_permit_shape", "HbA1c 7.2%，H123", {}},
    // Phones
    {"cn_mobile", "手机13800138000，或+86 139-0013-9000", {"13800138000", "+86 139-0013-9000"}},
    {"cn_mobile", "身份证110101199003074477；计数138001380001", {}},
    {"cn_landline", "电话010-62345678，0755 8765 4321转123", {"010-62345678", "0755 8765 4321转123"}},
    {"cn_landline", "ICD-10 I10，血糖 0.5-1.2", {}},
    {"uk_phone", "mob 07700 900461, home 01632 960983, or 0770 090 0462", {"07700 900461", "01632 960983", "0770 090 0462"}},
    {"uk_phone", "MRN 07123456, ref 012345678901, 07700-900461-2", {}},
    {"international_phone", "mobile +44 7700 900461", {"+44 7700 900461"}},
    {"cn_service_number", "客服400-810-8888", {"400-810-8888"}},
    {"cn_service_number", "剂量400 mg", {}},
    {"international_phone", "Call +44 20 7946 0958 or +1 (415) 555-0132", {"+44 20 7946 0958", "+1 (415) 555-0132"}},
    {"international_phone", "HER2 2+ 3 30; 1+2 3 4", {}},
    {"phone_extension_alone", "phone line ext 2290; FY1 bleep 3342; LISW-S  x6612", {"2290", "3342", "6612"}},
    {"phone_extension_alone", "x3 daily; 2x500 mg; ext 12; x 100", {}},
    {"us_phone", "Phone (415) 555-0132, fax 415.555.0199; CVS (404-555-0186)", {"(415) 555-0132", "415.555.0199", "404-555-0186"}},
    {"us_phone", "BP 120/80, dose 100 200 mg", {}},
    {"phone_after_label", "Tel.: 555 0132 7788；传真：021-5555-6666", {"555 0132 7788", "021-5555-6666"}},
    {"phone_after_label", "电话随访，无异常", {}},
    // Mail, web, network
    {"email", "联系 zhang.san@example.com.cn 或 j_smith+med@hosp.org。", {"zhang.san@example.com.cn", "j_smith+med@hosp.org"}},
    {"email", "@mention and a@b", {}},
    {"url", "见 https://example.org/patient?id=12。(http://x.cn/a)", {"https://example.org/patient?id=12", "http://x.cn/a"}},
    {"url", "protocol http: none", {}},
    {"url_www", "访问www.hospital-a.cn/records/7.", {"www.hospital-a.cn/records/7"}},
    {"url_www", "www alone", {}},
    {"ipv4", "IP 192.168.1.10. Server 10.0.0.1", {"192.168.1.10", "10.0.0.1"}},
    {"ipv4", "version 1.2.3.4.5, 256.1.1.1, 01.2.3.4", {}},
    {"ipv6", "host fe80::1ff:fe23:4567:890a and 2001:0db8:85a3:0000:0000:8a2e:0370:7334", {"fe80::1ff:fe23:4567:890a", "2001:0db8:85a3:0000:0000:8a2e:0370:7334"}},
    {"ipv6", "time 10:30:45, ratio 1:2", {}},
    {"mac_address", "MAC 00:1A:2B:3C:4D:5E, 00-1a-2b-3c-4d-5f", {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5f"}},
    {"mac_address", "00:1A:2B:3C:4D, 00:1a-2b:3c-4d:5e", {}},
    {"mac_address_dotted", "MAC 001a.2b3c.4d5e", {"001a.2b3c.4d5e"}},
    {"mac_address_dotted", "version 1.2.3, 001a.2b3c, 001a:2b3c:4d5e", {}},
    // Dates and ages
    {"date_iso", "入院 2023-04-15 08:30，出院2023/4/20，复查2023.05.01T10:00:00Z", {"2023-04-15 08:30", "2023/4/20", "2023.05.01T10:00:00Z"}},
    {"date_iso", "2023-13-01, 2023-04-15-2, version 2.0.1", {}},
    {"date_cn", "2023年4月15日 14:30入院，2022年12月出院", {"2023年4月15日 14:30", "2022年12月"}},
    {"date_cn", "2型糖尿病10年", {}},
    {"date_cn_month_day", "于3月15日行手术", {"3月15日"}},
    {"date_cn_month_day", "每日3次，3月余", {}},
    {"date_cn_numerals", "二〇二三年三月十五日", {"二〇二三年三月十五日"}},
    {"date_cn_numerals", "三月余", {}},
    {"date_us", "DOB 04/15/1950 and 4-5-23", {"04/15/1950", "4-5-23"}},
    {"date_us", "BP 120/80, 1/2 tablet, 2023-04-15", {}},
    {"date_day_first", "Seen 25/12/2022", {"25/12/2022"}},
    {"date_day_first", "ratio 25/12", {}},
    {"date_dotted_day_first", "Datum 05.06.2023", {"05.06.2023"}},
    {"date_dotted_day_first", "value 5.6", {}},
    {"date_dicom", "StudyDate 20230415 AcquisitionDateTime 20230415103000", {"20230415", "20230415103000"}},
    {"date_dicom", "110101199003074477 and 20231345", {}},
    {"date_month_name", "Admitted March 5, 2023 at 10:30 am; Jan. 3rd 2020", {"March 5, 2023 at 10:30 am", "Jan. 3rd 2020"}},
    {"date_month_name", "may 5 times", {}},
    {"date_day_month_name", "on 15 Mar 2023 and 3-JAN-2021", {"15 Mar 2023", "3-JAN-2021"}},
    {"date_day_month_name", "15 mg daily", {}},
    {"date_month_year", "since June 2019", {"June 2019"}},
    {"date_month_year", "may 2019 patients", {}},
    {"date_month_name_no_year", "ran out Dec 30. seen sept 9, Mar 5th", {"Dec 30", "sept 9", "Mar 5th"}},
    {"date_month_name_no_year", "Dec 3.5 mg; June 2019; may 5", {}},
    {"date_month_day_in_heading", "PROGRESS NOTE   HD#4   10/2\n3/14   nights\nseen\t12/24\tok", {"10/2", "3/14", "12/24"}},
    {"date_month_day_in_heading", "strength 4/5 bilat; took 1/2 tab\n| 4/5 |\nratio 3/4 overall", {}},
    {"date_month_day_after_cue", "screened 2/6, target dc 3/4, f/u 3/10 in clinic", {"2/6", "3/4", "3/10"}},
    {"date_month_day_after_cue", "strength 4/5, on 2/3 tab, since 1/2 pain, seen 13/40, on 5/5 strength", {}},
    {"date_after_label", "出生日期：19500102 DOB: 1950-01", {"19500102", "1950-01"}},
    {"date_after_label", "出生日期：不详", {}},
    {"age_over_89_cn", "患者，男，92岁；另一例 85岁；老范 90+岁", {"92岁", "90+岁"}},
    {"age_over_89_cn", "体重95kg", {}},
    {"age_over_89_en", "a 93-year-old woman; 95 yo man; 88 years old", {"93", "95"}},
    {"age_over_89_en", "95 years of follow-up", {}},
    {"age_over_89_label", "年龄：101 Age: 90", {"101", "90"}},
    {"age_over_89_label", "Age: 45", {}},
    {"age_over_89_en", "a 92-year-old man, 96 y/o woman", {"92", "96"}},
    {"age_over_89_label", "aged 95, 年龄：96，年龄 90岁", {"95", "96", "90"}},
    {"age_over_89_cn", "95岁高龄，99周岁", {"95岁", "99周岁"}},
    {"age_over_89_label", "aged 9 months, age 19", {}},
    {"age_over_89_label", "性别=女|年龄=97；| 年龄 | 93 |；AGE: 101", {"97", "93", "101"}},
    {"age_over_89_label", "年龄=89|Age=45|page 95|stage 92", {}},
    {"age_over_89_en", "94 years of age, a 92 y.o. man, 96yo", {"94", "92", "96"}},
    {"age_over_89_en", "89 years of age, 91 years of smoking", {}},
    {"age_over_89_birthday", "her 93rd birthday; grandad's 101st bday; 90th Birthday", {"93", "101", "90"}},
    {"age_over_89_birthday", "21st birthday, 89th bday, 92nd day", {}},
    {"age_over_89_cn", "享年91多岁", {"91多岁"}},
    {"age_over_89_cn_numerals", "九十三岁，一百零一岁，九十多岁，年逾九旬", {"九十三", "一百零一", "九十", "九旬"}},
    {"age_over_89_cn_numerals", "八十九岁，九十年代，二十九岁", {}},
    // Payment cards: Luhn-valid, 13 to 19 digits, grouped or not
    {"payment_card", "Visa 4111 1111 1111 1111, MC 5555-5555-5555-4444, 6011111111111117, Amex 3782 822463 10005",
     {"4111 1111 1111 1111", "5555-5555-5555-4444", "6011111111111117", "3782 822463 10005"}},
    {"payment_card", "卡号4012888888881881，有效期12/26", {"4012888888881881"}},
    {"payment_card", "4111 1111 1111 1112, 4111-1111 1111-1111, 0000 0000 0000 0000, 1234567890123", {}},
    {"payment_card", "q12h; 5 mg/kg; WBC 12.5, PLT 210; 2024-03-15 2024-03-16; 20240315 083000; 3.1415926535897932", {}},
    {"payment_card", "银行卡 6212-0583-9213-4903；4929 2630 5276 5173；6259 6232 2510 4703 927",
     {"6212-0583-9213-4903", "4929 2630 5276 5173", "6259 6232 2510 4703 927"}},
    {"payment_card", "4929 2630 5276 5174, 6212-0583 9213-4903", {}},
    // Insurance and social-security numbers after labels
    {"insurance_number_after_label", "Insurance ID: XYZ123456789, Member ID 88421-07, Policy No. P-2023-55812",
     {"XYZ123456789", "88421-07", "P-2023-55812"}},
    {"insurance_number_after_label", "医保卡号：1100 2233 4455；参保号为A1234567，医保号 31000012345", {"1100 2233 4455", "A1234567", "31000012345"}},
    {"insurance_number_after_label", "Insurance: Medicare; member of staff; policy number pending; 医保号：无", {}},
    {"social_security_after_label", "社保卡号：110101199003074477，社会保障号码 A12345678", {"110101199003074477", "A12345678"}},
    {"social_security_after_label", "社保卡号：未带", {}},
    // Vehicle plates
    {"cn_license_plate", "车辆浙A·9F3K2停放，京A12345，粤BD12345，沪A 12345D", {"浙A·9F3K2", "京A12345", "粤BD12345", "沪A 12345D"}},
    {"cn_license_plate", "京ABCDE，川A1234，湘雅医院ABC12345，京A123456789", {}},
    {"cn_license_plate", "鲁B·K7Q2M、渝CXRTPZ、赣G DWKTN", {"鲁B·K7Q2M", "渝CXRTPZ", "赣G DWKTN"}},
    {"cn_license_plate", "新COVID-19，云NSAIDS，川BNP", {}},
    {"plate_after_label", "车牌号：浙A·9F3K2；车牌 苏EFHJKL", {"浙A·9F3K2", "苏EFHJKL"}},
    {"plate_after_label", "车牌号：无；车号不详", {}},
    {"en_plate_after_label", "License plate: ABC1234; vehicle reg KX19 PLM; Plate #: 4GHT 722; number plate 8TRK551",
     {"ABC1234", "KX19 PLM", "4GHT 722", "8TRK551"}},
    {"en_plate_after_label", "plate count 3; reg ABCDE 7; Registration: PENDING; regarding AB12 CDE", {}},
    // Key-and-value forms: the key's header class decides
    {"key_value_equals", "PatientName=John Smith MRN=AB12345&phone=13800138000;姓名=张三", {"John Smith", "AB12345", "13800138000", "张三"}},
    {"key_value_equals", "BMI=24.5 dose=5 mg/kg K=4.1 ratio==2 Unit=mg", {}},
    // Departments and wards, clinical keys and keys about a patient that hold no name
    {"key_value_equals", "科室=EICU|病区=心内科|ward=7B|pain_score=6|drug_name=heparin|患者年龄=45|患者性别=男", {}},
    {"key_value_code_colon", "patient_name: john smith, patientId: 00123 \"home_address\": \"12 Elm St\"", {"john smith", "00123", "12 Elm St"}},
    {"key_value_code_colon", "drug_name: metformin; blood_pressure: 120/80; Name: John Smith; https://x.org", {}},
    {"key_value_pipe", "| 姓名 | 张三 | 性别 | 男 |\nMRN | 12345\n| 序号 | 姓名 | 李四 |", {"张三", "12345", "李四"}},
    {"key_value_pipe", "| 姓名 | 性别 | 年龄 |\n| Drug | Dose |\n| 诊断 | 高血压 |", {}},
    {"key_value_pipe", "入院日期=2020-01-02|科室=ICU|姓名=X", {}},
    // Addresses
    {"cn_address_after_label", "户籍：华阴市    现居：冬麦区罗兰商城 | 现住：临夏县泰来时代广场", {"华阴市", "冬麦区罗兰商城", "临夏县泰来时代广场"}},
    {"cn_address_after_label_space", "住址 郑州市金水区经三路丰产路口经三小区4号院\n家庭住址  南山区福寿康颐养院 电话", {"郑州市金水区经三路丰产路口经三小区4号院", "南山区福寿康颐养院"}},
    {"cn_address_after_label_space", "住址 不详；地址 见身份证", {}},
    {"cn_address_after_label", "住址：北京市朝阳区建国路88号3单元502室，电话", {"北京市朝阳区建国路88号3单元502室"}},
    {"cn_address_after_label", "地址：不详", {}},
    {"cn_address", "患者来自广东省深圳市南山区科技园路1号，", {"广东省深圳市南山区科技园路1号"}},
    {"cn_address", "北京市医保", {}},
    {"cn_address_after_verb", "家住朝阳区望京街道花家地村3组", {"朝阳区望京街道花家地村3组"}},
    {"cn_address_after_verb", "家住附近", {}},
    {"cn_street_address", "现居人民路25号3栋", {"人民路25号3栋"}},
    {"cn_street_address", "经路3号方案", {}},
    {"en_address_after_label", "Address: 12 Baker Lane, Springfield, IL 62704; Phone 1", {"12 Baker Lane, Springfield, IL 62704"}},
    {"en_address_after_label", "Address:", {}},
    {"en_street_address", "lives at 221B Baker Street, London", {"221B Baker Street, London"}},
    {"en_street_address", "Flat 3, 27 Mercer Street, Kettlewell; 1501 4th Ave", {"Flat 3, 27 Mercer Street, Kettlewell", "1501 4th Ave"}},
    {"en_street_address", "took 2 Tablets Daily", {}},
    {"en_street_address_any_case", "lives at 433 elm rd, moved to 1019 azaleas ct; ADDR 881 SECEDES DR; 52 n. oak st.",
     {"433 elm rd", "1019 azaleas ct", "881 SECEDES DR", "52 n. oak st."}},
    {"en_street_address_any_case", "day 14 head ct, 12 hrs st, 3 pts dr, 20 mg po bid sq, 2 view ct, 10 units sq",
     {}},
    {"en_street_address_any_case", "repeat 12 chest ct in 3 wks; saw 15 other dr; 40 mg pantoprazole way; 08 by Dr. Lee", {}},
    {"en_street_address_any_case", "HOME IS 13 RIDE DR, CUMBERLAND HEIGHTS. home is 1130 squeaky blvd, listerine\nlives at 881 oak dr, alone.",
     {"13 RIDE DR, CUMBERLAND HEIGHTS.", "1130 squeaky blvd, listerine", "881 oak dr"}},
    {"postcode_after_label", "邮编：100020 ZIP: 62704-1234 Postcode: SW1A 1AA", {"100020", "62704-1234", "SW1A 1AA"}},
    {"postcode_after_label", "邮编：无", {}},
    // Facilities and organisations
    {"cn_facility", "于北京协和医院心内科就诊，转至上海市第六人民医院", {"北京协和医院", "上海市第六人民医院"}},
    {"cn_facility", "转上级医院，我院心内科，外院就诊", {}},
    // Chinese punctuation is no Chinese character, though its script extensions name Han.
    {"cn_facility", "病情好转。北京协和医院复查；（湘雅医院）", {"北京协和医院", "湘雅医院"}},
    {"cn_facility_short", "延二院急诊科；纽约市二院护理部\n石医附院检验报告单；要求转回山人医。据法二院急诊科介绍",
     {"延二院", "纽约市二院", "石医附院", "山人医", "法二院"}},
    {"cn_facility_short", "病人医嘱已执行；个人医保；第二院区；住院三天；一院", {}},
    {"en_facility", "Transferred to St. Mary's Hospital from Springfield General Hospital", {"St. Mary's Hospital", "Springfield General Hospital"}},
    {"en_facility", "seen in the Outpatient Clinic", {}},
    {"en_facility_short", "tx from st lachlan's to Shiloh gen, then kepler regional hosp; ST. MARY'S; Oakfield Memorial",
     {"st lachlan's", "Shiloh gen", "kepler regional hosp", "ST. MARY'S", "Oakfield Memorial"}},
    {"en_facility_short", "under general anaesthesia; in general well; ROS general: nil; mild regional wall motion",
     {}},
    {"en_facility_short", "st john's wort daily; first gen cephalosporin; looks general unwell; via regional block", {}},
    {"en_facility_short", "under adequate general endotracheal anesthesia; Satisfactory General condition; 08 by Dr. Smith",
     {}},
    {"en_facility_short", "from Cajuns General Hospital, not from nevadans general", {"Cajuns General Hospital"}},
    {"en_facility_of", "the Hospital of the University of Pennsylvania", {"Hospital of the University of Pennsylvania"}},
    {"en_facility_of", "hospital of choice", {}},
    {"cn_organization", "就职于华康医药有限公司", {"华康医药有限公司"}},
    {"cn_organization", "到公司上班", {}},
    {"en_organization", "sponsored by Acme Pharmaceuticals Inc.", {"Acme Pharmaceuticals Inc."}},
    {"en_organization", "the company", {}},
    {"en_university", "University of Toronto and Peking University", {"University of Toronto", "Peking University"}},
    {"en_university", "university hospital", {}},
    {"us_city_state_zip", "Suite 200 | Baton Rouge, LA 70809; PO Box 2231, Weslaco, TX 78596-1234", {"Baton Rouge, LA 70809", "Weslaco, TX 78596-1234"}},
    {"us_city_state_zip", "BP 120 IN 12345 patients; Lasix PO 40", {}},
    {"ca_city_province_postcode", "Suite 710, Montréal QC H3G 1K4", {"Montréal QC H3G 1K4"}},
    {"ca_city_province_postcode", "seen ON H2X; Grade ON 1", {}},
    {"ie_eircode", "Dún Laoghaire, Co. Dublin A96 X2P7; DUNDRUM, D14 K5R2", {"A96 X2P7", "D14 K5R2"}},
    {"ie_eircode", "ICD C34.9; T12 ABCD; E11 2345; L4 5ABC", {}},
    {"uk_postcode", "Chorlton, Manchester M21 9QP; Edinburgh EH16 4SA; London SW1A 1AA", {"M21 9QP", "EH16 4SA", "SW1A 1AA"}},
    {"uk_postcode", "GCS 15, T2 N0, L4 5 mm, CD4 300", {}},
    {"ca_postcode", "Montreal QC H2X 1Y4; Toronto M5V3L9", {"H2X 1Y4", "M5V3L9"}},
    {"ca_postcode", "B12 4DZ; A1C 7.2; GCS E4V5M6", {}},
    {"en_named_facility", "the ROYAL INFIRMARY OF EDINBURGH", {"ROYAL INFIRMARY OF EDINBURGH"}},
    {"en_employer_after_work", "retired engineer (Boeing), works at Home Depot; a job for Hydro-Québec; software at Epic",
     {"Boeing", "Home Depot", "Hydro-Québec", "Epic"}},
    {"en_employer_after_work", "works at night; worked for 20 years; nurse at the bedside; job at The", {}},
    {"en_named_facility", "Riverbend Internal Medicine; Green Bay Family Medicine; LAKESHORE ENDOCRINOLOGY ASSOCIATES",
     {"Riverbend Internal Medicine", "LAKESHORE ENDOCRINOLOGY ASSOCIATES"}},
    {"en_named_facility", "Thoracic Surgery; Internal Medicine; Normal Family Practice; Riverbend internal medicine", {}},
    {"en_named_organisation", "(Lackawanna Transit Authority, bus mechanic); St. Hedwig Catholic School, Hamtramck",
     {"Lackawanna Transit Authority", "St. Hedwig Catholic School"}},
    {"en_named_organisation", "Laryngology and Thoracic Surgery services; Social Services; Home Health", {}},
    // Devices, licences, accounts, secrets
    {"device_after_label", "起搏器序列号：PJN123456H；Serial No.: SN-2023-0001", {"PJN123456H", "SN-2023-0001"}},
    {"device_after_label", "序列号：见说明书", {}},
    {"license_after_label", "执业证书编码：110110000012345 License #: MD-44521", {"110110000012345", "MD-44521"}},
    {"license_after_label", "License: pending", {}},
    {"account_after_label", "微信号：zhangsan_1990，QQ 123456789", {"zhangsan_1990", "123456789"}},
    {"account_after_label", "账号：", {}},
    {"secret_after_label", "password=Sup3r$ecret 口令：abcd1234", {"Sup3r$ecret", "abcd1234"}},
    {"secret_after_label", "password reset requested", {}},
    {"secret_key_shapes", "key AKIAIOSFODNN7EXAMPLE and ghp_abcdefghijklmnopqrstuvwxyz0123456789", {"AKIAIOSFODNN7EXAMPLE", "ghp_abcdefghijklmnopqrstuvwxyz0123456789"}},
    {"secret_key_shapes", "AKIA too short", {}},
    {"secret_bearer", "Authorization: Bearer abcdef0123456789XYZ", {"abcdef0123456789XYZ"}},
    {"secret_bearer", "bearer of bad news", {}},
};

TEST(DefaultRulePack, LoadsWithItsIdentity) {
  const RulePack& pack = default_pack();
  EXPECT_EQ(pack.pack_id(), "larkspan-default-bilingual");
  EXPECT_EQ(pack.version(), RULE_PACK_VERSION);
  std::set<std::string> ids;
  for (const CompiledRule& rule : pack.rules()) {
    EXPECT_TRUE(ids.insert(rule.rule_id).second) << "duplicate " << rule.rule_id;
    EXPECT_TRUE(rule.regex->jit_compiled()) << rule.rule_id;
  }
}

TEST(DefaultRulePack, EveryRuleHasPositiveAndNegativeCases) {
  std::set<std::string> positive;
  std::set<std::string> negative;
  for (const RuleCase& item : RULE_CASES) (item.expected.empty() ? negative : positive).insert(item.rule_id);
  for (const CompiledRule& rule : default_pack().rules()) {
    EXPECT_TRUE(positive.contains(rule.rule_id)) << "no positive case for " << rule.rule_id;
    EXPECT_TRUE(negative.contains(rule.rule_id)) << "no negative case for " << rule.rule_id;
  }
}

TEST(DefaultRulePack, EachRuleFindsExactlyItsCases) {
  for (const RuleCase& item : RULE_CASES) {
    EXPECT_EQ(found_by(item.rule_id, item.text), item.expected) << item.rule_id << " on: " << item.text;
  }
}

TEST(DefaultRulePack, SelfTestSampleYieldsThreeFindings) {
  const std::vector<Entity> found = default_pack().detect("患者张三于昨日入院。Patient Name: John Smith, phone 13800138000");
  std::set<std::string> texts;
  for (const Entity& entity : found) texts.insert(entity.text);
  EXPECT_TRUE(texts.contains("张三"));
  EXPECT_TRUE(texts.contains("John Smith"));
  EXPECT_TRUE(texts.contains("13800138000"));
  for (const char* line : {"患者姓名：张三", "Patient Name: John Smith", "MRN: AB12345", "Phone: 13800138000"}) {
    EXPECT_FALSE(default_pack().detect(line).empty()) << line;
  }
}

TEST(DefaultRulePack, ClinicalTextStaysUnflagged) {
  const char* const texts[] = {
      "诊断：2型糖尿病；高血压3级（极高危）；冠状动脉粥样硬化性心脏病。",
      "心内科 神经内科 消化内科 呼吸与危重症医学科 内分泌科 普外科 骨科 急诊科",
      "二甲双胍 0.5g 口服 每日3次；阿托伐他汀钙片 20mg qn；胰岛素 8U 皮下注射 tid。",
      "白细胞 6.5×10^9/L，血红蛋白 128 g/L，血小板 210×10^9/L，ALT 35 U/L，肌酐 88 μmol/L。",
      "ICD-10: E11.9, I10, I25.1; ICD-9-CM 250.00; HbA1c 7.2%; eGFR 78 mL/min/1.73m2",
      "Metformin 500 mg PO BID; Lisinopril 10 mg daily; BP 138/86 mmHg; HR 78 bpm; SpO2 97%.",
      "Assessment: Type 2 diabetes mellitus, hypertension, chronic kidney disease stage 3a.",
      "患者神志清楚，精神可，双肺呼吸音清，未闻及干湿性啰音，心律齐，腹软，无压痛。",
      "患者高血压病史10年，黄疸3天，白血病化疗后，陈旧性心肌梗死，周围神经病变。",
      "CT: 右肺上叶结节 8mm；MRI T2WI 高信号；超声：肝胆胰脾未见异常。",
      "Plan: follow up in Cardiology Clinic in 2 weeks; repeat CBC and BMP.",
      "术后第3天，体温 37.5℃，引流量 50ml，切口愈合良好。",
      "son at bedside, wife aware, per protocol heparin gtt, dtr updated re plan, dr notified of k 3.1.",
      "PER MD HOLD LASIX. SISTER AT BS. DR AWARE OF BP 88/50, NEIGHBOUR TO VISIT.",
  };
  for (const char* text : texts) {
    for (const Entity& entity : default_pack().detect(text)) {
      ADD_FAILURE() << entity.rule_id << " flagged \"" << entity.text << "\" in: " << text;
    }
  }
}

// The prefilters only skip work: every rule must find exactly what it finds without them, on the
// table above (as is and in upper case, with letters glued on, behind a KELVIN SIGN) and on
// generated notes, whole and line by line.
TEST(DefaultRulePack, PrefiltersNeverChangeFindings) {
  std::vector<CompiledRule> plain_rules = default_pack().rules();
  for (CompiledRule& rule : plain_rules) rule.prefilter = RulePrefilter{};
  const RulePack plain("plain", "1", plain_rules);

  std::vector<std::string> texts;
  for (const RuleCase& item : RULE_CASES) {
    const std::string text = item.text;
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    texts.insert(texts.end(), {text, upper, "x" + text + "x", "9" + text + "9", "\u212A " + text, text + " " + text});
  }
  synthetic::SyntheticCorpus corpus(20261215);
  for (int index = 0; index < 400; ++index) {
    const std::string document = corpus.next().text;
    texts.push_back(document);
    std::size_t start = 0;
    while (start < document.size()) {
      std::size_t end = document.find('\n', start);
      if (end == std::string::npos) end = document.size();
      texts.push_back(document.substr(start, end - start));
      start = end + 1;
    }
  }
  std::set<std::string> rules_seen;
  for (const std::string& text : texts) {
    const std::vector<Entity> expected = plain.detect(text);
    const std::vector<Entity> actual = default_pack().detect(text);
    for (const Entity& entity : expected) rules_seen.insert(entity.rule_id);
    ASSERT_EQ(actual.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].rule_id, expected[i].rule_id) << text;
      EXPECT_EQ(actual[i].start, expected[i].start) << text;
      EXPECT_EQ(actual[i].end, expected[i].end) << text;
    }
  }
  EXPECT_EQ(rules_seen.size(), default_pack().rules().size()) << "every rule must be exercised";
}

TEST(DefaultRulePack, HostileTextNeitherFailsNorHangs) {
  const RulePack& pack = default_pack();
  RuleScanStats stats;
  std::string long_line;
  while (long_line.size() < 10 * 1024 * 1024) long_line += "患者张三，MRN: AB12345，电话13800138000。Patient seen by Dr. Lee ";
  const std::vector<Entity> found = pack.detect(long_line, std::nullopt, &stats);
  EXPECT_GT(found.size(), 100000u);

  std::string marks;
  for (int i = 0; i < 100000; ++i) marks += "\u0301";
  EXPECT_TRUE(pack.detect(marks, std::nullopt, &stats).empty());

  EXPECT_TRUE(pack.detect(std::string(100000, '7'), std::nullopt, &stats).empty());
  std::string run_of_letters(100000, 'a');
  pack.detect(run_of_letters, std::nullopt, &stats);
  std::string run_of_han;
  for (int i = 0; i < 50000; ++i) run_of_han += "张";
  pack.detect("患者" + run_of_han, std::nullopt, &stats);
  pack.detect(std::string("\x00\x7f\xef\xbf\xbf\xf4\x8f\xbf\xbf\xee\x80\x80 \xf0\x90\x80\x80", 17), std::nullopt, &stats);
  std::string separators;
  for (int i = 0; i < 20000; ++i) separators += "1.2.3:4-5/6 ";
  pack.detect(separators, std::nullopt, &stats);
  EXPECT_EQ(stats.match_limit_hits, 0);
}

}  // namespace
}  // namespace larkspan
