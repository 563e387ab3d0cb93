"""Training samples from free-written documents whose identifiers are marked.

The generator's templates are written by the same hand as its inventories; people write records
in contexts no template holds. A marked document (every identifier written as
[[CATEGORY|kind|text]], the markup of tools/eval_realistic/heldout/build_set.py) is used here as a
template: each identifier is redrawn from the generator's inventories by its category and kind,
in the written shape of the original (a date keeps its format, a phone number its digit groups,
a name its case and its order), and the filled document is cut into the units the detector sends
to the model (a line, or the pieces between its segment breaks). A minority of samples keep the
original values.

Labels follow what generate.py gives the same things: names as given/last names, address parts as
STREET/CITY/STATE/POSTCODE/BUILDING, facilities and organisations as BUILDING, government ids by
kind. Record numbers, accounts, licences and quasi-identifiers are the rules' to find and stay
unlabelled (their digits are still redrawn), as do the marked clinical terms, which are the hard
negatives of real writing.

No drawn name occurs among the people of the frozen realistic set (tools/eval_realistic/set).
"""
import glob
import json
import os
import random
import re
import unicodedata

import realism
from inventory import EN_MONTHS, EN_MONTHS_SHORT, EN_WEEKDAYS

MARK = re.compile(r"\[\[([A-Z_]+)\|([a-z_]+)\|([^\[\]|]+)\]\]")
FILE_NAME = re.compile(r"(en|zh)_\d{3}_[a-z0-9]+\.txt")
CATEGORIES = {"PERSON", "PROVIDER", "ADDRESS", "FACILITY", "ORGANIZATION", "DATE", "PHONE", "EMAIL",
              "GOVERNMENT_ID", "PATIENT_ID", "ACCOUNT", "LICENSE", "QUASI_IDENTIFIER", "CLINICAL"}
# The model has no label for these: the rules find them. Clinical terms are taught as outside any
# name (the hard negatives of real writing); record numbers, accounts, licences and ages are left
# out of the loss (train.py's IGNORE), so that the model is taught neither to find nor to pass them.
UNLABELLED = {"PATIENT_ID", "ACCOUNT", "LICENSE", "QUASI_IDENTIFIER", "CLINICAL"}
IGNORED = {"PATIENT_ID", "ACCOUNT", "LICENSE", "QUASI_IDENTIFIER"}
IGNORE = "IGNORE"
CJK = re.compile(r"[\u3400-\u9fff]")
LATIN = re.compile(r"[A-Za-z]")
SCRIPT_RUN = re.compile(r"[\u3400-\u9fff·]+|[A-Za-z][A-Za-z.'\-]*(?:[ ,]+[A-Za-z][A-Za-z.'\-]*)*")
# Same break characters as the detector's segment splitter.
SEGMENT_BREAK = re.compile(r"[\r\n,，;；、|]+")
CHUNK_CHARS, CHUNK_STEP = 400, 350

PINYIN_SURNAMES = ["Zhang", "Wang", "Li", "Liu", "Chen", "Yang", "Huang", "Zhao", "Wu", "Zhou", "Xu", "Sun", "Ma",
                   "Zhu", "Hu", "Guo", "He", "Lin", "Luo", "Gao", "Zheng", "Liang", "Xie", "Song", "Tang", "Han",
                   "Feng", "Deng", "Cao", "Peng", "Zeng", "Xiao", "Tian", "Dong", "Pan", "Yuan", "Cai", "Jiang"]
PINYIN_GIVEN = ["Wei", "Fang", "Min", "Jing", "Lei", "Jun", "Yang", "Yong", "Jie", "Tao", "Ming", "Chao", "Xiuying",
                "Xia", "Ping", "Gang", "Guiying", "Hua", "Jianguo", "Xiaoming", "Haoran", "Zihan", "Yuxuan",
                "Jiahui", "Lili", "Qiang", "Yan", "Hong", "Bin", "Hui", "Xin", "Yu", "Ning", "Shu", "Zhiqiang"]
PINYIN = {w.lower() for w in PINYIN_SURNAMES + PINYIN_GIVEN}
ZH_CITY_SUFFIXES = ("市", "县", "区", "镇", "乡", "村", "州")


