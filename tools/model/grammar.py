"""Running-text sentences composed from parts, for the training split only.

Fixed templates alone teach the model to recognise a template rather than a name: a name in a
sentence it never saw ("Dr. X recommended ...") was missed even when the same name was found in a
known sentence. Composing subjects, verbs, objects and trailing phrases gives tens of thousands of
contexts, so what a name looks like in its place in the sentence is what the model learns.
The output uses the template slots of generate.py; the evaluation split keeps its own templates.

Hand-written hard negatives teach the sentences they come from; ordinary words drawn from
dictionaries (`load_dictionary_words`: Debian's jieba dictionary for Chinese, wamerican for
English) teach the rule behind them: a word that begins with a surname character, or a
capitalised word at the start of a sentence, is not a name by itself, and whatever verb follows a
full name, the surname stays part of the name.
"""
import re

JIEBA_DICTIONARY = "/usr/lib/python3/dist-packages/jieba/dict.txt"
# Filled by load_dictionary_words(), which generate.py calls when dictionary sentences are asked for.
WORDS = {"zh_surname_initial": [], "zh_common": [], "en_verbs": [], "en_nouns": []}

EN_RELATIONS = ["husband", "wife", "son", "daughter", "mother", "father", "brother", "sister", "partner",
                "neighbour", "neighbor", "friend", "caregiver", "niece", "nephew", "grandson", "granddaughter",
                "aunt", "uncle", "fiance", "roommate", "colleague", "guardian"]
EN_TITLES = ["Dr.", "Dr", "Mr.", "Mrs.", "Ms.", "Miss", "Prof.", "Nurse", "Doctor", "Mr", "Mrs", "Ms"]

# Ways to mention a person; {P} full name, {PG} given name, {PL} surname, {PT} surname with title.
EN_PERSON = [
    "{P}", "{P}", "{P}", "{PG}", "{PT}", "{PT}", "TITLE {PL}", "TITLE {P}",
    "her REL {P}", "his REL {P}", "her REL {PG}", "his REL {PG}", "the patient's REL, {P},",
    "the patient's REL {PG}", "their REL {P}", "my REL {P}", "REL {P}", "{P} (REL)",
    "patient {P}", "Patient {P}", "the patient {P}", "our patient {P}", "{PL}",
]
EN_SUBJECT_VERBS = [
    "was seen in clinic today", "called the office", "called the office on {D}", "denies {X}",
    "reports {X}", "reports {X} since {D}", "presented with {X}", "returned for follow-up",
    "was admitted for {X}", "was admitted on {D}", "is doing well", "declined {X}", "agreed with the plan",
    "arrived at the emergency department", "stopped by this morning", "was discharged home",
    "was discharged on {D}", "signed the consent form", "will bring the old records", "left a message",
    "recommended {X}", "ordered {X}", "performed the {X}", "reviewed the imaging", "examined the patient",
    "was notified of the results", "accompanied the patient", "requested a copy of the report",
    "drove in from {C}", "flew back from {C}", "lives alone", "lives in {C}", "lives at {A}",
    "has had {X} for {N} years", "complains of {X}", "tolerated {X} well", "was started on {X}",
    "was referred to {DEPT}", "will follow up in {N} weeks", "missed the last appointment",
    "is allergic to penicillin", "underwent {X} on {D}", "was transferred to {DEPT}",
    "is the health care proxy", "consented to {X}", "was counseled about {X}", "quit smoking in {N}",
    "works as a nurse", "works at a bakery in {C}", "can be reached at {T}", "prefers e-mail at {E}",
    "phoned at {T}", "confirmed the address {A}", "was born in {C}", "speaks only Spanish",
    "brought her medication list", "feels better today", "was febrile overnight", "walked {N} meters",
    "has no new complaints", "was evaluated by {PT}", "asked to speak with {PT}", "saw {P} last week",
    "met with {P} on {D}", "is followed by {PT} for {X}", "was visited by {P}",
]
EN_OBJECT_LEADS = [
    "Discussed the plan with", "Spoke with", "Spoke by phone with", "Called", "Paged", "Left a message for",
    "Consulted", "Referred to", "Reviewed with", "Case discussed with", "Seen together with",
    "Care handed over to", "Records faxed to", "Report sent to", "Thanks to", "Accompanied by",
    "Signed by", "Dictated by", "Examined by", "Per", "Seen by", "Evaluated by", "Co-signed by",
    "Message from", "Voicemail from", "Letter to", "Results given to", "Updated", "Counseled",
    "Appointment made with", "Transport arranged by", "Wrote a prescription for", "Made an appointment for",
    "Arranged transport for", "Booked a follow-up visit for", "Asked the front desk to call", "Waited for",
    "Printed the discharge papers for", "Ordered the labs for", "Translated for", "Sent a reminder to", "Discharge instructions reviewed with",
    "Medication list confirmed with", "Consent obtained from", "History obtained from",
    "The patient was brought in by", "She was accompanied by", "He was seen with",
    "Please forward the results to", "Will call", "Patient lives with", "Emergency contact is",
    "Next of kin is", "Primary care physician is", "Procedure performed by", "Assisted by",
]
EN_TAILS = ["", "", "", " today", " on {D}", " this morning", " regarding {X}", " about the refill",
            " at {T}", " by phone", " in {C}", " yesterday", " after the procedure", " before discharge",
            " for {X}", " at the bedside", " at {E}", " last night", " on the ward"]
