"""Training text in the shapes real records take, for the training split only.

The templates and composed sentences of generate.py and grammar.py are tidy prose. Real notes are
not: nursing shorthand in lower case ("pt seen by dr smith, wife at bedside"), whole notes in
capitals, dates without a year ("7/26", "sept 9", "3月5日"), hospitals by their short names, a
relative by first name alone, a title after a Chinese name ("主任医师"), transliterated and pen
names, places and organisations the inventories never held (districts, malls, companies). This
module adds them:

- `load_lexicons`: Debian's jieba dictionary by part-of-speech tag (nr person, nrt transliterated
  person, ns place, nt organisation), cleaned of the tag's noise (idioms tagged nr, phrases tagged
  ns) by shape and suffix, and without any entry that appears in the frozen realistic evaluation
  set (tools/eval_realistic/set) or that shares a Chinese given name with one of its people, so
  that set keeps measuring names the model never saw.
- new template slots (`Generator` in generate.py calls `slot` here for them): {FAC} a hospital or
  clinic, {ORG} an organisation, {MALL} a building, mall or square, {DS} a date without a year,
  {PJ} a Chinese name from the lexicon (or transliterated), {CJ} a Chinese place from the lexicon;
- note styles (`note_line`): English nursing shorthand with the clinical abbreviations that must
  stay (q12h, NYHA II, MD aware, CXR ...), Chinese nursing and outpatient records, news-like and
  biographical Chinese prose;
- `case_variant`: a share of English samples all lower case or all upper case.
"""
import glob
import json
import os
import re

from grammar import JIEBA_DICTIONARY

FROZEN_SET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "eval_realistic", "set")

LEX = {"zh_person": [], "zh_translit": [], "zh_place": [], "zh_org": []}

# Characters that transliterated foreign names are written with; an nrt entry made mostly of them
# is a name, the rest of the tag (三世, 三塔, 三维图) is noise.
TRANSLIT_CHARS = set(
    "阿埃艾安奥巴贝本比彼宾波伯博布查达戴丹道德迪蒂丁杜多厄恩尔法菲费芬弗福盖甘戈格古哈海汉豪赫"
    "亨胡华霍基吉加贾杰金卡凯坎考科克肯库拉莱兰朗劳勒雷里利莉连林琳卢鲁伦罗洛玛马麦曼梅门米敏莫"
    "姆穆纳娜奈南内妮尼涅宁纽诺帕佩皮普齐乔切琼萨塞桑瑟森沙莎尚舍什史斯松苏索塔泰坦汤特蒂图托瓦"
    "威韦维温沃乌西希夏谢辛休雅亚扬耶伊英尤约泽扎詹珍朱兹佐·")
PLACE_SUFFIXES = ("省", "市", "县", "区", "镇", "乡", "村", "州", "岛", "湾", "港", "山", "河", "江", "湖", "路",
                  "街", "桥", "站", "城", "庄", "堡", "屯", "寨", "营", "沟", "坝", "旗", "盟", "关", "峡", "里")
ORG_SUFFIXES = ("集团", "公司", "学院", "大学", "医院", "银行", "中学", "小学", "研究所", "研究院", "委员会", "协会",
                "学会", "基金会", "出版社", "电视台", "报社", "工厂", "厂", "局", "厅", "中心", "学校", "商会",
                "俱乐部", "事务所", "联合会", "总会", "分行", "支行", "卫生院", "科学院", "医科大学")


def _frozen_exclusions():
    """Text of the frozen set's documents, and the given names of its Chinese people."""
    texts = []
    for path in sorted(glob.glob(os.path.join(FROZEN_SET, "*.txt"))):
        with open(path, encoding="utf-8") as handle:
            texts.append(handle.read())
    given = set()
    gold = os.path.join(FROZEN_SET, "gold.jsonl")
    if os.path.exists(gold):
        with open(gold, encoding="utf-8") as handle:
            for line in handle:
                span = json.loads(line)
                text = span["text"]
                if span["category"] in ("PERSON", "PROVIDER") and re.fullmatch(r"[\u4e00-\u9fff]{2,4}", text):
                    given.add(text[1:])
                    given.add(text[2:])
    return "\n".join(texts), {g for g in given if g}


