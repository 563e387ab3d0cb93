#!/usr/bin/python3
"""Verifies the committed frozen set: every gold span matches its document, spans do not overlap,
structured values carry valid check digits, each language has at least 150 documents, and the
generator still reproduces the committed files byte for byte. Exit status 0 when all hold.

    /usr/bin/python3 tools/eval_realistic/check_set.py
"""

import collections
import filecmp
import json
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import make_set  # noqa: E402
from sources import id_card_valid, luhn_valid  # noqa: E402

MIN_DOCUMENTS = 150
CATEGORIES = {"PERSON", "PROVIDER", "ADDRESS", "FACILITY", "ORGANIZATION", "DATE", "PHONE", "EMAIL", "GOVERNMENT_ID",
              "PATIENT_ID", "ACCOUNT", "LICENSE", "QUASI_IDENTIFIER", "CLINICAL"}


def load_gold(folder):
    with open(folder / "gold.jsonl", encoding="utf-8") as handle:
        return [json.loads(line) for line in handle]


def span_faults(folder, gold):
    faults = []
    texts = {path.name: path.read_text(encoding="utf-8") for path in folder.glob("*.txt")}
    by_document = collections.defaultdict(list)
    for span in gold:
        text = texts.get(span["document"])
        if text is None:
            faults.append(f"{span['document']}: no such document")
            continue
        if text[span["start"]:span["end"]] != span["text"] or not span["text"].strip():
            faults.append(f"{span['document']}@{span['start']}: gold text {span['text']!r} does not match")
        if "\n" in span["text"]:
            faults.append(f"{span['document']}@{span['start']}: span crosses a line")
        if span["category"] not in CATEGORIES:
            faults.append(f"{span['document']}@{span['start']}: unknown category {span['category']}")
        if span["kind"] == "card" and not luhn_valid(span["text"]):
            faults.append(f"{span['document']}@{span['start']}: card fails the Luhn check")
        if span["kind"] == "id_card" and not id_card_valid(span["text"]):
            faults.append(f"{span['document']}@{span['start']}: ID card check digit wrong")
        if span["kind"] == "age" and int(span["text"]) < 90:
            faults.append(f"{span['document']}@{span['start']}: age under 90")
        by_document[span["document"]].append(span)
    for document, spans in by_document.items():
        spans.sort(key=lambda s: s["start"])
        for left, right in zip(spans, spans[1:]):
            if right["start"] < left["end"]:
                faults.append(f"{document}@{right['start']}: overlaps the span at {left['start']}")
    for language in ("en", "zh"):
        count = sum(1 for name in texts if name.startswith(language + "_"))
        if count < MIN_DOCUMENTS:
            faults.append(f"{language}: {count} documents, fewer than {MIN_DOCUMENTS}")
    return faults


def reproduction_faults(folder):
    with tempfile.TemporaryDirectory() as scratch:
        fresh = pathlib.Path(scratch)
        make_set.generate(fresh)
        names = sorted(p.name for p in folder.iterdir())
        if names != sorted(p.name for p in fresh.iterdir()):
            return ["the generator makes a different list of files"]
        _, mismatch, errors = filecmp.cmpfiles(folder, fresh, names, shallow=False)
        return [f"{name}: differs from what the generator writes" for name in mismatch + errors]


def main():
    folder = make_set.DEFAULT_OUT
    gold = load_gold(folder)
    faults = span_faults(folder, gold) + reproduction_faults(folder)
    for fault in faults:
        print(fault)
    print(f"{len(gold)} gold spans checked: {'OK' if not faults else f'{len(faults)} faults'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
