"""Synthetic bilingual clinical notes with character-span labels.

Each sample is {"text": str, "spans": [[start, end, base], ...]} with code-point offsets and base
labels named after the detector's label map (GIVENNAME1, LASTNAME1, STREET, CITY, DATE, TEL, ...).
Templates and people's names of the evaluation split are disjoint from those of the training split.

    python3 tools/model/generate.py --out DIR [--train 200000 --eval 4000] [--synth synth.jsonl]

--synth mixes in documents of the C++ synthetic corpus (larkspan-synth output): clinical filler
with doses, lab values and codes that the templates here lack.
"""

import argparse
import json
import os
import random
import re

import freetext
import grammar
import realism
from inventory import EN_MONTHS, EN_MONTHS_SHORT, build_inventories

BASES = ["GIVENNAME1", "GIVENNAME2", "LASTNAME1", "STREET", "BUILDING", "CITY", "STATE", "POSTCODE",
         "DATE", "TEL", "EMAIL", "IDCARD", "SOCIALNUMBER", "PASSPORT"]
LABELS = ["O"] + [f"{p}-{b}" for b in BASES for p in ("B", "I")]

# Same break characters as the detector's segment splitter.
SEGMENT_BREAK = re.compile(r"[\r\n,，;；、|]+")

# Templates: placeholders {P} full name, {PG} given name only, {PT} surname with a title,
# {D} date, {A} full address, {C} city or district, {T} telephone, {E} e-mail, {ID} identity
# number, {PP} passport, {SSN} social security number, {X} clinical term, {DEPT} department,
# {N} a number. A leading "!" marks a template with a label cue (the rest are running text).
ZH_TEMPLATES = [
    "!姓名：{P}", "!患者姓名：{P}，性别：男，年龄：{N}岁", "!姓名:{P} 性别:女 出生日期:{D}", "!联系人：{P} 电话：{T}",
    "!联系电话：{T}", "!手机号码：{T}", "!家庭住址：{A}", "!现住址：{A}", "!户籍地址：{A}", "!身份证号：{ID}",
    "!身份证号码：{ID}", "!护照号码：{PP}", "!电子邮箱：{E}", "!邮箱：{E}", "!入院日期：{D}", "!出院日期：{D}",
    "!出生日期：{D}", "!就诊日期：{D}", "!主治医师：{P}", "!记录者：{P}", "!紧急联系人：{P}（{N}岁），电话{T}",
    "!籍贯：{C}", "!签名：{P} 日期：{D}",
    "患者{P}于{D}因{X}入院。", "{P}，男，{N}岁，因“{X}”于{D}就诊于我院{DEPT}。", "患者{P}于昨日入院，诉{X}。",
    "{P}今日复诊，{X}较前好转。", "家属{P}陪同就诊，{X}明显好转。", "患者自述住在{A}，近来{X}。",
    "{D}行{X}检查，结果提示正常。", "由{PT}接诊，予{X}治疗。", "{PT}查房后建议继续{X}治疗。",
    "患者{P}的儿子{P}表示同意手术。", "请于{D}前往{DEPT}复查，如有不适联系{T}。", "{P}（{N}岁）自{C}转入我院。",
    "随访电话{T}，患者{P}接听。", "患者来自{C}，{D}开始出现{X}。", "{P}先生于{D}在外院诊断为{X}。",
    "{P}女士诉{X}三天，既往体健。", "患者妻子{P}代诉病史。", "已与患者{P}电话沟通（{T}），告知复查时间。",
    "现居{A}，否认{X}病史。", "于{D}在{DEPT}行手术，术者{P}。", "报告发送至{E}，{P}已确认。",
    "{P}医生建议{D}复查{X}。", "患者{P}身份证{ID}，已核对。", "{PT}于{D}签署知情同意书。",
    "转诊单：{P}，{N}岁，住{A}。", "今晨{P}体温37.8℃，予{X}对症处理。", "{P}护士长协助完成{X}。",
    "由{P}和{P}共同完成会诊。", "{D}入院，{D}出院。", "患者{P}，{D}生，{C}人。",
    "近一周{X}，于{D}来诊，家住{C}{A}。", "血压130/85mmHg，心率{N}次/分，{X}。", "予{X}，剂量{N}mg每日一次。",
    "患者{X}病史{N}年，规律服用{X}。", "{X}控制可，继续当前方案。", "复查{X}未见明显异常。",
    "门诊以“{X}”收入{DEPT}。", "入院后完善{X}、{X}等检查。", "{PT}电话{T}，邮箱{E}。",
    "{P}的主管医生是{P}。", "寄往{A}，收件人{P}，电话{T}。", "今日与{P}沟通病情，其表示理解。",
    "{P}因{X}于{D}转至{DEPT}。", "住院号8876，床号{N}，{X}。", "嘱患者低盐饮食，{X}。",
    "{P}诉夜间{X}加重。", "患者于{D}晚间突发{X}，急送我院。", "患者{PG}，{N}岁，自诉{X}。",
    "{PT}：患者一般情况可，{X}。", "出院后至{C}休养，联系人{P}。", "家住{A}，邻居{P}发现其晕倒。",
]
EN_TEMPLATES = [
    "!Patient Name: {P}", "!Name: {P}", "!Patient: {P}, Age: {N}", "!DOB: {D}", "!Date of Birth: {D}",
    "!Phone: {T}", "!Tel: {T}", "!Contact number: {T}", "!Email: {E}", "!E-mail: {E}", "!Address: {A}",
    "!Home address: {A}", "!Admission date: {D}", "!Discharge date: {D}", "!Attending physician: {P}",
    "!Emergency contact: {P} ({T})", "!SSN: {SSN}", "!Passport No.: {PP}", "!ID number: {ID}",
    "!Next of kin: {P}, phone {T}", "!Signed: {P} Date: {D}", "!Referring provider: {PT}",
    "{P} was seen today for {X}.", "Seen today with her husband {P}.", "{P} is a {N}-year-old man with {X}.",
    "{PT} reviewed the case on {D}.", "The patient, {P}, was admitted on {D} with {X}.",
    "{P} presented to {DEPT} on {D} complaining of {X}.", "Discussed the plan with {P} and her son {PG}.",
    "She lives at {A} with her daughter.", "He moved to {C} last year and started {X}.",
    "Follow-up with {PT} on {D}.", "{PG} reports worsening {X} since {D}.", "Called {P} at {T} to reschedule.",
    "Results were emailed to {E}.", "{P} and {P} were present during the visit.",
    "Mr. {PL} denies chest pain.", "Mrs. {PL} was started on {X}.", "Ms. {PL} tolerated the procedure well.",
    "Dr. {PL} recommended {X} and follow-up in {N} weeks.", "Per {P}, symptoms began on {D}.",
    "{P}, {N} years old, from {C}, admitted for {X}.", "Mailing address is {A}.", "Lab results from {D} are normal.",
    "Spoke with the patient's wife, {P}, by phone.", "Transferred from {C} on {D}.",
    "{P} underwent {X} on {D} without complications.", "Blood pressure 132/84, pulse {N}, {X}.",
    "Continue {X} {N} mg daily.", "History of {X} for {N} years.", "No known drug allergies.",
    "Plan: repeat {X} in {N} weeks.", "The patient was counseled on {X}.", "Consent signed by {P} on {D}.",
    "Ambulance picked up {P} at {A}.", "{PG} was accompanied by {P}.", "{P} can be reached at {T} or {E}.",
    "Please contact {PT} at {T}.", "{P} was born on {D} in {C}.", "Visited on {D}, patient {P} stable.",
    "{PT} saw {P} in clinic today.", "Patient {P} reports {X}.", "Hello {PG}, your appointment is on {D}.",
    "{P} lives in {C} and works as a teacher.", "Returned to {C} after discharge on {D}.",
    "{X} improved after treatment.", "Impression: {X}.", "Temperature 38.2 C, HR {N}, RR 18.",
    "Her mother {P} has a history of {X}.", "I discussed the findings with {PG} today.",
]
# Written for the evaluation split only, so that every kind of entity is measured in both languages
# on sentences the model never saw.
ZH_EVAL_ONLY = [
    "患者{P}现住{A}，今日来院复查。", "家属称{P}于上周从{C}返回。", "{P}的快递寄到{A}。", "联系人{P}的邮箱为{E}。",
    "{P}每周三陪同母亲来院透析。", "术前谈话由{P}主持，{P}签字。", "邻居{P}拨打{T}叫了救护车。",
]
EN_EVAL_ONLY = [
    "{P} stopped by the clinic and left a note for {PG}.", "Her brother {P} drove her from {C}.",
    "Records were mailed to {A} last week.", "{P} asked that reports be sent to {E}.",
    "They recently moved to {A}.", "Pharmacy called {P} about the refill.", "My neighbour {P} found him on the floor.",
    "Address on file: {A}", "{P} from {C} called about her mother.",
]
# A second, later evaluation set (`--fresh`): sentences written after the training data gained
# its hard negatives, with ordinary words that begin with a surname character (明天, 夏天, 毛发,
# 高烧, 万一 ...) next to names. Neither side trains on them; they measure whether what training
# learned carries beyond the sentences whose errors prompted it.
ZH_FRESH = [
    "{P}明天上午来院复查{X}。", "{P}夏天曾在{C}住院，现住{A}。", "患者{P}常年居住在{A}，近来{X}。",
    "{P}的女儿{P}从{C}赶来，带来既往病历。", "复查时{P}诉毛发脱落，{P}建议观察。", "{P}与{P}一起把患者从{A}送到急诊。",
    "昨晚{P}发现患者高烧不退，立即联系{P}。", "{P}因严重{X}由{P}护送入院。", "请{P}将检查结果寄往{A}。",
    "{P}退休前在{C}做会计，平时爱喝牛奶。", "包扎伤口后{P}向{P}交代注意事项。", "{P}说患者万一夜间{X}请拨打{T}。",
]
EN_FRESH = [
    "{P} interpreted for the family during rounds.", "We reached {PG} by phone on {D}.",
    "Thank you for referring {P}, a pleasant retired teacher from {C}.",
    "Collateral history was provided by {P}, who lives at {A}.", "{PG} brought in a bag of pill bottles.",
    "I reviewed the chart with {P} and {P}.", "The family asked that {PG} be called first.",
    "Copies were sent to {P} at {E}.", "{P}, her granddaughter, stays with her most nights.",
    "The ride home is with {PG}.", "He moved in with {P} after the fall.", "Seen in the hallway with {PG} and her daughter.",
]
ZH_MIX_TEMPLATES = [
    "患者{P}（{PEN}）于{D}入院。", "!英文名：{PEN}", "Patient {PEN}，中文名{P}，电话{T}。", "患者{P}于昨日入院。Patient Name: {PEN}, phone {T}",
    "{P}的邮箱是{E}。", "主治医师{PEN}，护士{P}。", "地址：{A} / Address: {AEN}",
]