def load_lexicons(surnames, compound_surnames):
    surnames = set(surnames)
    frozen_text, frozen_given = _frozen_exclusions()
    if not frozen_text:
        raise SystemExit(f"the frozen evaluation set is missing ({FROZEN_SET}); it keeps lexicon entries out")
    person, translit, place, org = set(), set(), set(), set()
    with open(JIEBA_DICTIONARY, encoding="utf-8") as handle:
        entries = [(word, int(freq), pos) for word, freq, pos in (line.split() for line in handle)]
    # Ordinary words: an nr entry whose given part is one (冷水浴, 山羊洼) is tagging noise.
    ordinary = {word for word, freq, pos in entries if not pos.startswith("nr") and freq >= 5}
    for word, freq, pos in entries:
        if not re.fullmatch(r"[\u4e00-\u9fff·]+", word) or word in frozen_text:
            continue
        if pos == "nr":
            cut = 2 if word[:2] in compound_surnames else 1
            given = word[cut:]
            if word[:cut] in surnames or word[:2] in compound_surnames:
                if 1 <= len(given) <= 2 and given not in frozen_given and given not in ordinary and \
                        word not in ordinary and freq <= 200:
                    person.add(word)
        elif pos == "nrt":
            if 3 <= len(word) <= 8 and sum(c in TRANSLIT_CHARS for c in word) >= len(word) - 1:
                translit.add(word)
        elif pos == "ns":
            if 2 <= len(word) <= 6 and (word.endswith(PLACE_SUFFIXES) and len(word) >= 3 or freq >= 2000):
                place.add(word)
        elif pos == "nt":
            if 4 <= len(word) <= 12 and word.endswith(ORG_SUFFIXES):
                org.add(word)
    LEX["zh_person"] = sorted(person)
    LEX["zh_translit"] = sorted(translit)
    LEX["zh_place"] = sorted(place)
    LEX["zh_org"] = sorted(org)
    return {k: len(v) for k, v in LEX.items()}


# ---- slots ---------------------------------------------------------------------------------

EN_MONTH_FORMS = [["jan", "january", "Jan", "January", "Jan."], ["feb", "february", "Feb", "February", "Feb."],
                  ["mar", "march", "Mar", "March", "Mar."], ["apr", "april", "Apr", "April", "Apr."],
                  ["may", "May"], ["jun", "june", "Jun", "June"], ["jul", "july", "Jul", "July"],
                  ["aug", "august", "Aug", "August", "Aug."], ["sep", "sept", "september", "Sept", "Sep", "Sept."],
                  ["oct", "october", "Oct", "October", "Oct."], ["nov", "november", "Nov", "November", "Nov."],
                  ["dec", "december", "Dec", "December", "Dec."]]
EN_HOSPITAL_FORMS = ["{L} Memorial Hospital", "{L} Memorial", "St. {F}'s", "st {F}'s", "Saint {F}'s Hospital",
                     "{C} General", "{C} General Hospital", "{C} Medical Center", "{C} Community Hospital",
                     "{L} Clinic", "{C} Regional", "{L} Rehab Center", "{L} House nursing home", "{C} VA",
                     "{ABBR}", "{ABBR}", "{ABBR} ER", "{C} Children's", "{L}-{L} Health"]
EN_ORG_FORMS = ["{L} Pharmacy", "{L} & Sons", "{L} Logistics", "{C} Public Schools", "{L} Elementary",
                "First {L} Church", "{C} Fire Dept", "{L} Insurance", "{C} Transit", "{L} Foods Inc"]