EN_NO_PERSON = [
    "{X} was noted on examination", "{X} improved with treatment", "No evidence of {X}",
    "Started {X} {N} mg twice daily", "Scheduled for {X} on {D}", "{DEPT} recommends {X}",
    "Repeat labs on {D}", "Follow-up imaging in {N} weeks", "Referred to {DEPT} for {X}",
    "Hemoglobin {N} g/L, stable", "Pain score {N}/10", "Returned from {C} on {D}", "Mailing address is {A}",
    "Moved to {A} in {N}", "Lives in {C} with family", "Contact number {T}", "Reports sent to {E}",
]


# Lines of a note that hold no one: lab values with units, headings, single-letter markers. Real
# notes are full of them, and a model that has not seen them takes "TSH 2" or "L" for a name.
EN_LABS = ["TSH", "ALT", "AST", "LDL", "HDL", "HbA1c", "INR", "WBC", "Hb", "Hgb", "PLT", "CRP", "BNP", "eGFR",
           "Na", "K", "Cr", "BUN", "FT4", "PSA", "ESR", "Ferritin", "Glucose", "Troponin", "Lactate", "Mg"]
EN_UNITS = ["mIU/L", "U/L", "IU/L", "mmol/L", "mg/dL", "%", "g/L", "x10^9/L", "IU", "L", "mL", "ng/mL",
            "pmol/L", "umol/L", "mEq/L", "mm/h", "g/dL", "units", "mg", "mcg"]
EN_HEADINGS = ["Progress Note", "Discharge Summary", "Assessment and Plan", "Assessment", "Plan",
               "History of Present Illness", "Review of Systems", "Physical Exam", "Labs", "Medications",
               "Impression", "Findings", "Allergies", "Social History", "Family History", "Vital Signs",
               "Chief Complaint", "Hospital Course", "Follow Up", "Subjective", "Objective", "Results",
               "Referral Letter", "Consult Note", "Operative Note", "Nursing Note", "Addendum"]
EN_MARKERS = ["L", "R", "H", "A", "P", "S", "O", "N/A", "NAD", "WNL", "PRN", "BID", "TID", "QD", "IV", "PO",
              "A/P", "S/P", "F/U", "Dx", "Rx", "Hx", "Sx", "Tx", "c/o", "r/o", "x2", "x3", "+", "-", "."]


def load_dictionary_words(surnames, held_out_given, en_words, held_out_en):
    """Ordinary words for the dictionary-drawn sentences. Chinese: jieba's entries of two to four
    CJK characters seen at least 200 times, no name or place entries, none that would spell a
    surname plus an evaluation-side given name. English: wamerican's lower-case words, past
    forms ("-ed") as verbs and the rest as nouns, none equal to an evaluation-side name."""
    surnames = set(surnames)
    zh_initial, zh_common = [], []
    try:
        with open(JIEBA_DICTIONARY, encoding="utf-8") as handle:
            for line in handle:
                word, freq, pos = line.split()
                if not (2 <= len(word) <= 4 and int(freq) >= 200 and re.fullmatch(r"[\u4e00-\u9fff]+", word)):
                    continue
                if pos.startswith("nr") or pos in ("ns", "nt", "nz"):
                    continue
                if word[0] in surnames:
                    if word[1:] in held_out_given:
                        continue
                    zh_initial.append(word)
                elif int(freq) >= 1000:
                    zh_common.append(word)
    except OSError:
        raise SystemExit("install Debian's jieba dictionary (scripts/install-deps.sh --model-tools)")
    held_out_en = {w.lower() for w in held_out_en}
    words = [w for w in en_words if w not in held_out_en and len(w) >= 4]
    WORDS["zh_surname_initial"] = sorted(zh_initial)
    WORDS["zh_common"] = sorted(zh_common)
    WORDS["en_verbs"] = sorted(w for w in words if w.endswith("ed") and not w.endswith("eed") and len(w) >= 5)
    WORDS["en_nouns"] = sorted(w for w in words if not w.endswith(("ed", "ing", "ly", "s")))


