#!/usr/bin/python3
"""Turns marked-up documents into a plain-text evaluation set with gold spans.

    /usr/bin/python3 tools/eval_realistic/heldout/build_set.py RAW_DIR OUT_DIR

RAW_DIR holds UTF-8 .txt files named LANG_NNN_style.txt (LANG is en or zh). Inside them every
span to be scored is written as [[CATEGORY|kind|text]]; the text may hold anything but "]]" and
"[[" and "|". OUT_DIR gets the same files without the markup and gold.jsonl with one span a line:
document, start, end (code points), text, category, kind.
"""
import json, pathlib, re, sys

CATEGORIES = {"PERSON", "PROVIDER", "ADDRESS", "FACILITY", "ORGANIZATION", "DATE", "PHONE", "EMAIL",
              "GOVERNMENT_ID", "PATIENT_ID", "ACCOUNT", "LICENSE", "QUASI_IDENTIFIER", "CLINICAL"}
MARK = re.compile(r"\[\[([A-Z_]+)\|([a-z_]+)\|([^\[\]|]+)\]\]")

def main():
    raw, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    gold, errors = [], 0
    for path in sorted(raw.glob("*.txt")):
        if not re.fullmatch(r"(en|zh)_\d{3}_[a-z0-9]+\.txt", path.name):
            print(f"{path.name}: name must be LANG_NNN_style.txt"); errors += 1; continue
        source = path.read_text(encoding="utf-8")
        text, pos = [], 0
        length = 0
        for m in MARK.finditer(source):
            plain = source[pos:m.start()]
            if "[[" in plain or "]]" in plain:
                print(f"{path.name}: malformed markup near: {plain[-60:]!r}"); errors += 1
            text.append(plain); length += len(plain)
            category, kind, value = m.groups()
            if category not in CATEGORIES:
                print(f"{path.name}: unknown category {category}"); errors += 1
            if value != value.strip():
                print(f"{path.name}: span with outer blanks {value!r}"); errors += 1
            gold.append({"document": path.name, "start": length, "end": length + len(value), "text": value,
                         "category": category, "kind": kind})
            text.append(value); length += len(value); pos = m.end()
        tail = source[pos:]
        if "[[" in tail or "]]" in tail:
            print(f"{path.name}: malformed markup near: {tail[:60]!r}"); errors += 1
        text.append(tail)
        (out / path.name).write_text("".join(text), encoding="utf-8")
    with open(out / "gold.jsonl", "w", encoding="utf-8") as f:
        for g in gold:
            f.write(json.dumps(g, ensure_ascii=False) + "\n")
    counts = {}
    for g in gold:
        counts[g["category"]] = counts.get(g["category"], 0) + 1
    print(f"{len(list(out.glob('*.txt')))} documents, {len(gold)} spans: {counts}; errors: {errors}")
    sys.exit(1 if errors else 0)

main()