def _split_templates(templates, rng, eval_share=0.22):
    order = list(range(len(templates)))
    rng.shuffle(order)
    cut = max(1, int(len(order) * eval_share))
    ev = {i for i in order[:cut]}
    return ([t for i, t in enumerate(templates) if i not in ev], [t for i, t in enumerate(templates) if i in ev])


def filler(rng, inv, lang):
    """A sentence without entities: random ordinary words, so that unknown words are not names."""
    if lang == "zh":
        joins = ["，", "，伴", "及", "、", "，予", "，考虑", "，复查"]
        parts = [rng.choice(inv.cn_clinical) for _ in range(rng.randint(2, 5))]
        out = parts[0]
        for part in parts[1:]:
            out += rng.choice(joins) + part
        return out + rng.choice(["。", "", "；"])
    words = [rng.choice(inv.en_words) for _ in range(rng.randint(3, 14))]
    if rng.random() < 0.3:
        words.insert(rng.randrange(len(words)), rng.choice(inv.en_clinical))
    if rng.random() < 0.8:
        words[0] = words[0].capitalize()
    return " ".join(words) + rng.choice([".", ".", "", ";", ":"])


class Builder:
    """Accumulates text pieces and their labels."""

    def __init__(self):
        self.parts = []
        self.spans = []
        self.length = 0

    def add(self, text, base=None):
        if base is not None and text:
            self.spans.append([self.length, self.length + len(text), base])
        self.parts.append(text)
        self.length += len(text)

    def text(self):
        return "".join(self.parts)