EN_PRONOUNS = ["We", "They", "She", "He", "It", "This", "That", "There", "I", "You", "Everyone", "Nobody"]
EN_PREPOSITIONS = ["for", "with", "to", "about", "after", "before", "at", "on", "into", "from", "by", "over"]
EN_CLAUSE_VERBS = ["asked", "requested", "said", "confirmed", "insisted", "agreed", "noted", "hoped", "wished"]
EN_CLAUSE_ENDS = ["be called first", "be informed", "receive the results", "stay overnight", "come back tomorrow",
                  "be contacted", "sign the form", "decide", "visit on weekends", "not be told yet"]


def _en_object(rng):
    r = rng.random()
    if r < 0.3:
        return rng.choice(["him", "her", "them", "the patient", "the family", "the nurse", "everyone"])
    return rng.choice(["the ", "a ", "his ", "her ", "their ", ""]) + rng.choice(WORDS["en_nouns"])


def en_dictionary_sentence(rng):
    """A person doing something named by an arbitrary verb, or a sentence of ordinary words that
    starts with a capital and holds no one."""
    r = rng.random()
    verb = rng.choice(WORDS["en_verbs"])
    if r < 0.45:
        s = _en_person(rng)
        if rng.random() < 0.25:
            # Two people: the second name ends where the verb begins, as the first does.
            s += rng.choice([" and ", " & ", ", ", " or "]) + _en_person(rng)
        s = s[0].upper() + s[1:] + " " + verb
        if rng.random() < 0.5:
            s += " " + rng.choice(EN_PREPOSITIONS)
        s += " " + _en_object(rng)
    elif r < 0.6:
        s = "The " + rng.choice(EN_RELATIONS + ["family", "nurse", "team", "patient"]) + " " + \
            rng.choice(EN_CLAUSE_VERBS) + " that " + _en_person(rng) + " " + rng.choice(EN_CLAUSE_ENDS)
    elif r < 0.75:
        s = rng.choice(EN_PRONOUNS) + " " + verb + " " + rng.choice(EN_PREPOSITIONS + [""]).strip()
        s = s.rstrip() + " " + (_en_person(rng) if rng.random() < 0.5 else _en_object(rng))
    elif r < 0.87:
        s = rng.choice(WORDS["en_nouns"]).capitalize() + " " + rng.choice(["was", "is", "were", verb]) + " " + \
            verb + " " + rng.choice(EN_PREPOSITIONS) + " " + _en_object(rng)
    else:
        # An article and ordinary words at the start of a sentence: "A woman", "The nurse" are
        # not names, and neither is a lone capital before a noun.
        s = rng.choice(["A", "An", "The", "This", "Another", "One", "Each", "Every"]) + " " + \
            " ".join(rng.choice(WORDS["en_nouns"] + ["woman", "man", "nurse", "patient", "girl", "boy", "child",
                                                     "resident", "visitor", "caller", "neighbour"])
                     for _ in range(rng.randint(1, 2))) + " " + rng.choice(["was", "is", verb]) + " " + \
            rng.choice(EN_PREPOSITIONS + [verb]) + " " + _en_object(rng)
    return s + rng.choice([".", ".", "", ";"])


