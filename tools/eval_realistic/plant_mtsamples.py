#!/usr/bin/python3
"""Turns the real dictated reports of the text_mtsamples corpus into two evaluation folders:

- untouched/: each report as it is (section headings on their own lines), no gold; the
  evaluator measures there how many ordinary words the program replaces;
- planted/: the same reports with synthetic identifiers standing where the source put its
  placeholders ("Dr. XYZ", "seen ABC today", "ABC Hospital", "MR#: 0000000", "XX-year-old") and
  in place of the dates it kept, with gold.jsonl for them.

Nothing here is training data; the folders are written outside the repository.

    /usr/bin/python3 tools/eval_realistic/plant_mtsamples.py --out DIR [--corpus CSV]
"""

import argparse
import csv
import json
import pathlib
import random
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from fragments import Fragments  # noqa: E402
from sources import Sources  # noqa: E402

DEFAULT_CORPUS = pathlib.Path("/work/shared/corpus/text_mtsamples/mtsamples_first322.csv")
SEED = 322
HEADING_BREAK = re.compile(r",\s*(?=[A-Z][A-Z0-9 /&()#-]{2,}:)")

# Placeholder shapes and what stands there in a real report, first match wins.
PLACEHOLDERS = [
    (re.compile(r"(?<=\bDr\. )(?:XYZ|ABC|XXX|[XYBJ])\b|^XYZ(?=, M\.D\.)", re.M), "provider"),
    (re.compile(r"\b(?:ABCD|ABC)(?= (?:General Hospital|Hospital|Radiology|Urology)\b)"), "facility"),
    (re.compile(r"(?<=\bat )ABCD\b"), "facility"),
    (re.compile(r"\bABC(?= Avenue\b)"), "street"),
    (re.compile(r"(?<=,)City(?=, STATE)"), "town"),
    (re.compile(r"(?<=MR#:  )0000000\b"), "mrn"),
    (re.compile(r"\bXX(?=-year-old\b)"), "age"),
    (re.compile(r"\b(?:XXXX|ABC)\b(?= (?:today|was seen|along)\b|, XXXX| ,MR#)"), "person"),
    (re.compile(r"(?<=, )XXXX\b"), "person"),
    (re.compile(r"(?<=following )XXXX\b"), "person"),
    (re.compile(r"\b\d{1,2}/\d{1,2}/\d{2,4}\b"), "date"),
]


def report_text(row):
    return HEADING_BREAK.sub("\n", row["transcription"].strip()).replace(":,", ":") + "\n"


def replacement(kind, original, fragments):
    rng = fragments.rng
    if kind == "provider":
        return fragments.en_surname(category="PROVIDER")
    if kind == "facility":
        return (fragments.pick(fragments.src.en_proper), "FACILITY", "hospital")
    if kind == "street":
        return (fragments.pick(fragments.src.en_proper), "ADDRESS", "street")
    if kind == "town":
        return fragments.en_town(lower=False)
    if kind == "mrn":
        return ("".join(str(rng.randrange(10)) for _ in original), "PATIENT_ID", "mrn")
    if kind == "age":
        return fragments.old_age()
    if kind == "person":
        return fragments.en_first(lower=False)
    month, day, year = original.split("/")
    shape_year = str(rng.randrange(1990, 2024))[-len(year):]
    return (f"{rng.randrange(1, 13):0{len(month)}d}/{rng.randrange(1, 29):0{len(day)}d}/{shape_year}", "DATE",
            "full_date")


def plant(text, document, fragments):
    """The text with every placeholder replaced, and the gold spans of what was planted."""
    found = []
    taken = [False] * len(text)
    for pattern, kind in PLACEHOLDERS:
        for match in pattern.finditer(text):
            if any(taken[match.start():match.end()]):
                continue
            found.append((match.start(), match.end(), kind))
            taken[match.start():match.end()] = [True] * (match.end() - match.start())
    pieces, spans, cursor, offset = [], [], 0, 0
    for start, end, kind in sorted(found):
        value, category, identifier_kind = replacement(kind, text[start:end], fragments)
        pieces.append(text[cursor:start])
        offset += start - cursor
        spans.append({"document": document, "start": offset, "end": offset + len(value), "text": value,
                      "category": category, "kind": identifier_kind})
        pieces.append(value)
        offset += len(value)
        cursor = end
    pieces.append(text[cursor:])
    return "".join(pieces), spans


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("--corpus", type=pathlib.Path, default=DEFAULT_CORPUS)
    args = parser.parse_args()
    fragments = Fragments(random.Random(SEED), Sources())
    untouched, planted = args.out / "untouched", args.out / "planted"
    untouched.mkdir(parents=True, exist_ok=True)
    planted.mkdir(parents=True, exist_ok=True)
    gold = []
    with open(args.corpus, encoding="utf-8", newline="") as handle:
        for number, row in enumerate(csv.DictReader(handle)):
            document = f"en_{number:03d}_mtsamples.txt"
            text = report_text(row)
            (untouched / document).write_text(text, encoding="utf-8")
            text, spans = plant(text, document, fragments)
            (planted / document).write_text(text, encoding="utf-8")
            gold.extend(spans)
    with open(planted / "gold.jsonl", "w", encoding="utf-8") as handle:
        for span in gold:
            handle.write(json.dumps(span, ensure_ascii=False) + "\n")
    print(f"{number + 1} reports; {len(gold)} planted identifiers in {planted}")


if __name__ == "__main__":
    main()
