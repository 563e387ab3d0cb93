"""Slot filling of marked free-written documents: the labels must sit on the drawn values, in the
shape and case of the originals, and never on clinical terms or record numbers.

    /usr/bin/python3 -m unittest discover -s tools/model -p 'test_*.py'
"""

import pathlib
import random
import re
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import freetext  # noqa: E402
from generate import Generator  # noqa: E402
from inventory import Inventory  # noqa: E402

INVENTORY = Inventory(
    en_first=["Alice", "Bruno", "Carmen"], en_last=["Okafor", "Lindqvist", "Baker"], en_last_common=["Baker"],
    en_pseudo=[], en_word_names=[], cn_surnames=["王", "李", "欧阳"], cn_frequent=["王", "李"], cn_compound=["欧阳"],
    cn_given=["建国", "秀英", "敏"], en_cities=["Fresno", "Dayton"], en_states=["Ohio"], state_codes=["OH"],
    en_streets=["Maple"], street_suffixes=["Street"], en_words=["walnut", "harbor"], cn_cities=["苏州市", "杭州市"],
    cn_districts=["姑苏区"], cn_provinces=["江苏省"], cn_roads=["人民"], cn_communities=["阳光"], cn_random_stems=["春晓"],
    road_suffixes=["路"], community_suffixes=["花园"], cn_departments=["心内科"], en_departments=["cardiology"],
    email_domains=["example.org"], en_clinical=["Lasix"], cn_clinical=["高血压"])

DOCUMENT = (
    "pt [[PERSON|full_name|maribel ocampo]] seen by DR [[PROVIDER|surname|NAKASHIMA]], [[CLINICAL|drug|vanc]] cont\n"
    "son [[PERSON|first_name|Tino]] from [[ADDRESS|city|El Paso]] on [[DATE|month_day|3/16]], ph [[PHONE|phone|(626) 555-0137]]\n"
    "MRN [[PATIENT_ID|mrn|00482913]]; [[PROVIDER|full_name|Okafor, Alice M.]] signed [[DATE|full_date|March 3rd, 2021]]\n"
    "患者[[PERSON|full_name|王秀英]]，身份证[[GOVERNMENT_ID|id_card|320102198001011234]]，[[PROVIDER|surname|李]]医生查房\n")


def filler(rng, frozen=frozenset()):
    return freetext.Filler(Generator(INVENTORY, rng), rng, set(frozen), set())


def parsed(text):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "en_001_note.txt"
        path.write_text(text, encoding="utf-8")
        return freetext.parse(str(path))