EN_MALL_FORMS = ["{L} Plaza", "{C} Mall", "{L} Towers", "{L} Village apartments", "{L} Court"]
ZH_HOSPITAL_FORMS = ["{c}市第一人民医院", "{c}市人民医院", "{c}市中心医院", "{c}市中医院", "{c}妇幼保健院",
                     "{c}第二人民医院", "{k}一院", "{k}二院", "{k}附一院", "{k}医大二院", "{k}{k2}医院",
                     "{s}社区卫生服务中心", "{s}镇卫生院", "{c}市第三医院", "{c}协和医院", "{org}"]
ZH_MALL_FORMS = ["{s}广场", "{s}时代广场", "{s}购物中心", "{s}大厦", "{s}商场", "{s}国际中心", "{s}万达广场",
                 "{s}中心", "{s}公寓", "{s}城", "{s}天地", "{s}环路", "{s}二环", "{s}大桥", "{s}地铁站"]


def _abbreviation(rng):
    letters = "ABCDEFGHJKLMNPRSTUVWY"
    body = "".join(rng.choice(letters) for _ in range(rng.randint(1, 3)))
    return body + rng.choice(["MC", "H", "MH", "GH", "RH", "CH", "UH", "MC"])


def _en_fill(rng, gen, form):
    out = form
    while "{L}" in out:
        out = out.replace("{L}", gen.en_last(), 1)
    while "{F}" in out:
        out = out.replace("{F}", gen.en_first(), 1)
    return out.replace("{C}", rng.choice(gen.inv.en_cities)).replace("{ABBR}", _abbreviation(rng))


EN_STREET_TYPES = ["st", "St", "St.", "street", "rd", "Rd", "road", "dr", "Dr", "drive", "ave", "Ave", "avenue",
                   "blvd", "lane", "ln", "ct", "court", "way", "pl", "terrace", "cres", "hwy", "pkwy", "circle"]
EN_TOWN_SUFFIXES = ["ville", "ton", "field", "burg", "ford", "wood", "dale", "port", "borough", "mouth", "stead"]
EN_TOWN_WORDS = ["Heights", "Falls", "Springs", "Park", "Hills", "Valley", "Creek", "Junction", "Harbor", "Center",
                 "Grove", "Ridge", "Lake", "Point", "Beach", "City"]


def _town(rng, gen):
    """Towns are an open list: names and ordinary words with a town ending or a town word."""
    # Not from surnames: a surname that is often part of a place teaches the model to doubt surnames.
    stem = rng.choice([rng.choice(gen.inv.en_words).capitalize(), rng.choice(gen.inv.en_cities)])
    r = rng.random()
    if r < 0.4:
        return stem + rng.choice(EN_TOWN_SUFFIXES)
    if r < 0.8:
        return stem + " " + rng.choice(EN_TOWN_WORDS)
    return rng.choice(["North ", "South ", "East ", "West ", "New ", "Port ", "Fort ", "Mount "]) + stem


def _zh_stem(rng, gen):
    r = rng.random()
    if r < 0.35 and LEX["zh_place"]:
        return rng.choice(LEX["zh_place"]).rstrip("省市县区")
    if r < 0.6 and gen.inv.cn_random_stems:
        return rng.choice(gen.inv.cn_random_stems)
    return rng.choice(gen.inv.cn_communities + gen.inv.cn_roads)


def _zh_fill(rng, gen, form):
    city = rng.choice(gen.inv.cn_cities).rstrip("市")
    return (form.replace("{c}", city).replace("{k}", city[0]).replace("{k2}", rng.choice("大医中")).
            replace("{s}", _zh_stem(rng, gen)).replace("{org}", rng.choice(LEX["zh_org"] or ["华西医院"])))