class Generator:
    def __init__(self, inv, rng, lexicon_share=0.0):
        self.inv = inv
        self.rng = rng
        # Share of Chinese full names drawn from the jieba lexicon (training only).
        self.lexicon_share = lexicon_share

    # ---- people -------------------------------------------------------------------------
    def cn_surname(self):
        r = self.rng.random()
        if r < 0.7:
            return self.rng.choice(self.inv.cn_frequent)
        if r < 0.97:
            return self.rng.choice(self.inv.cn_surnames)
        return self.rng.choice(self.inv.cn_compound)

    def zh_person(self, b):
        if self.lexicon_share and self.rng.random() < self.lexicon_share:
            realism.slot(self, b, "PJ", "zh")
            return
        b.add(self.cn_surname(), "LASTNAME1")
        b.add(self.rng.choice(self.inv.cn_given), "GIVENNAME1")

    def zh_person_given(self, b):
        b.add(self.rng.choice(self.inv.cn_given), "GIVENNAME1")

    def zh_person_title(self, b):
        r = self.rng.random()
        if r < 0.5:
            self.zh_person(b)
        elif r < 0.8:
            b.add(self.cn_surname(), "LASTNAME1")
        else:
            b.add(self.rng.choice(["老", "小"]))
            b.add(self.rng.choice(self.inv.cn_frequent), "LASTNAME1")
            return
        b.add(self.rng.choice(["医生", "主任", "护士", "教授", "医师", "女士", "先生", "老师", "主任医师"]))

    def en_first(self):
        if self.inv.en_pseudo and self.rng.random() < 0.35:
            return self.rng.choice(self.inv.en_pseudo)
        return self.rng.choice(self.inv.en_first)

    def en_last(self):
        if self.inv.en_pseudo and self.rng.random() < 0.35:
            return self.rng.choice(self.inv.en_pseudo)
        if self.inv.en_word_names and self.rng.random() < 0.15:
            return self.rng.choice(self.inv.en_word_names)
        if self.rng.random() < 0.55:
            return self.rng.choice(self.inv.en_last_common)
        return self.rng.choice(self.inv.en_last)

    def _case(self, word, upper):
        return word.upper() if upper else word

    def en_person(self, b):
        upper = self.rng.random() < 0.06
        r = self.rng.random()
        if r < 0.62:
            b.add(self._case(self.en_first(), upper), "GIVENNAME1")
            b.add(" ")
            b.add(self._case(self.en_last(), upper), "LASTNAME1")
        elif r < 0.74:
            b.add(self._case(self.en_first(), upper), "GIVENNAME1")
            b.add(" ")
            b.add(self._case(self.rng.choice("ABCDEFGHJKLMNPRSTW") + ".", upper), "GIVENNAME2")
            b.add(" ")
            b.add(self._case(self.en_last(), upper), "LASTNAME1")
        elif r < 0.82:
            b.add(self._case(self.en_last(), upper), "LASTNAME1")
            b.add(" ")
            b.add(self._case(self.en_first(), upper), "GIVENNAME1")
        elif r < 0.88:
            b.add(self._case(self.en_first(), upper), "GIVENNAME1")
            b.add(" ")
            b.add(self._case(self.en_first(), upper), "GIVENNAME2")
            b.add(" ")
            b.add(self._case(self.en_last(), upper), "LASTNAME1")
        elif r < 0.94:
            b.add(self._case(self.en_first(), upper), "GIVENNAME1")
            b.add(" ")
            b.add(self._case(self.en_last() + "-" + self.en_last(), upper), "LASTNAME1")
        else:
            # Chinese names written in pinyin order surname given.
            b.add(self.rng.choice(["Zhang", "Wang", "Li", "Liu", "Chen", "Yang", "Huang", "Zhao", "Wu", "Zhou",
                                   "Xu", "Sun", "Ma", "Zhu", "Hu", "Guo", "He", "Lin", "Luo", "Gao"]), "LASTNAME1")
            b.add(" ")
            b.add(self.rng.choice(["Wei", "Fang", "Min", "Jing", "Lei", "Jun", "Yang", "Yong", "Jie", "Tao",
                                   "Ming", "Chao", "Xiuying", "Xia", "Ping", "Gang", "Guiying", "Hua",
                                   "Jianguo", "Xiaoming", "Haoran", "Zihan", "Yuxuan", "Jiahui"]), "GIVENNAME1")

    def en_person_last_only(self, b):
        b.add(self.en_last(), "LASTNAME1")

    def en_person_title(self, b):
        b.add(self.rng.choice(["Dr. ", "Dr ", "Doctor ", "Nurse ", "Prof. ", "Mr. ", "Ms. "]))
        if self.rng.random() < 0.5:
            self.en_person(b)
        else:
            self.en_person_last_only(b)

    # ---- dates --------------------------------------------------------------------------
    def _ymd(self):
        y = self.rng.randint(1935, 2026)
        m = self.rng.randint(1, 12)
        d = self.rng.randint(1, 28)
        return y, m, d

    def zh_date(self, b):
        y, m, d = self._ymd()
        forms = [f"{y}年{m}月{d}日", f"{y}-{m:02d}-{d:02d}", f"{y}/{m:02d}/{d:02d}", f"{y}.{m}.{d}",
                 f"{y}年{m:02d}月{d:02d}日", f"{m}月{d}日", f"{y}年{m}月", f"{y}{m:02d}{d:02d}"]
        b.add(self.rng.choice(forms), "DATE")

    def en_date(self, b):
        y, m, d = self._ymd()
        mon, mons = self.rng.choice(list(zip(EN_MONTHS, EN_MONTHS_SHORT)))
        forms = [f"{m:02d}/{d:02d}/{y}", f"{m}/{d}/{y}", f"{y}-{m:02d}-{d:02d}", f"{mon} {d}, {y}",
                 f"{d} {mon} {y}", f"{mons} {d}, {y}", f"{d}-{mons}-{y}", f"{d}.{m}.{y}", f"{mon} {y}",
                 f"{d:02d}/{m:02d}/{y}", f"{m}/{d}/{y % 100:02d}"]
        b.add(self.rng.choice(forms), "DATE")

    # ---- contact data -------------------------------------------------------------------
    def tel(self, b, lang):
        r = self.rng.random()
        digits = lambda n: "".join(self.rng.choice("0123456789") for _ in range(n))
        if lang == "zh" or r < 0.35:
            mobile = "1" + self.rng.choice("3456789") + digits(9)
            forms = [mobile, f"{mobile[:3]}-{mobile[3:7]}-{mobile[7:]}", f"{mobile[:3]} {mobile[3:7]} {mobile[7:]}",
                     f"+86 {mobile}", f"+86-{mobile}", f"0{self.rng.randint(10, 999)}-{digits(8)}",
                     f"({self.rng.choice(['010', '021', '020', '0755', '028'])}){digits(8)}"]
        else:
            a, p, n = digits(3), digits(3), digits(4)
            a = str(self.rng.randint(2, 9)) + a[1:]
            forms = [f"({a}) {p}-{n}", f"{a}-{p}-{n}", f"{a}.{p}.{n}", f"+1 {a} {p} {n}", f"+1-{a}-{p}-{n}",
                     f"+44 20 {digits(4)} {digits(4)}", f"07{digits(3)} {digits(6)}"]
        b.add(self.rng.choice(forms), "TEL")

    def email(self, b):
        first = self.rng.choice(self.inv.en_first).lower()
        last = self.rng.choice(self.inv.en_last_common).lower()
        pinyin = self.rng.choice(["zhangwei", "wangfang", "li.na", "liuyang", "chenjie", "yangli", "zhaolei",
                                  "huang_min", "xu.jing", "sunhao", "zhoutao", "wu123"])
        local = self.rng.choice([f"{first}.{last}", f"{first}{last}", f"{first[0]}{last}", f"{first}_{last}{self.rng.randint(1, 99)}",
                                 pinyin, f"{pinyin}{self.rng.randint(1970, 2010)}", f"{self.rng.randint(10000, 999999999)}"])
        b.add(f"{local}@{self.rng.choice(self.inv.email_domains)}", "EMAIL")

    def idcard(self, b):
        region = self.rng.choice(["110101", "310104", "440305", "510107", "420106", "330106", "320102", "370102"])
        y, m, d = self._ymd()
        body = f"{region}{y}{m:02d}{d:02d}{self.rng.randint(0, 999):03d}"
        weights = [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2]
        total = sum(int(c) * w for c, w in zip(body, weights))
        b.add(body + "10X98765432"[total % 11], "IDCARD")

    def passport(self, b):
        letter = self.rng.choice(["E", "G", "P", "K", "D", "S"])
        b.add(letter + "".join(self.rng.choice("0123456789") for _ in range(8)), "PASSPORT")

    def ssn(self, b):
        b.add(f"{self.rng.randint(100, 899)}-{self.rng.randint(10, 99)}-{self.rng.randint(1000, 9999)}", "SOCIALNUMBER")

    # ---- places -------------------------------------------------------------------------
    def zh_address(self, b):
        r = self.rng.random()
        if r < 0.5:
            b.add(self.rng.choice(self.inv.cn_provinces), "STATE")
        city = self.rng.choice(self.inv.cn_cities)
        if not (r < 0.5 and b.parts[-1].endswith("市")):
            b.add(city, "CITY")
        if self.rng.random() < 0.8:
            b.add(self.rng.choice(self.inv.cn_districts), "CITY")
        stems = self.inv.cn_random_stems
        road_stem = self.rng.choice(stems) if stems and self.rng.random() < 0.5 else self.rng.choice(self.inv.cn_roads)
        road = road_stem + self.rng.choice(self.inv.road_suffixes)
        if self.rng.random() < 0.9:
            b.add(road + f"{self.rng.randint(1, 999)}号", "STREET")
        if self.rng.random() < 0.6:
            comm_stem = (self.rng.choice(stems) if stems and self.rng.random() < 0.5
                         else self.rng.choice(self.inv.cn_communities))
            comm = comm_stem + self.rng.choice(self.inv.community_suffixes)
            tail = self.rng.choice(["", f"{self.rng.randint(1, 30)}栋", f"{self.rng.randint(1, 30)}号楼",
                                    f"{self.rng.randint(1, 30)}栋{self.rng.randint(1, 6)}单元{self.rng.randint(101, 2808)}室",
                                    f"{self.rng.randint(1, 20)}号楼{self.rng.randint(101, 2808)}"])
            b.add(comm + tail, "BUILDING")

    def zh_city(self, b):
        r = self.rng.random()
        if r < 0.45:
            b.add(self.rng.choice(self.inv.cn_cities), "CITY")
        elif r < 0.7:
            b.add(self.rng.choice(self.inv.cn_provinces), "STATE")
            b.add(self.rng.choice(self.inv.cn_cities), "CITY")
        elif r < 0.85:
            b.add(self.rng.choice(self.inv.cn_cities)[:-1], "CITY")
        else:
            b.add(self.rng.choice(self.inv.cn_districts), "CITY")

    def en_address(self, b):
        street = f"{self.rng.randint(1, 9999)} {self.rng.choice(self.inv.en_streets)} {self.rng.choice(self.inv.street_suffixes)}"
        b.add(street, "STREET")
        if self.rng.random() < 0.25:
            b.add(" ")
            b.add(self.rng.choice([f"Apt {self.rng.randint(1, 40)}{self.rng.choice('ABCD')}",
                                   f"Suite {self.rng.randint(100, 999)}", f"Unit {self.rng.randint(1, 99)}"]), "BUILDING")
        if self.rng.random() < 0.85:
            b.add(", ")
            b.add(self.rng.choice(self.inv.en_cities), "CITY")
            b.add(", " if self.rng.random() < 0.7 else " ")
            if self.rng.random() < 0.6:
                b.add(self.rng.choice(self.inv.state_codes), "STATE")
            else:
                b.add(self.rng.choice(self.inv.en_states), "STATE")
            if self.rng.random() < 0.7:
                b.add(" ")
                b.add(f"{self.rng.randint(1000, 99999):05d}", "POSTCODE")

    def en_city(self, b):
        b.add(self.rng.choice(self.inv.en_cities), "CITY")
        if self.rng.random() < 0.3:
            b.add(", ")
            b.add(self.rng.choice(self.inv.state_codes + self.inv.en_states), "STATE")

    # ---- rendering ----------------------------------------------------------------------
    def render(self, template, lang):
        b = Builder()
        pos = 0
        for match in re.finditer(r"\{([A-Z]+)\}", template):
            b.add(template[pos:match.start()])
            self.slot(b, match.group(1), lang)
            pos = match.end()
        b.add(template[pos:])
        return b

    def slot(self, b, name, lang):
        zh = lang == "zh"
        if name == "P":
            (self.zh_person if zh else self.en_person)(b)
        elif name == "PEN":
            self.en_person(b)
        elif name == "PG":
            if zh:
                self.zh_person_given(b)
            else:
                b.add(self.en_first(), "GIVENNAME1")
        elif name == "PL":
            self.en_person_last_only(b)
        elif name == "PT":
            (self.zh_person_title if zh else self.en_person_title)(b)
        elif name == "D":
            (self.zh_date if zh else self.en_date)(b)
        elif name == "A":
            (self.zh_address if zh else self.en_address)(b)
        elif name == "AEN":
            self.en_address(b)
        elif name == "C":
            (self.zh_city if zh else self.en_city)(b)
        elif name == "T":
            self.tel(b, lang)
        elif name == "E":
            self.email(b)
        elif name == "ID":
            self.idcard(b)
        elif name == "PP":
            self.passport(b)
        elif name == "SSN":
            self.ssn(b)
        elif name == "X":
            if not zh and self.rng.random() < 0.3:
                b.add(" ".join(self.rng.choice(self.inv.en_words) for _ in range(self.rng.randint(1, 3))))
                return
            b.add(self.rng.choice(self.inv.cn_clinical) if zh else self.rng.choice(
                self.inv.en_clinical + ["chest pain", "shortness of breath", "fever", "cough", "abdominal pain",
                                        "type 2 diabetes", "hypertension", "atrial fibrillation", "a fall",
                                        "knee replacement", "colonoscopy", "CT scan", "headache", "fatigue"]))
        elif name == "DEPT":
            b.add(self.rng.choice(self.inv.cn_departments if zh else self.inv.en_departments))
        elif name == "N":
            b.add(str(self.rng.randint(1, 95)))
        elif not realism.slot(self, b, name, lang):
            raise KeyError(name)