def zh_dictionary_sentence(rng):
    """Words that begin with a surname character next to names, or ordinary words alone."""
    r = rng.random()
    initial = WORDS["zh_surname_initial"]
    if r < 0.12:
        # A word where a name often stands, after a word that often comes before one.
        s = rng.choice(["患者", "病人", "家属", "患儿", "其", "该患者", "嘱患者", "告知患者", "请", "由"]) + \
            rng.choice(initial) + rng.choice(["", rng.choice(ZH_SUBJECT_VERBS), rng.choice(WORDS["zh_common"])])
    elif r < 0.4:
        s = _zh_person(rng) + rng.choice(["", "", "，"]) + rng.choice(initial) + rng.choice(["", rng.choice(ZH_SUBJECT_VERBS)])
    elif r < 0.55:
        s = rng.choice(initial) + rng.choice(["", "，"]) + rng.choice(ZH_OBJECT_LEADS) + _zh_person(rng) + \
            rng.choice(ZH_OBJECT_TAILS)
    elif r < 0.7:
        s = rng.choice(ZH_OBJECT_LEADS) + _zh_person(rng) + rng.choice(initial) + rng.choice(["", rng.choice(WORDS["zh_common"])])
    else:
        words = [rng.choice(initial if rng.random() < 0.5 else WORDS["zh_common"]) for _ in range(rng.randint(2, 5))]
        s = "".join(w + rng.choice(["", "", "，"]) for w in words).rstrip("，")
    return s + rng.choice(["。", "。", "", "；"])


def _en_clinical_line(rng):
    r = rng.random()
    if r < 0.45:
        n = "{N}" if rng.random() < 0.5 else "{N}." + str(rng.randint(0, 9))
        line = f"{rng.choice(EN_LABS)} {n} {rng.choice(EN_UNITS)}"
        if rng.random() < 0.3:
            line += rng.choice([" (H)", " (L)", " H", " L", ", stable", ", repeat in {N} weeks"])
        return line
    if r < 0.75:
        return rng.choice(EN_HEADINGS) + rng.choice(["", ":", ":", " -"])
    return rng.choice(EN_MARKERS) + rng.choice(["", ":", " {X}", " {N}", " " + rng.choice(EN_MARKERS)])


def _en_person(rng):
    form = rng.choice(EN_PERSON)
    return form.replace("TITLE", rng.choice(EN_TITLES)).replace("REL", rng.choice(EN_RELATIONS))


def en_sentence(rng):
    r = rng.random()
    if r < 0.4:
        subject = _en_person(rng)
        if rng.random() < 0.15:
            subject += " and " + _en_person(rng)
        s = subject[0].upper() + subject[1:] + " " + rng.choice(EN_SUBJECT_VERBS)
    elif r < 0.8:
        s = rng.choice(EN_OBJECT_LEADS) + " " + _en_person(rng).rstrip(",") + rng.choice(EN_TAILS)
    elif r < 0.9:
        s = rng.choice(["On {D}, ", "Yesterday ", "Today ", "At {N}:00 ", "Later ", "Afterwards "]) + \
            _en_person(rng) + " " + rng.choice(EN_SUBJECT_VERBS)
    elif r < 0.95:
        s = rng.choice(EN_NO_PERSON)
    else:
        return _en_clinical_line(rng)
    return s + rng.choice([".", ".", ".", "", ";"])


ZH_RELATIONS = ["丈夫", "妻子", "儿子", "女儿", "母亲", "父亲", "哥哥", "姐姐", "弟弟", "妹妹", "孙子", "孙女", "邻居",
                "朋友", "同事", "侄子", "外甥", "儿媳", "女婿", "家属", "爱人", "老伴"]
ZH_PERSON = ["{P}", "{P}", "{P}", "{PT}", "{PT}", "患者{P}", "病人{P}", "其REL{P}", "患者REL{P}", "REL{P}",
             "{P}（REL）", "{PG}", "家属{P}", "{P}TITLE", "{P}TITLE"]
# Titles written after a name: the title is not part of the name.
ZH_TITLES_AFTER = ["护士长", "主任", "医生", "医师", "护士", "院长", "科长", "老师", "先生", "女士", "教授",
                   "大夫", "组长", "师傅", "阿姨", "同志", "主管", "药师", "技师"]
