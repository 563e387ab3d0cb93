#!/usr/bin/python3
"""Writes the frozen realistic evaluation set: one UTF-8 text file per document and gold.jsonl.

The set is committed; rerunning this script with the same seed must reproduce it byte for byte
(check_set.py verifies that). Change the seed or a style only together with new baseline figures.

    /usr/bin/python3 tools/eval_realistic/make_set.py [--out DIR]
"""

import argparse
import json
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import styles_en  # noqa: E402
import styles_zh  # noqa: E402
from fragments import Fragments  # noqa: E402
from sources import Sources  # noqa: E402

SEED = 20261216
DOCUMENTS_PER_STYLE = {"en": 15, "zh": 20}
DEFAULT_OUT = pathlib.Path(__file__).resolve().parent / "set"


def flatten(line):
    for piece in line:
        if isinstance(piece, list):
            yield from flatten(piece)
        else:
            yield piece


def render(lines, document):
    """Document text and its gold spans (code-point offsets)."""
    text, spans = [], []
    offset = 0
    for number, line in enumerate(lines):
        if number:
            text.append("\n")
            offset += 1
        for piece in flatten(line):
            if isinstance(piece, str):
                chunk = piece
            else:
                chunk, category, kind = piece
                spans.append({"document": document, "start": offset, "end": offset + len(chunk), "text": chunk,
                              "category": category, "kind": kind})
            text.append(chunk)
            offset += len(chunk)
    return "".join(text) + "\n", spans


def generate(out):
    sources = Sources()
    rng = random.Random(SEED)
    fragments = Fragments(rng, sources)
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.txt"):
        old.unlink()
    gold = []
    for language, styles in (("en", styles_en.STYLES), ("zh", styles_zh.STYLES)):
        number = 0
        for _ in range(DOCUMENTS_PER_STYLE[language]):
            for style, make in styles:
                number += 1
                document = f"{language}_{number:03d}_{style}.txt"
                text, spans = render(make(fragments), document)
                (out / document).write_text(text, encoding="utf-8")
                gold.extend(spans)
    with open(out / "gold.jsonl", "w", encoding="utf-8") as handle:
        for span in gold:
            handle.write(json.dumps(span, ensure_ascii=False) + "\n")
    return gold


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    args = parser.parse_args()
    gold = generate(args.out)
    print(f"{len(list(args.out.glob('*.txt')))} documents, {len(gold)} gold spans in {args.out}")


if __name__ == "__main__":
    main()