def parse(path):
    """(lang, plain text, [(start, end, category, kind)]) of one marked document, or None when its
    name or markup is malformed."""
    name = os.path.basename(path)
    if not FILE_NAME.fullmatch(name):
        return None
    with open(path, encoding="utf-8") as handle:
        source = handle.read()
    parts, spans, pos, length = [], [], 0, 0
    for m in MARK.finditer(source):
        plain = source[pos:m.start()]
        category, kind, value = m.groups()
        if "[[" in plain or "]]" in plain or category not in CATEGORIES or value != value.strip():
            return None
        parts.append(plain)
        length += len(plain)
        spans.append((length, length + len(value), category, kind))
        parts.append(value)
        length += len(value)
        pos = m.end()
    tail = source[pos:]
    if "[[" in tail or "]]" in tail:
        return None
    parts.append(tail)
    return name[:2], "".join(parts), spans


def load_documents(dirs):
    docs, skipped = [], []
    for folder in dirs:
        for path in sorted(glob.glob(os.path.join(folder, "*.txt"))):
            doc = parse(path)
            if doc is None:
                skipped.append(path)
            else:
                docs.append(doc)
    return docs, skipped


def frozen_names():
    """Lower-cased words of the English names and the Chinese names and given names of the frozen
    set's people: never drawn here."""
    words, zh = set(), set()
    gold = os.path.join(realism.FROZEN_SET, "gold.jsonl")
    if not os.path.exists(gold):
        raise SystemExit(f"the frozen evaluation set is missing ({realism.FROZEN_SET}); it keeps names out")
    with open(gold, encoding="utf-8") as handle:
        for line in handle:
            span = json.loads(line)
            if span["category"] not in ("PERSON", "PROVIDER"):
                continue
            text = span["text"]
            if CJK.search(text):
                zh.update({text, text[1:], text[2:]} - {""})
            else:
                words.update(w.lower() for w in re.findall(r"[A-Za-z'\-]{2,}", text))
    return words, zh


def case_like(value, original):
    """`value` in the case of `original`: all lower, all upper, or as drawn."""
    letters = [c for c in original if c.isalpha() and not CJK.match(c)]
    if not letters:
        return value
    if all(c.islower() for c in letters):
        out = value.lower()
    elif all(c.isupper() for c in letters) and len(letters) > 1:
        out = value.upper()
    else:
        return value
    return out if len(out) == len(value) else value