def _shift(spans, offset, limit_start, limit_end):
    """Spans moved into a segment; a span cut by the segment's edge keeps its inside part."""
    out = []
    for s, e, base in spans:
        s, e = max(s, limit_start), min(e, limit_end)
        if s < e:
            out.append([s - offset, e - offset, base])
    return out


def segment_samples(text, spans, lang, cue):
    """What the detector ensemble actually sends: the pieces between segment breaks, trimmed."""
    out = []
    pos = 0
    for m in list(SEGMENT_BREAK.finditer(text)) + [None]:
        end = m.start() if m else len(text)
        seg = text[pos:end]
        stripped = seg.strip()
        if stripped:
            s0 = pos + len(seg) - len(seg.lstrip())
            out.append({"text": stripped, "spans": _shift(spans, s0, s0, s0 + len(stripped)), "lang": lang, "cue": cue})
        pos = m.end() if m else len(text)
    return out


# Base labels that together make one value of the detector's types: a pseudonym replaces the
# whole name or address, not its parts.
MASK_GROUPS = {"GIVENNAME1": "PERSON", "GIVENNAME2": "PERSON", "LASTNAME1": "PERSON", "STREET": "ADDRESS",
               "BUILDING": "ADDRESS", "CITY": "ADDRESS", "STATE": "ADDRESS", "POSTCODE": "ADDRESS"}