def slot(gen, b, name, lang):
    """Fills the slots this module adds; returns False for a slot it does not know."""
    rng = gen.rng
    zh = lang == "zh"
    if name == "FAC":
        b.add(_zh_fill(rng, gen, rng.choice(ZH_HOSPITAL_FORMS)) if zh else
              _en_fill(rng, gen, rng.choice(EN_HOSPITAL_FORMS)), "BUILDING")
    elif name == "ORG":
        if zh and LEX["zh_org"]:
            b.add(rng.choice(LEX["zh_org"]), "BUILDING")
        else:
            b.add(_en_fill(rng, gen, rng.choice(EN_ORG_FORMS)), "BUILDING")
    elif name == "MALL":
        b.add(_zh_fill(rng, gen, rng.choice(ZH_MALL_FORMS)) if zh else
              _en_fill(rng, gen, rng.choice(EN_MALL_FORMS)), "BUILDING")
    elif name == "DS":
        m, d = rng.randint(1, 12), rng.randint(1, 28)
        if zh:
            forms = [f"{m}月{d}日", f"{m}月{d}号", f"{d}号", f"{m}.{d}", f"{m}/{d}", f"{m:02d}-{d:02d}",
                     f"{m}月{d}日上午", f"{m}月初"]
        else:
            mon = rng.choice(EN_MONTH_FORMS[m - 1])
            th = {1: "st", 2: "nd", 3: "rd", 21: "st", 22: "nd", 23: "rd"}.get(d, "th")
            forms = [f"{m}/{d}", f"{m:02d}/{d:02d}", f"{mon} {d}", f"{mon} {d}{th}", f"{d} {mon}", f"{m}/{d}/{rng.randint(0, 99):02d}",
                     f"the {d}{th}", f"{mon} {d}", f"{m}-{d}"]
        b.add(rng.choice(forms), "DATE")
    elif name == "PJ":
        if LEX["zh_translit"] and rng.random() < 0.25:
            b.add(rng.choice(LEX["zh_translit"]), "LASTNAME1")
        elif LEX["zh_person"]:
            word = rng.choice(LEX["zh_person"])
            cut = 2 if word[:2] in gen.inv.cn_compound else 1
            b.add(word[:cut], "LASTNAME1")
            b.add(word[cut:], "GIVENNAME1")
        else:
            b.add(gen.cn_surname(), "LASTNAME1")
            b.add(rng.choice(gen.inv.cn_given), "GIVENNAME1")
    elif name == "STREET":
        # Streets are named after anything (Market St, Mill Lane, Pardee Rd): a number, a word and a
        # suffix is a street whatever the word.
        word = rng.choice(gen.inv.en_words if rng.random() < 0.6 else gen.inv.en_streets)
        b.add(f"{rng.randint(1, 9999)} {word} {rng.choice(EN_STREET_TYPES)}", "STREET")
    elif name == "TOWN":
        b.add(_town(rng, gen), "CITY")
    elif name == "WARD":
        b.add(rng.choice(["{L} ward", "{L} Ward", "ward {n}", "{L} unit", "{n} West", "{n} North", "{L} wing",
                          "{L} House"]).replace("{L}", gen.en_last()).replace("{n}", str(rng.randint(1, 12))),
              "BUILDING")
    elif name == "CJ":
        b.add(rng.choice(LEX["zh_place"]) if LEX["zh_place"] else rng.choice(gen.inv.cn_cities), "CITY")
    else:
        return False
    return True


# ---- note styles ---------------------------------------------------------------------------

# Clinical shorthand that stays: dosing intervals, scores, abbreviations, drug names. Real notes
# are dense with them, and a model that never saw them calls "q12h" an e-mail or "MD" a place.
EN_SHORTHAND = ["q12h", "q4h prn", "q6h", "q8h", "qhs", "bid", "tid", "qid", "prn", "po", "iv", "im", "sq",
                "NPO", "npo after midnight", "NYHA II", "NYHA III", "NYHA class IV", "GCS 15", "GCS 14", "ASA III",
                "pain 7/10", "pain 3/10", "A&Ox3", "A&O x4", "VSS", "afebrile", "SOB", "DOE", "CP", "N/V", "HTN",
                "DM2", "CHF", "COPD", "CKD 3", "AKI", "UTI", "DVT", "PE", "CXR", "CT abd", "EKG", "ECG", "ABG", "BMP",
                "CBC", "UA", "abx", "Zosyn", "vanc", "Lasix 40mg iv", "KCl 20 mEq", "Tylenol 650mg", "heparin gtt",
                "O2 2L NC", "RA", "sat 94%", "BP 142/88", "HR 96", "RR 18", "T 38.1", "I&O", "foley", "PICC",
                "DNR/DNI", "full code", "MD aware", "md notified", "RN", "PT/OT", "SNF", "ICU", "ED", "PACU", "OR",
                "s/p lap chole", "r/o MI", "h/o CVA", "c/o", "w/", "w/o", "d/c", "f/u", "hx", "dx", "tx", "sx",
                "Na 131", "K 3.2", "Cr 1.4", "BUN 32", "WBC 12.4", "Hgb 9.1", "trop neg", "INR 2.3", "BNP 850"]