class FillTest(unittest.TestCase):
    def test_labels_sit_on_redrawn_values_in_the_original_shape(self):
        doc = parsed(DOCUMENT)
        for seed in range(30):
            rng = random.Random(seed)
            text, spans = freetext.fill(doc, filler(rng), rng, keep_share=0.0)
            labelled = {}
            for start, end, base in spans:
                value = text[start:end]
                self.assertTrue(value and value == value.strip(), (seed, value))
                labelled.setdefault(base, []).append(value)
            lines = text.split("\n")
            # The clinical term stays unlabelled and as written; the record number is redrawn and
            # left out of the loss.
            self.assertIn("vanc cont", lines[0])
            self.assertEqual(labelled.get("IGNORE"), [re.search(r"MRN (\d+);", lines[2]).group(1)])
            self.assertTrue(re.fullmatch(r"\d{8}", labelled["IGNORE"][0]))
            cases = [
                (r"pt ([a-z]+) ([a-z]+) seen by DR ([A-Z]+),", ["GIVENNAME1", "LASTNAME1", "LASTNAME1"], lines[0]),
                (r"from (.+) on (\d{1,2}/\d{1,2}), ph (\(\d{3}\) \d{3}-\d{4})$", ["CITY", "DATE", "TEL"], lines[1]),
                (r"; ([A-Z][a-z]+), ([A-Z][a-z]+) ([A-Z]\.) signed ([A-Z][a-z]+ \d+(?:st|nd|rd|th), \d{4})$",
                 ["LASTNAME1", "GIVENNAME1", "GIVENNAME2", "DATE"], lines[2]),
            ]
            for pattern, bases, line in cases:
                m = re.search(pattern, line)
                self.assertIsNotNone(m, (seed, pattern, line))
                for value, base in zip(m.groups(), bases):
                    self.assertIn(value, labelled.get(base, []), (seed, line, base))
            m = re.fullmatch(r"患者(.)(.+)，身份证(\d{17}[\dX])，(欧阳|.)医生查房", lines[3])
            self.assertIsNotNone(m, lines[3])
            self.assertEqual(labelled["IDCARD"], [m.group(3)])
            self.assertIn(m.group(4), labelled["LASTNAME1"])

    def test_keeping_every_value_labels_the_originals(self):
        doc = parsed(DOCUMENT)
        rng = random.Random(1)
        text, spans = freetext.fill(doc, filler(rng), rng, keep_share=1.0)
        self.assertEqual(text, doc[1])
        got = [(text[s:e], base) for s, e, base in spans]
        for expected in [("maribel", "GIVENNAME1"), ("ocampo", "LASTNAME1"), ("NAKASHIMA", "LASTNAME1"),
                         ("El Paso", "CITY"), ("3/16", "DATE"), ("(626) 555-0137", "TEL"), ("Okafor", "LASTNAME1"),
                         ("Alice", "GIVENNAME1"), ("M.", "GIVENNAME2"), ("王", "LASTNAME1"), ("秀英", "GIVENNAME1"),
                         ("320102198001011234", "IDCARD"), ("李", "LASTNAME1"), ("00482913", "IGNORE")]:
            self.assertIn(expected, got)
        self.assertFalse([g for g in got if g[0] == "vanc"])

    def test_a_name_met_again_gets_the_same_replacement(self):
        doc = parsed("[[PERSON|full_name|Carmen Baker]] called. [[PERSON|surname|Baker]] is her daughter.\n"
                     "[[PERSON|full_name|王建国]]来院，[[PERSON|surname|王]]先生诉头痛\n")
        for seed in range(10):
            rng = random.Random(seed)
            text, _ = freetext.fill(doc, filler(rng), rng, keep_share=0.0)
            m = re.fullmatch(r"\w+ (\w+) called\. (\w+) is her daughter\.\n(欧阳|.).+来院，(欧阳|.)先生诉头痛\n", text)
            self.assertIsNotNone(m, text)
            self.assertEqual(m.group(1), m.group(2))
            self.assertEqual(m.group(3), m.group(4))

    def test_names_of_the_frozen_set_are_never_drawn(self):
        doc = parsed("seen with [[PERSON|first_name|Tino]] and [[PERSON|surname|Reyes]]\n")
        for seed in range(20):
            rng = random.Random(seed)
            f = filler(rng, frozen={"alice", "bruno", "okafor", "lindqvist"})
            text, _ = freetext.fill(doc, f, rng, keep_share=0.0)
            self.assertEqual(text, "seen with Carmen and Baker\n")


class UnitsTest(unittest.TestCase):
    def test_units_are_normalised_lines_or_segments_with_their_labels(self):
        text = "姓名：王敏，电话：13812345678\nNote: seen by Baker\n12345\n"
        spans = [[3, 4, "LASTNAME1"], [4, 5, "GIVENNAME1"], [9, 20, "TEL"], [35, 40, "LASTNAME1"]]
        shapes = set()
        for seed in range(20):
            for unit in freetext.units(text, spans, "zh", random.Random(seed)):
                self.assertNotIn("：", unit["text"])
                self.assertNotIn("12345\n", unit["text"])
                got = {unit["text"][s:e]: base for s, e, base in unit["spans"]}
                for value, base in (("王", "LASTNAME1"), ("敏", "GIVENNAME1"), ("13812345678", "TEL"),
                                    ("Baker", "LASTNAME1")):
                    if value in unit["text"]:
                        self.assertEqual(got.get(value), base, unit)
                shapes.add(unit["text"])
        self.assertTrue({"姓名:王敏,电话:13812345678", "姓名:王敏", "电话:13812345678", "Note: seen by Baker"} <= shapes)


if __name__ == "__main__":
    unittest.main()