def masked_sample(sample, rng):
    """The sample as the residual scan sees a de-identified text: most values replaced by a run
    of spaces as long as a pseudonym, the words around them unlabelled; the values left in place
    keep their labels (a residual name next to masked ones must still be found)."""
    text = sample["text"]
    spans = sorted(sample["spans"])
    values = []  # [start, end, [spans], group]
    for span in spans:
        group = MASK_GROUPS.get(span[2].split("-")[-1], span[2])
        if values and values[-1][3] == group and span[0] - values[-1][1] <= 3 and \
                re.fullmatch(r"[\s,.\-]*", text[values[-1][1]:span[0]]):
            values[-1][1] = span[1]
            values[-1][2].append(span)
        else:
            values.append([span[0], span[1], [span], group])
    out, kept, pos, shift = [], [], 0, 0
    for start, end, parts, _ in values:
        out.append(text[pos:start])
        if rng.random() < 0.8:
            blank = " " * rng.randint(12, 26)
            out.append(blank)
            shift += len(blank) - (end - start)
        else:
            out.append(text[start:end])
            kept.extend([a + shift, b + shift, label] for a, b, label in parts)
        pos = end
    out.append(text[pos:])
    return {**sample, "text": "".join(out), "spans": kept}


def make_samples(inv, templates, count, rng, compose_share=0.0, dictionary_share=0.0, style_share=0.0,
                 lexicon_share=0.0):
    gen = Generator(inv, rng, lexicon_share)
    out = []
    zh_t, en_t, mix_t = templates
    while len(out) < count:
        r = rng.random()
        lang, pool = ("zh", zh_t) if r < 0.47 else (("en", en_t) if r < 0.92 else ("zh", mix_t))
        # A note of one to five sentences; labelled lines are joined by line breaks.
        pieces = []
        for _ in range(rng.choice([1, 1, 2, 2, 3, 4, 5])):
            if rng.random() < 0.3:
                b = Builder()
                b.add(filler(rng, inv, lang))
                pieces.append((b, False))
                continue
            t = rng.choice(pool)
            if style_share and pool is not mix_t and rng.random() < style_share:
                t = realism.note_line(rng, lang)
            elif compose_share and pool is not mix_t and rng.random() < compose_share:
                t = grammar.composed(rng, lang, dictionary_share)
            cue = t.startswith("!")
            pieces.append((gen.render(t.lstrip("!"), lang), cue))
        note = Builder()
        for i, (b, cue) in enumerate(pieces):
            if i:
                note.add(rng.choice(["\n", " ", "", "\n"]) if lang == "zh" else rng.choice(["\n", " ", "  ", "\n"]))
            base = note.length
            for s, e, lab in b.spans:
                note.spans.append([base + s, base + e, lab])
            note.parts.append(b.text())
            note.length += len(b.text())
        text = note.text()
        if rng.random() < 0.5:
            out.extend(segment_samples(text, note.spans, lang, any(c for _, c in pieces)))
        else:
            out.append({"text": text, "spans": note.spans, "lang": lang, "cue": any(c for _, c in pieces)})
    return out[:count]


