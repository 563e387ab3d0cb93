"""Name, place and word sources for the frozen realistic set.

Chinese names, places and organisations come from Debian's jieba dictionary by part-of-speech tag;
English words, towns and surnames from Debian's wamerican list; the short lists below are written
for this set alone (they share nothing with the training generator's inventories on purpose).
Every draw goes through the caller's seeded random.Random, so the set is reproducible.
"""

import random
import re

JIEBA_DICT = "/usr/lib/python3/dist-packages/jieba/dict.txt"
WORDS = "/usr/share/dict/american-english"

# Surnames the jieba person entries must start with (frequent ones first: they are drawn more).
ZH_SURNAMES = "王李张刘陈杨黄赵周吴徐孙朱马胡郭林何高罗郑梁谢宋唐许邓冯韩曹曾彭萧蔡潘田董袁于余叶蒋杜苏魏程吕丁沈任姚卢傅钟姜崔谭廖范汪陆金石戴贾韦夏邱方侯邹熊孟秦白江阎薛尹段雷黎史龙陶贺顾毛郝龚邵万钱严赖覃洪武莫孔肖付"
ZH_COMPOUND = ["欧阳", "上官", "司徒", "诸葛", "端木", "皇甫"]
# Characters that mark a dictionary "name" as a phrase (之, 吓), a title (太太, 老爷, 舵主), a place
# (屯, 寨, 堡) or a fragment of a transliteration (尔, 克).
ZH_NOT_NAME = set("之太爷郎老兵吓终寺郡矶便们着了的是在有不我你他她这那么氏公子哥姐侯王帝后妃"
                  "令傅辅侠舵廷率乡屯窑寨堡尔瓦克卡泽科达里尼叔娘弟兄嫂妈妹姊姨婆嬷妇相将仙汗员尚帅师夫"
                  "目宫岛抚帮主府御管镖押司柜督委尉亲监真才经理翰虞贵赞都匠香州镇村庄堰墩岗岭沟渡湾潭坡坪"
                  "口年言教庙宗入攻进门斯约纳拉布加罗曼威")
# Roles that the dictionary tags as the given part of a name ("王院长", "李大夫").
ZH_ROLES = {"院长", "大夫", "博士", "大人", "姑娘", "同学", "书记", "师傅", "长史", "首辅", "朝廷", "司令", "主任",
            "先生", "小姐", "女士", "老师", "同志", "将军", "总督", "大帝", "医生", "居士", "秀才", "和尚", "道人",
            "道士", "道长", "美人", "英雄", "石头", "铁嘴", "点点", "摇摇", "高丽", "西安", "长江", "长城", "银河",
            "小二", "大中", "中书", "中军", "中华", "中堂", "中立", "中行", "员外", "可法", "大师", "秀山",
            "文书", "尚书", "校本", "二人", "皇亲", "毛狗", "神宗", "世宗", "朝阳", "金陵", "西平", "水河",
            "两军", "二世", "国舅", "校长", "力士", "大卫", "安娜", "政权", "汉中"}
# A given name shared by this many surnames in the dictionary is a given name, not a phrase.
ZH_GIVEN_MIN_SURNAMES = 3
ZH_TRANSLIT = set("斯尔克特娜丽维姆森罗伊莎妮尼拉卡德诺乔夫基奥布里埃安沃兹曼托马汉瑟琳西蒙凯莉贝塔利佩艾米格雷戈恩菲普丹赫蕾茜")

EN_GIVEN = """ahmed aidan aileen alonzo amara beatrix bernadette bertram brigid calvin cecily colm
cordelia darnell deshawn dolores eamon edwina elspeth esperanza everett fergus florence gideon
glenda harriet imogen isidore jolene jasper kendra lachlan lavinia lorcan marisol maxine mordecai
nadia niamh odette orville percival philippa quentin rosalind rufus saoirse seamus tabitha thaddeus
ulrich vernon wilhelmina winifred yolanda zebulon hattie clem dot gus bea ned trudy vin sal""".split()
# Surnames that lists of dictionary words do not give: apostrophes, prefixes, hyphens.
EN_SURNAMES_SHAPED = ["O'Neil", "O'Callaghan", "McAllister", "MacIntyre", "Van der Berg", "De La Cruz", "St. Clair",
                      "Fitzgerald-Hale", "D'Souza", "Abernathy", "Okonkwo", "Nakamura", "Kowalczyk", "Papadopoulos",
                      "Nguyen", "Haddad", "Szymanski", "Fernández", "Ivanova", "Mbeki", "Castellanos", "Lindqvist",
                      "Oyelaran", "Rasmussen", "Achterberg", "Gallagher", "Thibodeaux"]
# Latin transliterations of names from other languages, given name first.
EN_FOREIGN = ["Nguyen Thi Lan", "Oleksandr Bondarenko", "Chukwuemeka Eze", "Xu Jianping", "Raghunathan Iyer",
              "Fatemeh Rahimi", "Bae Seo-yeon", "Tadesse Bekele", "Svetlana Morozova", "Wanjiru Kamau",
              "Huang Meiling", "Jaroslav Dvořák", "Siddharth Venkataraman", "Aigerim Nurlanovna",
              "Thandiwe Dlamini", "Mohammed Al-Farsi", "Kenji Watanabe", "Dilnoza Yusupova", "Tran Van Minh",
              "Oluwaseun Adeyemi", "Zhang Wei", "Lakshmi Narayanan", "Giorgi Beridze", "Ngozi Obi"]