EN_SHORTHAND_LINES = [
    "pt seen by {PT}, {SH}", "pt's {REL} {PG} at bedside, updated re: plan", "spoke w/ {PG} ({REL}) re: d/c plan",
    "{REL} {PG} called {DS}, questions answered", "f/u w/ {PT} {DS}", "per {PG}, pt {SH} since {DS}",
    "transferred from {FAC} {DS} for {SH}", "{SH}, {SH}. {PT} aware", "d/c'd to {FAC} w/ {REL} {PG}",
    "{PL} (RN) gave report to {PG}", "pt lives w/ {REL} {PG} on {street}", "went to {FAC} ER on {DS}",
    "cx'd appt w/ {PT}, rebook {DS}", "{SH}; {SH}; {SH}", "{SH} {SH}, {SH}", "{DS} {SH}, {SH}",
    "pcp {PT} at {FAC}", "{PG} ({REL}) hcp, ph {T}", "{PT} paged @ {time}, new orders rec'd",
    "family ({REL} {PG} + {REL} {PG}) visited", "pt from {city}, works at {ORG}", "amb to {MALL} w/ {PG}",
    "seen at {FAC} clinic {DS} by {PT}", "{PG} states pt fell {DS} at home", "cont {SH}, {SH} per {PT}",
    "lives alone on {STREET} in {TOWN}", "home is {STREET}, {TOWN}. {REL} {PG} drives", "d/c to {TOWN} {DS}",
    "bed 12, {WARD}, {SH}", "transfer from {FAC} to {WARD} {DS}", "rn note {DS}", "will f/u {DS} with {PT}",
    "[{time}] {PG}: can u text {PG} at {T}?", "[{time}] {PG}: im parked on {STREET}", "Staff RN, {ORG}",
    "Charge Nurse, {FAC} ({D} - present)", "Yours sincerely, {P}", "{P}, {STREET}, {TOWN}", "{TOWN} - {P}, {N}, was taken to {FAC}",
    "pt {P} seen today, {SH}", "per {PG} pain 5/10, {SH}", "neighbour {PG} checks on her daily", "spoke w/ {PG} at {FAC}",
]
EN_RELATIONS_SHORT = ["wife", "husband", "dtr", "daughter", "son", "mom", "dad", "sister", "bro", "brother",
                      "niece", "gf", "bf", "friend", "neighbor", "caregiver", "hcp", "poa", "grandson"]
ZH_DRUGS = ["布地奈德福莫特罗", "沙美特罗替卡松", "噻托溴铵", "厄贝沙坦氢氯噻嗪", "缬沙坦氨氯地平", "氨氯地平阿托伐他汀",
            "头孢哌酮舒巴坦", "哌拉西林他唑巴坦", "莫西沙星", "甲泼尼龙", "地塞米松", "泮托拉唑", "雷贝拉唑", "瑞舒伐他汀",
            "达格列净", "西格列汀", "利伐沙班", "氯吡格雷", "替格瑞洛", "单硝酸异山梨酯", "复方甘草酸苷", "多索茶碱",
            "氨溴索", "孟鲁司特", "阿莫西林克拉维酸钾", "万古霉素", "美罗培南", "甘精胰岛素", "门冬胰岛素", "苯磺酸左旋氨氯地平"]