class Filler:
    """Draws the replacement of one marked value as labelled pieces [(text, base or None)]."""

    def __init__(self, gen, rng, frozen_words, frozen_zh):
        self.gen = gen
        self.rng = rng
        self.frozen_words = frozen_words
        self.frozen_zh = frozen_zh
        self.memo = {}

    # ---- draws ------------------------------------------------------------------------------
    def _clean(self, draw, test):
        for _ in range(20):
            value = draw()
            if test(value):
                return value
        return value

    def en_word(self, role):
        draw = {"given": self.gen.en_first, "last": self.gen.en_last,
                "py_last": lambda: self.rng.choice(PINYIN_SURNAMES),
                "py_given": lambda: self.rng.choice(PINYIN_GIVEN)}[role]
        return self._clean(draw, lambda v: v.lower() not in self.frozen_words and " " not in v)

    def zh_surname(self):
        return self.gen.cn_surname()

    def zh_given(self):
        return self._clean(lambda: self.rng.choice(self.gen.inv.cn_given), lambda v: v not in self.frozen_zh)

    def zh_full(self):
        def draw():
            if realism.LEX["zh_person"] and self.rng.random() < 0.3:
                word = self.rng.choice(realism.LEX["zh_person"])
                cut = 2 if word[:2] in self.gen.inv.cn_compound else 1
                return word[:cut], word[cut:]
            return self.zh_surname(), self.zh_given()
        return self._clean(draw, lambda v: v[0] + v[1] not in self.frozen_zh and v[1] not in self.frozen_zh)

    def remembered(self, key, draw):
        if key not in self.memo:
            self.memo[key] = draw()
        return self.memo[key]

    # ---- people -----------------------------------------------------------------------------
    def latin_name(self, value, kind):
        """Word by word: initials stay initials, the order of the original (Last, First) is kept,
        a pinyin name gets pinyin, each word its original's case; a word met again in the document
        gets the same replacement."""
        pieces = []
        tokens = re.split(r"(\s+|,\s*|-)", value)
        words = [t for t in tokens if t and not re.fullmatch(r"\s+|,\s*|-", t)]
        comma = "," in value
        pinyin = all(w.lower().strip(".") in PINYIN for w in words)
        n = len(words)
        index = 0
        for token in tokens:
            if not token:
                continue
            if re.fullmatch(r"\s+|,\s*|-", token):
                pieces.append((token, None))
                continue
            i = index
            index += 1
            if kind in ("first_name", "nickname"):
                role, base = "given", "GIVENNAME1"
            elif kind == "surname" or n == 1:
                role, base = "last", "LASTNAME1"
            elif comma:
                role, base = ("last", "LASTNAME1") if i == 0 else ("given", "GIVENNAME1" if i == 1 else "GIVENNAME2")
            elif pinyin:
                role, base = ("last", "LASTNAME1") if i == 0 else ("given", "GIVENNAME1")
            else:
                role, base = (("given", "GIVENNAME1") if i == 0 else
                              ("last", "LASTNAME1") if i == n - 1 else ("given", "GIVENNAME2"))
            core = token.rstrip(".")
            dot = token[len(core):]
            if kind == "initials" or (len(core) <= 1 and core.isalpha()) or re.fullmatch(r"(?:[A-Za-z]\.){2,}[A-Za-z]?", token):
                letters = "".join(self.rng.choice("ABCDEFGHJKLMNPRSTW") if c.isalpha() else c for c in token)
                new = case_like(letters, token) if any(c.islower() for c in token) else letters
                pieces.append((new, "GIVENNAME1" if kind == "initials" else base))
                continue
            py_role = {"last": "py_last", "given": "py_given"}[role] if pinyin else role
            new = self.remembered(("w", core.lower(), py_role), lambda: self.en_word(py_role))
            pieces.append((case_like(new, core) + dot, base))
        return pieces

    def zh_name(self, value, kind):
        if kind == "transliterated" or "·" in value:
            return [(self.rng.choice(realism.LEX["zh_translit"]) if realism.LEX["zh_translit"] else value, "LASTNAME1")]
        if kind in ("first_name",):
            return [(self.remembered(("zg", value), self.zh_given), "GIVENNAME1")]
        if kind == "nickname":
            if len(value) == 2 and value[0] in "小老":
                return [(value[0], None), (self.remembered(("zs", value[1]), self.zh_surname), "LASTNAME1")]
            if len(value) == 2 and value[0] == "阿":
                return [(value[0], None), (self.rng.choice(self.gen.inv.cn_given)[:1], "GIVENNAME1")]
            return [(self.remembered(("zg", value), self.zh_given), "GIVENNAME1")]
        if kind == "surname":
            cut = 2 if value[:2] in self.gen.inv.cn_compound else 1
            return [(self.remembered(("zs", value[:cut]), self.zh_surname), "LASTNAME1")] + \
                ([(value[cut:], None)] if value[cut:] else [])
        if not re.fullmatch(r"[\u3400-\u9fff]{2,4}", value):
            return None
        cut = 2 if value[:2] in self.gen.inv.cn_compound else 1
        surname, given = self.remembered(("zf", value), self.zh_full)
        # The surname alone later in the document (张医生) follows the full name's.
        self.memo.setdefault(("zs", value[:cut]), surname)
        return [(surname, "LASTNAME1"), (given, "GIVENNAME1")]

    def person(self, value, kind, lang):
        if kind in ("masked_name", "staff_id"):
            return None
        if CJK.search(value) and LATIN.search(value):
            # "Huang Wenjing 黄文静": each script's part on its own.
            pieces = []
            for part, is_name in script_runs(value):
                drawn = self.person(part, kind, lang) if is_name else None
                if is_name and drawn is None:
                    return None
                pieces.extend(drawn or [(part, None)])
            return pieces
        if CJK.search(value):
            return self.zh_name(value, kind)
        if re.fullmatch(r"[A-Za-z][A-Za-z.'\s,\-]*", value):
            return self.latin_name(value, kind)
        return None

    # ---- numbers and dates ------------------------------------------------------------------
    def digits_like(self, value, keep=0):
        """Every digit redrawn (the first `keep` kept), letters of the same case redrawn too when
        mixed with digits; separators stay."""
        out, seen = [], 0
        has_digit = any(c.isdigit() for c in value)
        for c in value:
            if c.isdigit():
                out.append(c if seen < keep else self.rng.choice("0123456789"))
                seen += 1
            elif has_digit and c.isascii() and c.isalpha() and self.rng.random() < 0.5:
                out.append(self.rng.choice("ABCDEFGHJKLMNPRSTUVWXYZ" if c.isupper() else "abcdefghjkmnprstuvwxyz"))
            else:
                out.append(c)
        return "".join(out)

    def date(self, value):
        rng = self.rng

        def number(m):
            text = m.group(0)
            n = int(text)
            width = len(text)
            if width == 8 and text[:2] in ("19", "20"):
                return f"{rng.randint(1935, 2026)}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"
            if width == 4 and text[:2] in ("19", "20"):
                return str(rng.randint(1935, 2026))
            if width > 2:
                return "".join(rng.choice("0123456789") for _ in text)
            if 1 <= n <= 12:
                new = rng.randint(1, 12)
            elif 13 <= n <= 31:
                new = rng.randint(13, 31)
            else:
                new = rng.randint(0, 99)
            return f"{new:02d}" if width == 2 and text.startswith("0") else str(new)

        out = re.sub(r"\d+", number, value)
        out = re.sub(r"(\d+)(st|nd|rd|th|ST|ND|RD|TH)\b", lambda m: m.group(1) + _ordinal(int(m.group(1)), m.group(2)), out)

        def word(m):
            text = m.group(0)
            low = text.lower()
            for full, short, extra in ((EN_MONTHS, EN_MONTHS_SHORT, ("sept",)),
                                       (EN_WEEKDAYS, [d[:3] for d in EN_WEEKDAYS], ("tues", "thur", "thurs", "weds"))):
                if low in (w.lower() for w in full):
                    return case_like(rng.choice(full), text)
                if low in (w.lower() for w in short) or low in extra:
                    return case_like(rng.choice(short), text)
            return text
        return re.sub(r"[A-Za-z]+", word, out)

    # ---- places -----------------------------------------------------------------------------
    def zh_place(self, value, kind):
        gen, rng = self.gen, self.rng
        if kind in ("province", "state_province"):
            return [(rng.choice(gen.inv.cn_provinces), "STATE")]
        if kind == "district":
            return [(rng.choice(gen.inv.cn_districts), "CITY")]
        if kind in ("road", "street"):
            stem = rng.choice(gen.inv.cn_random_stems) if rng.random() < 0.5 else rng.choice(gen.inv.cn_roads)
            number = f"{rng.randint(1, 999)}号" if "号" in value else ""
            return [(stem + rng.choice(gen.inv.road_suffixes) + number, "STREET")]
        if kind in ("community", "building"):
            return [(realism._zh_stem(rng, gen) + rng.choice(gen.inv.community_suffixes), "BUILDING")]
        if kind == "village":
            return [(realism._zh_stem(rng, gen) + "村", "CITY")]
        if kind == "postcode":
            return [(self.digits_like(value), "POSTCODE")]
        if kind == "full_address":
            b = _Pieces()
            gen.zh_address(b)
            return b.pieces
        city = rng.choice(gen.inv.cn_cities) if rng.random() < 0.7 or not realism.LEX["zh_place"] else \
            rng.choice(realism.LEX["zh_place"])
        if not value.endswith(ZH_CITY_SUFFIXES):
            city = city.rstrip("市") or city
        return [(city, "CITY")]

    def en_place(self, value, kind):
        gen, rng = self.gen, self.rng
        if kind in ("state_province", "province"):
            state = rng.choice(gen.inv.state_codes) if re.fullmatch(r"[A-Za-z]{2}", value) else rng.choice(gen.inv.en_states)
            return [(case_like(state, value), "STATE")]
        if kind == "postcode":
            return [(self.digits_like(value), "POSTCODE")]
        if kind in ("street", "road"):
            word = rng.choice(gen.inv.en_words if rng.random() < 0.5 else gen.inv.en_streets)
            kind_word = rng.choice(realism.EN_STREET_TYPES)
            text = f"{word} {kind_word}"
            if re.match(r"\d", value):
                text = f"{rng.randint(1, 9999)} {text}"
            return [(case_like(text.title() if rng.random() < 0.5 else text, value), "STREET")]
        if kind == "full_address":
            b = _Pieces()
            gen.en_address(b)
            return [(case_like(t, value), base) for t, base in b.pieces]
        if kind in ("building", "community"):
            return [(case_like(realism._en_fill(rng, gen, rng.choice(realism.EN_MALL_FORMS)), value), "BUILDING")]
        if kind == "county":
            return [(case_like(rng.choice(gen.inv.en_cities) + " County", value), "CITY")]
        town = rng.choice(gen.inv.en_cities) if rng.random() < 0.6 else realism._town(rng, gen)
        return [(case_like(town, value), "CITY")]

    def facility(self, value, kind, lang, category):
        gen, rng = self.gen, self.rng
        if lang == "zh" or CJK.search(value):
            if category == "ORGANIZATION" and realism.LEX["zh_org"]:
                if kind == "school":
                    schools = [o for o in realism.LEX["zh_org"] if o.endswith(("学", "学院", "学校"))]
                    return [(rng.choice(schools or realism.LEX["zh_org"]), "BUILDING")]
                return [(rng.choice(realism.LEX["zh_org"]), "BUILDING")]
            if kind == "short_name" or len(value) <= 4:
                city = rng.choice(gen.inv.cn_cities).rstrip("市")
                return [(city[0] + rng.choice(["一院", "二院", "三院", "附一院", "附二院", "医大一院", "中医院", "人医"]), "BUILDING")]
            if kind == "unit":
                return [(rng.choice(gen.inv.cn_departments), "BUILDING")]
            return [(realism._zh_fill(rng, gen, rng.choice(realism.ZH_HOSPITAL_FORMS)), "BUILDING")]
        if kind == "short_name":
            return [(case_like(realism._abbreviation(rng), value), "BUILDING")]
        if kind == "unit":
            b = _Pieces()
            realism.slot(gen, b, "WARD", "en")
            return [(case_like(t, value), base) for t, base in b.pieces]
        if kind == "pharmacy":
            text = realism._en_fill(rng, gen, rng.choice(["{L} Pharmacy", "{C} Drug", "{L}'s Pharmacy"]))
        elif kind == "school":
            text = realism._en_fill(rng, gen, rng.choice(["{L} Elementary", "{C} High School", "{C} Public Schools",
                                                          "{L} Middle School", "University of {C}"]))
        elif kind == "church":
            text = realism._en_fill(rng, gen, rng.choice(["First {L} Church", "St. {F}'s Church", "{C} Baptist Church"]))
        elif kind == "nursing_home":
            text = realism._en_fill(rng, gen, rng.choice(["{L} House nursing home", "{C} Care Center", "{L} Manor"]))
        elif category == "ORGANIZATION":
            text = realism._en_fill(rng, gen, rng.choice(realism.EN_ORG_FORMS))
        else:
            text = realism._en_fill(rng, gen, rng.choice(realism.EN_HOSPITAL_FORMS))
        return [(case_like(text, value), "BUILDING")]

    # ---- one value --------------------------------------------------------------------------
    def redraw(self, value, category, kind, lang):
        """Pieces of the replacement, or None to keep the original."""
        if category in ("PERSON", "PROVIDER"):
            return self.person(value, kind, lang)
        if category == "DATE":
            if not re.search(r"\d", value) and not re.search(r"[A-Za-z]", value):
                return None
            return [(self.date(value), "DATE")]
        if category == "PHONE":
            return [(self.digits_like(value, keep=2 if value.startswith(("+", "1", "0")) else 0), "TEL")]
        if category == "EMAIL":
            if "@" not in value or "*" in value:
                return None
            b = _Pieces()
            self.gen.email(b)
            return [(case_like(b.pieces[0][0], value), "EMAIL")]
        if category == "GOVERNMENT_ID":
            base = gov_base(value, kind)
            if kind == "id_card" and re.fullmatch(r"\d{17}[\dXx]", value):
                b = _Pieces()
                self.gen.idcard(b)
                return [(b.pieces[0][0], base)]
            return [(self.digits_like(value), base)]
        if category == "ADDRESS":
            return self.zh_place(value, kind) if lang == "zh" and CJK.search(value) else \
                self.en_place(value, kind) if not CJK.search(value) else None
        if category in ("FACILITY", "ORGANIZATION"):
            return self.facility(value, kind, lang, category)
        if category in ("PATIENT_ID", "ACCOUNT", "LICENSE", "QUASI_IDENTIFIER"):
            return [(self.digits_like(value), None)]
        return None


