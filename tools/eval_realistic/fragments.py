"""Identifier and clinical-token fragments in the surface forms real notes use.

Every function returns a piece: (text, category, kind) for a gold span, or a plain string.
Categories are the program's entity type names; CLINICAL marks a token that must stay as written.
"""

from sources import luhn_complete, zh_id_card

CLINICAL = "CLINICAL"
ZH_DIGITS = "〇一二三四五六七八九"
EN_MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sept", "oct", "nov", "dec"]
EN_MONTHS_LONG = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
                  "November", "December"]


def ident(category, kind, text):
    return (text, category, kind)


def clin(kind, text):
    return (text, CLINICAL, kind)


class Fragments:
    def __init__(self, rng, sources):
        self.rng = rng
        self.src = sources

    def pick(self, items):
        return self.rng.choice(items)

    def chance(self, p):
        return self.rng.random() < p

    # English people -------------------------------------------------------------------------
    def en_person(self, lower=False):
        r = self.rng.random()
        if r < 0.15:
            name = self.pick(self.src_foreign())
        else:
            name = f"{self.src.en_given(self.rng).capitalize()} {self.src.en_surname(self.rng)}"
        return ident("PERSON", "full_name", name.lower() if lower else name)

    def src_foreign(self):
        from sources import EN_FOREIGN
        return EN_FOREIGN

    def en_first(self, lower=True):
        name = self.src.en_given(self.rng)
        return ident("PERSON", "first_name", name if lower else name.capitalize())

    def en_surname(self, lower=False, category="PERSON"):
        name = self.src.en_surname(self.rng)
        return ident(category, "surname", name.lower() if lower else name)

    def en_title(self, lower=False):
        return self.pick(["dr ", "dr. ", "Dr ", "Dr. "]) if not lower else self.pick(["dr ", "dr. "])

    # English places, organisations ------------------------------------------------------------
    def en_street(self):
        return ident("ADDRESS", "street", f"{self.rng.randrange(3, 2400)} {self.src.en_street(self.rng)}")

    def en_town(self, lower=True):
        town = self.src.en_town(self.rng)
        return ident("ADDRESS", "town", town.lower() if lower else town)

    def en_hospital(self, lower=False):
        r = self.rng.random()
        if r < 0.4:
            name = "".join(self.pick("BCDFGHJKLMNPRSTVW") for _ in range(self.rng.randrange(1, 3))) + "H"
            if self.chance(0.5):
                name = name[:-1] + self.pick(["GH", "MC", "RH"])
        elif r < 0.7:
            name = self.pick(self.src.en_proper) + self.pick([" gen", " General", " Memorial", " regional"])
        else:
            name = "st " + self.src.en_given(self.rng) + "'s"
        return ident("FACILITY", "hospital", name.lower() if lower and not name.isupper() else name)

    def en_unit(self):
        return ident("FACILITY", "unit", self.pick(self.src.en_proper) + self.pick([" ward", " unit", " house"]))

    def en_org(self):
        return ident("ORGANIZATION", "employer",
                     self.pick(self.src.en_proper) + self.pick([" Logistics", " Foods", " Insurance", " Electric",
                                                                " & Sons", " Credit Union", " Academy"]))

    # English dates, numbers --------------------------------------------------------------------
    def en_date_short(self):
        month, day = self.rng.randrange(1, 13), self.rng.randrange(1, 29)
        return ident("DATE", "month_day", self.pick([f"{month}/{day}", f"{EN_MONTHS[month - 1]} {day}",
                                                     f"{EN_MONTHS[month - 1].capitalize()} {day}th",
                                                     f"{day} {EN_MONTHS[month - 1]}", f"{month}-{day}"]))

    def en_date_full(self):
        y, m, d = self.rng.randrange(1928, 2026), self.rng.randrange(1, 13), self.rng.randrange(1, 29)
        return ident("DATE", "full_date", self.pick([f"{m:02d}/{d:02d}/{y}", f"{y}-{m:02d}-{d:02d}",
                                                     f"{EN_MONTHS_LONG[m - 1]} {d}, {y}", f"{m}/{d}/{y % 100:02d}",
                                                     f"{d:02d}-{EN_MONTHS[m - 1][:3].capitalize()}-{y}"]))

    def en_phone(self):
        a, b, c = self.rng.randrange(201, 989), self.rng.randrange(200, 999), self.rng.randrange(10000)
        return ident("PHONE", "phone", self.pick([f"({a}) {b}-{c:04d}", f"{a}-{b}-{c:04d}", f"{a}.{b}.{c:04d}",
                                                  f"+1 {a} {b} {c:04d}", f"07{self.rng.randrange(100, 999)} "
                                                  f"{self.rng.randrange(100000, 999999)}"]))

    def email(self, user):
        domain = self.pick(self.src.en_common) + self.pick([".org", ".com", ".net", ".edu", ".co.uk", ".cn"])
        return ident("EMAIL", "email", f"{user}@{domain}")

    def en_email(self):
        given, surname = self.src.en_given(self.rng), self.pick(self.src.en_common)
        return self.email(self.pick([f"{given}.{surname}", f"{given[0]}{surname}", f"{given}{self.rng.randrange(99)}"]))

    def mrn(self):
        n = self.rng.randrange(10 ** 6, 10 ** 9)
        return ident("PATIENT_ID", "mrn", self.pick([str(n), f"{n:09d}", f"M{n}", f"{str(n)[:3]}-{str(n)[3:]}"]))

    def ssn(self):
        return ident("GOVERNMENT_ID", "ssn", f"{self.rng.randrange(100, 665)}-{self.rng.randrange(10, 99)}-"
                                              f"{self.rng.randrange(1000, 9999)}")

    def card(self, chinese=False):
        if chinese:
            number = luhn_complete(self.rng, self.pick(["6222", "6228", "6217", "6259"]), self.pick([16, 19]))
        else:
            prefix, length = self.pick([("4", 16), ("51", 16), ("37", 15), ("6011", 16), ("4", 13), ("62", 19)])
            number = luhn_complete(self.rng, prefix, length)
        if len(number) == 16 and self.chance(0.6):
            number = self.pick([" ", "-"]).join(number[i:i + 4] for i in range(0, 16, 4))
        return ident("ACCOUNT", "card", number)

    def en_insurance(self):
        letters = "ACDEFGHJKMNPQRTUVWXY"
        mbi = (f"{self.rng.randrange(1, 10)}{self.pick(letters)}{self.pick(letters)}{self.rng.randrange(10)}-"
               f"{self.pick(letters)}{self.pick(letters)}{self.rng.randrange(10)}-{self.pick(letters)}"
               f"{self.pick(letters)}{self.rng.randrange(10)}{self.rng.randrange(10)}")
        member = "".join(self.pick(letters) for _ in range(3)) + str(self.rng.randrange(10 ** 8, 10 ** 9))
        return ident("ACCOUNT", "insurance", self.pick([mbi, member]))

    def en_plate(self):
        letters = "ABCDEFGHJKLMNPRSTVWXYZ"
        return ident("LICENSE", "plate", self.pick([
            f"{self.rng.randrange(1, 9)}{''.join(self.pick(letters) for _ in range(3))}{self.rng.randrange(100, 999)}",
            f"{''.join(self.pick(letters) for _ in range(2))}{self.rng.randrange(10, 99)} "
            f"{''.join(self.pick(letters) for _ in range(3))}"]))

    def old_age(self):
        return ident("QUASI_IDENTIFIER", "age", str(self.rng.randrange(90, 104)))

    # Chinese -------------------------------------------------------------------------------------
    def zh_person(self):
        if self.chance(0.15):
            return ident("PERSON", "transliterated", self.pick(self.src.zh_translit))
        return ident("PERSON", "full_name", self.src.zh_person(self.rng))

    def ident_translit(self):
        return ident("PERSON", "transliterated", self.pick(self.src.zh_translit))

    def zh_doctor(self):
        return ident("PROVIDER", "full_name", self.src.zh_person(self.rng))

    def zh_surname(self, category="PERSON"):
        return ident(category, "surname", self.src.zh_surname(self.rng))

    def zh_date(self, with_year=None):
        y, m, d = self.rng.randrange(1930, 2026), self.rng.randrange(1, 13), self.rng.randrange(1, 29)
        if with_year is False or (with_year is None and self.chance(0.4)):
            return ident("DATE", "month_day", self.pick([f"{m}月{d}日", f"{m}月{d}号", f"{m}.{d}"]))
        cn_year = "".join(ZH_DIGITS[int(c)] for c in str(y))
        return ident("DATE", "full_date", self.pick([f"{y}年{m}月{d}日", f"{y}-{m:02d}-{d:02d}", f"{y}.{m}.{d}",
                                                     f"{y}/{m:02d}/{d:02d}", f"{cn_year}年", f"{y}年{m}月"]))

    def zh_phone(self):
        mobile = f"1{self.pick('3456789')}{self.rng.randrange(10 ** 8, 10 ** 9)}"
        return ident("PHONE", "phone", self.pick([mobile, f"{mobile[:3]}-{mobile[3:7]}-{mobile[7:]}",
                                                  f"{mobile[:3]} {mobile[3:7]} {mobile[7:]}",
                                                  f"0{self.rng.randrange(10, 999)}-{self.rng.randrange(10 ** 7, 10 ** 8)}"]))

    def zh_city(self):
        return ident("ADDRESS", "city", self.pick(self.src.zh_cities))

    def zh_district(self):
        return ident("ADDRESS", "district", self.pick(self.src.zh_districts))

    def zh_road(self):
        return ident("ADDRESS", "road", self.src.zh_road(self.rng) + self.pick(["", f"{self.rng.randrange(1, 999)}号"]))

    def zh_building(self):
        return ident("ADDRESS", "building", self.src.zh_building(self.rng))

    def zh_address(self):
        text = (self.pick(self.src.zh_cities) + self.pick(self.src.zh_districts) + self.src.zh_road(self.rng)
                + f"{self.rng.randrange(1, 999)}号" + self.pick(["", self.src.zh_building(self.rng)])
                + self.pick(["", f"{self.rng.randrange(1, 30)}栋{self.rng.randrange(101, 2999)}室"]))
        return ident("ADDRESS", "full_address", text)

    def zh_hospital(self):
        r = self.rng.random()
        if r < 0.3:
            name = self.pick(self.src.zh_hospitals)
        elif r < 0.7:
            name = self.pick(self.src.zh_stems) + self.pick(["市第一人民医院", "中心医院", "妇幼保健院", "县人民医院",
                                                             "中医院", "市二院"])
        else:
            name = self.pick(self.src.zh_stems)[0] + self.pick(["一院", "二院", "医附院", "人医"])
        return ident("FACILITY", "hospital", name)

    def zh_org(self):
        return ident("ORGANIZATION", "organisation", self.pick(self.src.zh_orgs))

    def zh_mrn(self):
        return ident("PATIENT_ID", "mrn", self.pick([str(self.rng.randrange(10 ** 6, 10 ** 8)),
                                                     f"ZY{self.rng.randrange(10 ** 7, 10 ** 8)}",
                                                     f"{self.rng.randrange(10 ** 9, 10 ** 10)}"]))

    def zh_id_card(self):
        return ident("GOVERNMENT_ID", "id_card", zh_id_card(self.rng))

    def zh_social(self):
        return ident("ACCOUNT", "insurance", self.pick([f"{self.pick('ABCDEFGHJK')}{self.rng.randrange(10 ** 7, 10 ** 8)}",
                                                        zh_id_card(self.rng)[:6] + str(self.rng.randrange(10 ** 9, 10 ** 10)),
                                                        f"{self.rng.randrange(10 ** 9, 10 ** 10)}"]))

    def zh_plate(self):
        letters = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789"
        tail = "".join(self.pick(letters) for _ in range(5))
        return ident("LICENSE", "plate", self.pick("京沪浙粤苏川鄂湘鲁豫闽皖") + self.pick("ABCDEFGHK")
                     + self.pick(["·", "", " "]) + tail)

    def wechat(self):
        return ident("ACCOUNT", "wechat", self.pick(["wxid_", "", ""]) + self.pick(self.src.en_common)
                     + str(self.rng.randrange(10, 9999)))

    # Clinical tokens that must survive -------------------------------------------------------------
    def en_drug(self):
        return clin("drug", self.pick(["metoprolol", "furosemide", "apixaban", "enoxaparin", "vancomycin",
                                       "pantoprazole", "Lasix", "tiotropium", "ceftriaxone", "oxycodone",
                                       "Tylenol", "lisinopril", "heparin", "Zosyn", "amiodarone", "Keppra"]))

    def interval(self):
        return clin("interval", self.pick(["q12h", "q4h", "q6h prn", "bid", "tid", "qhs", "q8h", "qd", "PRN"]))

    def score(self):
        return clin("score", self.pick(["NYHA II", "NYHA III", "GCS 15", "GCS 14", "Braden 16", "Morse 45",
                                        "MMSE 24/30", "ASA III", "ECOG 1", "CURB-65 2"]))

    def abbreviation(self):
        return clin("abbreviation", self.pick(["MD", "ICU", "COPD", "CHF", "DNR", "SOB", "NPO", "CABG", "PICC",
                                               "RN", "ED", "CXR", "DVT", "UTI", "AKI"]))

    def en_lab(self):
        name, low, high, unit = self.pick([("WBC", 3.0, 18.0, ""), ("Hgb", 7.0, 16.0, " g/dL"),
                                           ("Na", 128, 146, ""), ("K", 3.0, 5.8, ""), ("Cr", 0.6, 3.4, ""),
                                           ("BNP", 40, 1900, ""), ("INR", 0.9, 3.5, ""), ("troponin", 0.01, 0.9, ""),
                                           ("lactate", 0.8, 5.0, ""), ("plt", 90, 420, "")])
        value = round(self.rng.uniform(low, high), 1 if high < 100 else 0)
        value = int(value) if high >= 100 else value
        return [clin("lab", name), " ", clin("lab_value", str(value)), unit]

    def zh_drug(self):
        return clin("drug", self.pick(["布地奈德福莫特罗", "阿托伐他汀钙片", "硝苯地平控释片", "头孢呋辛", "奥美拉唑",
                                       "二甲双胍", "低分子肝素", "氯吡格雷", "呋塞米", "甘精胰岛素", "沙美特罗替卡松",
                                       "左氧氟沙星", "螺内酯", "阿司匹林肠溶片"]))

    def zh_score(self):
        return clin("score", self.pick(["NYHA Ⅱ级", "NYHA II级", "GCS 15分", "Braden评分16分", "Morse评分45分",
                                        "ADL评分60分", "NRS 3分", "VTE评分4分"]))

    def zh_lab(self):
        name, low, high, unit = self.pick([("白细胞", 3.0, 18.0, "×10^9/L"), ("血红蛋白", 70, 160, "g/L"),
                                           ("肌酐", 50, 300, "μmol/L"), ("谷丙转氨酶", 10, 200, "U/L"),
                                           ("糖化血红蛋白", 5.0, 11.0, "%"), ("血钾", 3.0, 5.8, "mmol/L"),
                                           ("C反应蛋白", 1.0, 90.0, "mg/L"), ("空腹血糖", 4.0, 15.0, "mmol/L")])
        value = round(self.rng.uniform(low, high), 1 if high < 100 else 0)
        value = int(value) if high >= 100 else value
        return [clin("lab", name), clin("lab_value", str(value)), unit]