ZH_SHORTHAND = ["NYHA Ⅱ级", "NYHA III级", "GCS 15分", "ASA Ⅱ级", "VAS 3分", "疼痛评分4分", "BP 135/80mmHg", "P 88次/分",
                "SpO2 95%", "T 37.6℃", "CRP 45mg/L", "WBC 11.2×10^9/L", "BNP 1200pg/ml", "ICU", "CCU", "PICC",
                "q8h", "bid", "tid", "qd", "ivgtt", "po", "NS 250ml", "5%GS", "Ⅱ级护理", "一级护理", "低盐低脂饮食",
                "CT", "MRI", "DR", "B超", "心电监护", "吸氧2L/min"]
ZH_RECORD_LINES = [
    "{DS} 08:30 患者神志清，精神可，{ZSH}，{PJ}主任医师查房，嘱继续{DRUG}。", "{PJ}副主任医师查房后指示：{ZSH}。",
    "家属{PJ}（{REL}）陪护，已告知{ZSH}。", "患者家住{CJ}{MALL}附近，{REL}{PJ}开车送来。", "由{FAC}转入，{ZSH}，{DRUG}治疗。",
    "{PJ}护士长协助更换{ZSH}，予{DRUG}。", "患者{PJ}，{N}岁，{DS}在{FAC}就诊，诊断{ZX}。", "既往在{ORG}工作，退休后居住在{CJ}。",
    "{DS}复查{ZSH}，{PJ}主治医师建议{DRUG}。", "患者自诉在{MALL}摔倒，{REL}{PJ}陪同来院。", "医嘱：{DRUG} {ZSH}，{ZSH}。",
    "{ZSH}，{ZSH}，{DRUG}维持。", "请{FAC}{DEPT}会诊，{PJ}医师意见：{ZX}。", "转诊至{FAC}，联系人{PJ}，电话{T}。",
    "据{ORG}消息，{PJ}于{DS}在{CJ}出席活动。", "{PJ}，笔名{PJ2}，{CJ}人，曾任职于{ORG}。", "{PJ}出生于{CJ}，毕业于{ORG}。",
    "{PJ}一家从{CJ}搬到{MALL}旁边的小区。", "记者{PJ}报道：{CJ}{MALL}附近发生交通事故，伤者送往{FAC}。",
    "外籍患者{PJ}由翻译{PJ}陪同就诊，{ZSH}。", "@{PJ} 明天{DS}带{REL}去{FAC}复查哦", "{PJ}：好的，{DS}在{MALL}门口见",
]


def _fill_style(rng, line, lang):
    if lang == "zh":
        line = (line.replace("{ZSH}", rng.choice(ZH_SHORTHAND), 1).replace("{ZSH}", rng.choice(ZH_SHORTHAND), 1)
                .replace("{DRUG}", rng.choice(ZH_DRUGS)).replace("{ZX}", "{X}").replace("{PJ2}", "{PJ}")
                .replace("{REL}", rng.choice(["女儿", "儿子", "丈夫", "妻子", "母亲", "老伴", "外甥", "儿媳"])))
        return line
    while "{SH}" in line:
        line = line.replace("{SH}", rng.choice(EN_SHORTHAND), 1)
    while "{REL}" in line:
        line = line.replace("{REL}", rng.choice(EN_RELATIONS_SHORT), 1)
    return (line.replace("{street}", "{A}").replace("{city}", "{C}")
            .replace("{time}", f"{rng.randint(0, 23):02d}{rng.choice(['00', '15', '30', '45'])}"))


def note_line(rng, lang):
    """A template (generate.py's slot syntax) of a shorthand or record line."""
    return _fill_style(rng, rng.choice(ZH_RECORD_LINES if lang == "zh" else EN_SHORTHAND_LINES), lang)


def case_variant(sample, rng, share):
    """An English sample written all lower case or all upper case, when its length allows."""
    if sample.get("lang") != "en" or rng.random() >= share:
        return sample
    text = sample["text"]
    changed = text.lower() if rng.random() < 0.6 else text.upper()
    if len(changed) != len(text):
        return sample
    return {**sample, "text": changed}