class _Pieces:
    """The Builder interface of generate.py, collecting labelled pieces."""

    def __init__(self):
        self.pieces = []
        self.parts = [""]

    def add(self, text, base=None):
        if text:
            self.pieces.append((text, base))
            self.parts.append(text)


def _ordinal(n, suffix):
    word = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return word.upper() if suffix.isupper() else word


def gov_base(value, kind):
    if kind == "ssn" or re.fullmatch(r"\d{3}-\d{2}-\d{4}", value):
        return "SOCIALNUMBER"
    if kind == "passport":
        return "PASSPORT"
    return "IDCARD"


def script_runs(value):
    """(text, is a name part) pieces of a value written in two scripts."""
    out, pos = [], 0
    for m in SCRIPT_RUN.finditer(value):
        if m.start() > pos:
            out.append((value[pos:m.start()], False))
        out.append((m.group(0), True))
        pos = m.end()
    if pos < len(value):
        out.append((value[pos:], False))
    return out


def original_pieces(value, category, kind, gen):
    """The original value labelled as generate.py would label it."""
    if category in IGNORED:
        return [(value, IGNORE)]
    if category in UNLABELLED:
        return [(value, None)]
    if category in ("PERSON", "PROVIDER") and CJK.search(value) and LATIN.search(value):
        pieces = []
        for part, is_name in script_runs(value):
            pieces.extend(original_pieces(part, category, kind, gen) if is_name else [(part, None)])
        return pieces
    if category in ("PERSON", "PROVIDER"):
        if kind in ("first_name", "nickname", "initials"):
            return [(value, "GIVENNAME1")]
        if kind == "surname" or (kind == "transliterated" or "·" in value) and CJK.search(value):
            return [(value, "LASTNAME1")]
        if CJK.search(value):
            cut = 2 if value[:2] in gen.inv.cn_compound else 1
            return [(value[:cut], "LASTNAME1")] + ([(value[cut:], "GIVENNAME1")] if value[cut:] else [])
        if " " not in value:
            return [(value, "LASTNAME1")]
        if all(w.lower().strip(".,") in PINYIN for w in value.split()):
            words = list(re.finditer(r"[^\s,]+", value))
            return [(value[:words[0].end()], "LASTNAME1"), (value[words[0].end():words[1].start()], None),
                    (value[words[1].start():], "GIVENNAME1")]
        return _latin_original(value)
    base = {"DATE": "DATE", "PHONE": "TEL", "EMAIL": "EMAIL", "FACILITY": "BUILDING",
            "ORGANIZATION": "BUILDING"}.get(category)
    if category == "GOVERNMENT_ID":
        base = gov_base(value, kind)
    if category == "ADDRESS":
        base = {"city": "CITY", "town": "CITY", "district": "CITY", "county": "CITY", "village": "CITY",
                "place": "CITY", "state_province": "STATE", "province": "STATE", "postcode": "POSTCODE",
                "community": "BUILDING", "building": "BUILDING"}.get(kind, "STREET")
    return [(value, base)]