class Sources:
    """Word pools read once; every draw takes the caller's seeded generator."""

    def __init__(self):
        rows = []
        with open(JIEBA_DICT, encoding="utf-8") as handle:
            for line in handle:
                parts = line.split()
                if len(parts) == 3:
                    rows.append((parts[0], int(parts[1]), parts[2]))
        surnames = set(ZH_SURNAMES)
        holders = {}
        for word, _, tag in rows:
            if tag == "nr" and len(word) == 3 and word[0] in surnames:
                holders.setdefault(word[1:], set()).add(word[0])
        # Given names beginning with 家 are nearly all villages (李家庄, 王家湾).
        self.zh_given = sorted(given for given, found in holders.items() if len(found) >= ZH_GIVEN_MIN_SURNAMES
                               and given not in ZH_ROLES and not (set(given) & ZH_NOT_NAME)
                               and not given.startswith("家"))
        self.zh_translit = sorted(w for w, f, t in rows if t == "nrt" and 3 <= len(w) <= 5
                                  and all(c in ZH_TRANSLIT for c in w) and w[-1] not in "亚国州")
        self.zh_cities = sorted(w for w, f, t in rows if t == "ns" and 3 <= len(w) <= 4 and w.endswith("市")
                                and "省" not in w and "各" not in w)
        self.zh_districts = sorted(w for w, f, t in rows if t == "ns" and 3 <= len(w) <= 4 and w.endswith(("区", "县"))
                                   and not w.endswith(("地区", "特区", "边区", "半区", "上区", "下区")))
        self.zh_stems = sorted(w for w, f, t in rows if t == "ns" and len(w) == 2 and f >= 50)
        self.zh_hospitals = sorted(w for w, f, t in rows if t == "nt" and w.endswith("医院") and len(w) >= 5)
        self.zh_orgs = sorted(w for w, f, t in rows if t == "nt" and w.endswith(("公司", "大学", "银行"))
                              and 4 <= len(w) <= 10)
        with open(WORDS, encoding="utf-8") as handle:
            words = [w.strip() for w in handle]
        self.en_proper = sorted(w for w in words if re.fullmatch(r"[A-Z][a-z]{3,9}", w))
        self.en_common = sorted(w for w in words if re.fullmatch(r"[a-z]{4,8}", w))

    def zh_person(self, rng):
        r = rng.random()
        if r < 0.08:
            return rng.choice(ZH_COMPOUND) + rng.choice(self.zh_given)
        if r < 0.25:
            return self.zh_surname(rng) + rng.choice(rng.choice(self.zh_given))
        return self.zh_surname(rng) + rng.choice(self.zh_given)

    def zh_surname(self, rng):
        return rng.choice(ZH_SURNAMES[:40]) if rng.random() < 0.7 else rng.choice(ZH_SURNAMES)

    def en_given(self, rng):
        return rng.choice(EN_GIVEN)

    def en_surname(self, rng):
        return rng.choice(EN_SURNAMES_SHAPED) if rng.random() < 0.3 else rng.choice(self.en_proper)

    def en_town(self, rng):
        stem = rng.choice(self.en_proper)
        return stem + rng.choice(["", "", "ville", "ton", " Falls", "field", " Heights", "borough"])

    def en_street(self, rng):
        return rng.choice(self.en_common) + rng.choice([" st", " rd", " ave", " lane", " dr", " ct", " blvd"])

    def zh_road(self, rng):
        return rng.choice(self.zh_stems) + rng.choice(["路", "大道", "街", "东路", "西路", "中路", "南路"])

    def zh_building(self, rng):
        return rng.choice(self.zh_stems) + rng.choice(["时代广场", "大厦", "购物中心", "商城", "国际公寓", "花园",
                                                       "万达广场", "银座", "新天地"])


def luhn_sum(digits, doubled_parity):
    """Luhn sum of the digits, doubling every second one counted from the right."""
    total = 0
    for index, digit in enumerate(reversed(digits)):
        if index % 2 == doubled_parity:
            digit *= 2
            digit -= 9 if digit > 9 else 0
        total += digit
    return total


def luhn_complete(rng, prefix, length):
    """A card number of the given length that passes the Luhn check."""
    digits = [int(c) for c in prefix] + [rng.randrange(10) for _ in range(length - len(prefix) - 1)]
    return "".join(map(str, digits)) + str((10 - luhn_sum(digits, 0) % 10) % 10)


def luhn_valid(number):
    return luhn_sum([int(c) for c in number if c.isdigit()], 1) % 10 == 0


ID_WEIGHTS = [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2]
ID_CHECK = "10X98765432"


def id_card_check(first17):
    return ID_CHECK[sum(int(c) * w for c, w in zip(first17, ID_WEIGHTS)) % 11]


def zh_id_card(rng):
    region = rng.choice(["110105", "310104", "440305", "330106", "510107", "420111", "320102", "610113"])
    year = rng.randrange(1930, 2010)
    body = f"{region}{year}{rng.randrange(1, 13):02d}{rng.randrange(1, 29):02d}{rng.randrange(1000):03d}"
    return body + id_card_check(body)


def id_card_valid(number):
    return len(number) == 18 and number[:17].isdigit() and id_card_check(number[:17]) == number[17]


def random_shuffled(rng, items):
    items = list(items)
    rng.shuffle(items)
    return items