# Entity types of the C++ synthetic corpus (tools/synthetic) that the model learns, by base label.
# Person names are split into surname and given name below; the other types are the rules' to find
# and stay unlabelled here.
SYNTH_BASES = {"DATE": "DATE", "PHONE": "TEL", "EMAIL": "EMAIL", "PASSPORT": "PASSPORT", "ADDRESS": "STREET"}
CN_COMPOUND = {"欧阳", "司马", "上官", "诸葛", "东方", "慕容", "令狐", "皇甫", "尉迟", "公孙", "第五", "司徒", "夏侯", "钟离", "万俟",
               "申屠", "闻人", "公羊"}


def person_spans(text, start, end):
    """Surname and given-name spans of one name: Chinese surname first; English "Last, First M"
    or "First [Middle] Last"."""
    name = text[start:end]
    if name and "\u4e00" <= name[0] <= "\u9fff":
        cut = 2 if name[:2] in CN_COMPOUND else 1
        return [[start, start + cut, "LASTNAME1"], [start + cut, end, "GIVENNAME1"]][: 2 if len(name) > cut else 1]
    words = [(m.start() + start, m.end() + start) for m in re.finditer(r"[^\s,]+", name)]
    if not words:
        return []
    if "," in name:
        first, rest = words[0], words[1:]
        return [[*first, "LASTNAME1"]] + [[a, b, "GIVENNAME1" if i == 0 else "GIVENNAME2"] for i, (a, b) in enumerate(rest)]
    if len(words) == 1:
        return [[*words[0], "LASTNAME1"]]
    return ([[*words[0], "GIVENNAME1"]] + [[a, b, "GIVENNAME2"] for a, b in words[1:-1]] + [[*words[-1], "LASTNAME1"]])