def _latin_original(value):
    words = list(re.finditer(r"[^\s,]+", value))
    comma = "," in value
    pieces, pos = [], 0
    for i, m in enumerate(words):
        pieces.append((value[pos:m.start()], None))
        if comma:
            base = "LASTNAME1" if i == 0 else "GIVENNAME1" if i == 1 else "GIVENNAME2"
        else:
            base = "GIVENNAME1" if i == 0 else "LASTNAME1" if i == len(words) - 1 else "GIVENNAME2"
        pieces.append((m.group(0), base))
        pos = m.end()
    pieces.append((value[pos:], None))
    return pieces


def fill(doc, filler, rng, keep_share):
    """The document with its values redrawn: (text, [[start, end, base]])."""
    lang, text, spans = doc
    filler.memo = {}
    out, labels, pos, length = [], [], 0, 0
    for start, end, category, kind in spans:
        out.append(text[pos:start])
        length += start - pos
        value = text[start:end]
        pieces = None
        keep = rng.random() < keep_share and not _frozen(value, filler)
        if category not in ("CLINICAL",) and not keep:
            pieces = filler.redraw(value, category, kind, lang)
            if pieces is not None and category in UNLABELLED:
                pieces = [(t, IGNORE if category in IGNORED else None) for t, _ in pieces]
        if pieces is None:
            if _frozen(value, filler):
                pieces = filler.redraw(value, category, kind, lang) or [(value, None)]
            else:
                pieces = original_pieces(value, category, kind, filler.gen)
        for piece, base in pieces:
            if base is not None and piece.strip():
                lead = len(piece) - len(piece.lstrip())
                labels.append([length + lead, length + len(piece.rstrip()), base])
            out.append(piece)
            length += len(piece)
        pos = end
    out.append(text[pos:])
    return "".join(out), labels