ZH_SUBJECT_VERBS = [
    "于{D}入院", "今日复诊", "诉{X}", "自述{X}{N}天", "拒绝{X}", "同意手术方案", "已签署知情同意书", "陪同就诊",
    "来电询问检查结果", "于{D}出院", "否认{X}病史", "要求复印病历", "已知晓病情", "今晨{X}加重", "从{C}赶来",
    "现住{A}", "住在{C}", "联系电话{T}", "留下邮箱{E}", "于{D}行{X}", "表示理解", "在{DEPT}住院", "已办理出院手续",
    "术后恢复良好", "昨晚发热", "规律服用{X}", "下午前来探视", "代为签字", "要求转回{C}治疗", "出生于{D}",
    "建议继续{X}治疗", "完成了{X}", "负责本次会诊", "查看患者后建议{X}", "与{P}一同前来",
    # verbs that start with a character that is also a surname
    "于上周从{C}返回", "上周来院复查", "本周三复诊", "下周一复查{X}", "周末在家休息", "叫了救护车", "开车送患者来院",
    "乘救护车转入我院", "主持术前谈话", "参加了术前谈话", "与医生谈话后同意{X}", "协助完成{X}", "协助翻身",
    "长期吸烟", "长期服用{X}", "常规复查{X}", "明日复查", "明确表示拒绝{X}", "高度怀疑{X}", "英文名不详",
    "文化程度初中", "方可出院", "向家属交代病情", "和家属一同前来", "齐全提供既往资料", "关节疼痛{N}年",
    "白天精神尚可", "黄疸较前消退", "金额已结清", "史料不详", "华法林{N}mg每日一次", "余无特殊",
]
ZH_OBJECT_LEADS = ["已与", "今日与", "电话联系", "通知", "嘱", "请", "经", "由", "转告", "交代", "告知", "委托",
                   "随访", "陪同者为", "联系人为", "主管医生为", "责任护士为", "会诊医师为", "病史由"]
ZH_OBJECT_TAILS = ["沟通病情", "定期复查", "会诊", "同意后手术", "接诊", "签字确认", "按时服药", "", "提供",
                   "明日来院", "于{D}复诊", "办理住院", "查房", "{X}"]
ZH_NO_PERSON = ["{D}复查{X}未见异常", "予{X}对症治疗", "拟于{D}行{X}", "请{DEPT}会诊", "患者来自{C}",
                "家住{A}", "联系电话{T}", "报告已发送至{E}", "{X}较前好转", "继续{X}，剂量{N}mg",
                "上周复查{X}", "下周一复诊", "两周后复查", "每周{N}次", "救护车送入急诊", "术前谈话已完成",
                "护士长协助完成{X}", "英文名不详", "家属已知晓病情", "延长{X}疗程", "长期服用{X}", "高血压病史{N}年",
                "白细胞{N}×10^9/L", "处方：{X}", "常规复查", "明显好转", "关节活动受限", "阿司匹林{N}mg口服",
                "华法林{N}mg", "其余正常", "家族史无特殊", "肾结石{N}年", "文化程度：初中", "开车来院",
                "周围血管未见异常", "生长发育正常", "院长查房", "科主任查房后指示{X}", "方案同前", "金黄色葡萄球菌感染",
                "钱包遗失", "向左侧卧位", "石膏固定", "余同前", "谈话记录已签字", "英语交流无障碍", "黄疸{N}天",
                "苍白无力", "蛋白尿（+）", "车祸外伤后{N}小时", "轮椅车推入病房", "孙辈陪同", "常住人口", "明日出院"]


def _zh_person(rng):
    return rng.choice(ZH_PERSON).replace("REL", rng.choice(ZH_RELATIONS)).replace("TITLE", rng.choice(ZH_TITLES_AFTER))


def zh_sentence(rng):
    r = rng.random()
    if r < 0.45:
        subject = _zh_person(rng)
        if rng.random() < 0.15:
            subject += rng.choice(["和", "与", "、"]) + _zh_person(rng)
        s = subject + rng.choice(["", "", "，"]) + rng.choice(ZH_SUBJECT_VERBS)
    elif r < 0.8:
        s = rng.choice(ZH_OBJECT_LEADS) + _zh_person(rng) + rng.choice(ZH_OBJECT_TAILS)
    elif r < 0.9:
        s = rng.choice(["{D}", "今日", "昨日", "次日", "术后", "当晚"]) + rng.choice(["", "，"]) + \
            _zh_person(rng) + rng.choice(ZH_SUBJECT_VERBS)
    else:
        s = rng.choice(ZH_NO_PERSON)
        if rng.random() < 0.3:
            s = rng.choice(ZH_NO_PERSON) + "，" + s
    return s + rng.choice(["。", "。", "", "；"])


def composed(rng, lang, dictionary_share=0.0):
    if dictionary_share and rng.random() < dictionary_share:
        return zh_dictionary_sentence(rng) if lang == "zh" else en_dictionary_sentence(rng)
    return zh_sentence(rng) if lang == "zh" else en_sentence(rng)