def synth_samples(path, inv_ev, count, rng):
    """Training samples from the C++ synthetic corpus (JSONL of larkspan-synth): realistic clinical
    filler with doses, lab values and codes around labelled and unlabelled identifiers. Documents
    that name anyone from the evaluation split's inventories are left out."""
    held_out = set(inv_ev.en_first) | set(inv_ev.en_last) | set(inv_ev.cn_given)
    out = []
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            doc = json.loads(line)
            text = doc["text"]
            spans = []
            leaks = False
            for item in doc["spans"]:
                a, b, kind = item["start"], item["end"], item["entity_type"]
                if kind in ("PERSON", "PROVIDER"):
                    parts = person_spans(text, a, b)
                    leaks = leaks or any(text[x:y] in held_out for x, y, _ in parts)
                    spans.extend(parts)
                elif kind == "GOVERNMENT_ID":
                    spans.append([a, b, "SOCIALNUMBER" if re.fullmatch(r"\d{3}-\d{2}-\d{4}", text[a:b]) else "IDCARD"])
                elif kind == "ADDRESS" and text[a:b].isdigit():
                    spans.append([a, b, "POSTCODE"])
                elif kind in SYNTH_BASES:
                    spans.append([a, b, SYNTH_BASES[kind]])
            if leaks:
                continue
            lang = "zh" if doc.get("language") == "zh" else "en"
            out.extend(segment_samples(text, spans, lang, any(item["labelled"] for item in doc["spans"])))
            if len(out) >= count:
                break
    rng.shuffle(out)
    return out[:count]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--train", type=int, default=200000)
    ap.add_argument("--eval", type=int, default=4000)
    ap.add_argument("--seed", type=int, default=20260801)
    ap.add_argument("--synth", help="JSONL from larkspan-synth to mix into the training split")
    ap.add_argument("--synth-share", type=float, default=0.25, help="share of training samples taken from --synth")
    ap.add_argument("--dev", type=int, default=0,
                    help="also write dev.jsonl: unseen samples from the training side, for calibrate.py")
    ap.add_argument("--fresh", type=int, default=0,
                    help="also write fresh.jsonl: the later evaluation sentences (ZH_FRESH, EN_FRESH)")
    ap.add_argument("--compose-share", type=float, default=0.0,
                    help="share of running-text training sentences composed from parts (grammar.py)")
    ap.add_argument("--dictionary-share", type=float, default=0.0,
                    help="share of composed sentences built around dictionary words (grammar.py)")
    ap.add_argument("--style-share", type=float, default=0.0,
                    help="share of training sentences in record styles: shorthand, records, news (realism.py)")
    ap.add_argument("--lexicon-share", type=float, default=0.0,
                    help="share of Chinese training names drawn from the jieba lexicon (realism.py)")
    ap.add_argument("--case-share", type=float, default=0.0,
                    help="share of English training samples written all lower or all upper case")
    ap.add_argument("--train-variant", default="",
                    help="draws other training texts from the same inventories (a continued run's new data); "
                         "the evaluation splits stay as they are")
    ap.add_argument("--masked-share", type=float, default=0.0,
                    help="share of training samples with most values blanked out as the residual scan does")
    ap.add_argument("--freetext", nargs="+", default=[],
                    help="folders of marked free-written documents used as templates (freetext.py)")
    ap.add_argument("--freetext-share", type=float, default=0.3, help="share of training samples from --freetext")
    ap.add_argument("--freetext-keep", type=float, default=0.2,
                    help="share of marked values that keep their original text")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    inv_tr, inv_ev = build_inventories(args.seed)
    if args.dictionary_share:
        grammar.load_dictionary_words(inv_tr.cn_surnames, set(inv_ev.cn_given), inv_tr.en_words,
                                      inv_ev.en_first + inv_ev.en_last)
    if args.style_share or args.lexicon_share or args.freetext:
        print("lexicon entries:", realism.load_lexicons(inv_tr.cn_surnames, set(inv_tr.cn_compound)))
    zh_tr, zh_ev = _split_templates(ZH_TEMPLATES, rng)
    en_tr, en_ev = _split_templates(EN_TEMPLATES, rng)
    zh_ev = zh_ev + ZH_EVAL_ONLY
    en_ev = en_ev + EN_EVAL_ONLY
    mix_tr, mix_ev = _split_templates(ZH_MIX_TEMPLATES, rng, 0.3)
    os.makedirs(args.out, exist_ok=True)
    for name, inv, templates, count in (("train", inv_tr, (zh_tr, en_tr, mix_tr), args.train),
                                        ("eval", inv_ev, (zh_ev, en_ev, mix_ev), args.eval)):
        sample_rng = random.Random(f"{args.seed}-{name}{args.train_variant if name == 'train' else ''}")
        from_synth = []
        if name == "train" and args.synth:
            from_synth = synth_samples(args.synth, inv_ev, int(count * args.synth_share), sample_rng)
        from_free = []
        if name == "train" and args.freetext:
            free_rng = random.Random(f"{args.seed}-freetext{args.train_variant}")
            from_free = freetext.freetext_samples(args.freetext, Generator(inv, free_rng, args.lexicon_share),
                                                  int(count * args.freetext_share), free_rng, args.freetext_keep)
        samples = make_samples(inv, templates, count - len(from_synth) - len(from_free), sample_rng,
                               args.compose_share if name == "train" else 0.0,
                               args.dictionary_share if name == "train" else 0.0,
                               args.style_share if name == "train" else 0.0,
                               args.lexicon_share if name == "train" else 0.0)
        if name == "train" and args.case_share:
            case_rng = random.Random(f"{args.seed}-case")
            samples = [realism.case_variant(s, case_rng, args.case_share) for s in samples]
        if name == "train" and args.masked_share:
            mask_rng = random.Random(f"{args.seed}-masked")
            samples = [masked_sample(s, mask_rng) if s["spans"] and mask_rng.random() < args.masked_share else s
                       for s in samples]
        if from_synth or from_free:
            samples += from_synth + from_free
            sample_rng.shuffle(samples)
        with open(os.path.join(args.out, f"{name}.jsonl"), "w", encoding="utf-8") as handle:
            for s in samples:
                handle.write(json.dumps(s, ensure_ascii=False) + "\n")
    if args.dev:
        dev_rng = random.Random(f"{args.seed}-dev")
        dev = make_samples(inv_tr, (zh_tr, en_tr, mix_tr), args.dev, dev_rng, args.compose_share,
                           args.dictionary_share)
        with open(os.path.join(args.out, "dev.jsonl"), "w", encoding="utf-8") as handle:
            for s in dev:
                handle.write(json.dumps(s, ensure_ascii=False) + "\n")
    if args.fresh:
        fresh = make_samples(inv_ev, (ZH_FRESH, EN_FRESH, ZH_FRESH), args.fresh, random.Random(f"{args.seed}-fresh"))
        with open(os.path.join(args.out, "fresh.jsonl"), "w", encoding="utf-8") as handle:
            for s in fresh:
                handle.write(json.dumps(s, ensure_ascii=False) + "\n")
    with open(os.path.join(args.out, "templates.json"), "w", encoding="utf-8") as handle:
        json.dump({"train": [zh_tr, en_tr, mix_tr], "eval": [zh_ev, en_ev, mix_ev]}, handle, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