def _frozen(value, filler):
    if CJK.search(value):
        return value in filler.frozen_zh
    return any(w.lower() in filler.frozen_words for w in re.findall(r"[A-Za-z'\-]{2,}", value))


def _clip(spans, start, end):
    out = []
    for s, e, base in spans:
        s2, e2 = max(s, start), min(e, end)
        if s2 < e2:
            out.append([s2 - start, e2 - start, base])
    return out


def nfkc(text, spans):
    """The text as the detector normalises it before the model (NFKC, one character at a time),
    with the spans moved along."""
    at, out = [], []
    length = 0
    for c in text:
        at.append(length)
        piece = unicodedata.normalize("NFKC", c)
        out.append(piece)
        length += len(piece)
    at.append(length)
    return "".join(out), [[at[s], at[e], base] for s, e, base in spans if at[s] < at[e]]


def units(text, spans, lang, rng):
    """What the detector feeds the model: a line (in windows of the detector's chunk length when
    long), or half the time the trimmed pieces between its segment breaks; NFKC-normalised as the
    detector normalises it."""
    text, spans = nfkc(text, spans)
    out = []
    pos = 0
    for line in text.split("\n"):
        start, end = pos, pos + len(line)
        pos = end + 1
        stripped = line.strip()
        if not stripped or not any(c.isalpha() for c in stripped):
            continue
        s0 = start + len(line) - len(line.lstrip())
        e0 = s0 + len(stripped)
        line_spans = [[s, e, b] for s, e, b in spans if s < e0 and e > s0]
        if rng.random() < 0.5:
            seg_pos = s0
            for m in list(SEGMENT_BREAK.finditer(text, s0, e0)) + [None]:
                seg_end = m.start() if m else e0
                seg = text[seg_pos:seg_end]
                piece = seg.strip()
                if piece and any(c.isalpha() for c in piece):
                    a = seg_pos + len(seg) - len(seg.lstrip())
                    out.append({"text": piece, "spans": _clip(line_spans, a, a + len(piece)), "lang": lang,
                                "cue": False})
                seg_pos = m.end() if m else e0
        else:
            at = s0
            while True:
                stop = min(e0, at + CHUNK_CHARS)
                out.append({"text": text[at:stop], "spans": _clip(line_spans, at, stop), "lang": lang, "cue": False})
                if stop >= e0:
                    break
                at += CHUNK_STEP
    return out


def freetext_samples(dirs, gen, count, rng, keep_share=0.2, empty_share=0.35):
    """`count` training samples from the marked documents in `dirs`, cycling through them with
    fresh draws. Units with nothing to label are taken at `empty_share` only, since they come out
    the same on every pass."""
    docs, skipped = load_documents(dirs)
    for path in skipped:
        print("freetext: skipped (malformed):", path)
    if not docs:
        raise SystemExit("freetext: no usable documents in " + ", ".join(dirs))
    words, zh = frozen_names()
    filler = Filler(gen, rng, words, zh)
    out = []
    while len(out) < count:
        doc = rng.choice(docs)
        text, spans = fill(doc, filler, rng, keep_share)
        for sample in units(text, spans, doc[0], rng):
            if sample["spans"] or rng.random() < empty_share:
                out.append(sample)
    rng.shuffle(out)
    print(f"freetext: {len(docs)} documents, {len(out[:count])} samples")
    return out[:count]
