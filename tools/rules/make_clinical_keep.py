#!/usr/bin/env python3
"""Writes assets/rules/clinical_keep.json: the clinical terms that are never identifiers on their
own. The curated vocabulary is clinical_keep_terms.txt, the shorthand clinical_shorthand.txt, the
English drug names clinical_drugs_en.txt, the words of English report headings and operative notes
clinical_report_terms_en.txt, and English words of the closed classes english_function_words.txt
(never an identifier alone); the dosing intervals (q4h, q4-6h, q12hr ...) are
generated here, since no list would name them all. Three smaller lists hold words that are clinical
only in a setting: in capitals (clinical_capital_terms.txt), before a value
(clinical_value_terms.txt), or beside a score such as 6/10 (clinical_score_terms.txt).

Run from the repository root:  /usr/bin/python3 tools/rules/make_clinical_keep.py
"""
import json
import pathlib

PACK_ID = "larkspan-clinical-keep"
VERSION = "2027.01.3"
DESCRIPTION = (
    "Curated bilingual clinical vocabulary (diagnoses, symptoms, drugs, procedures, anatomy, laboratory and "
    "imaging tests, hospital departments) and clinical shorthand (roles, units, tests, scales, grades, dosing "
    "frequencies) that is never sensitive on its own; capital_terms are clinical only in capitals, value_terms "
    "only before a value, score_terms make a value beside them a score."
)


def listed(path):
    """The terms of a list file: one per line, '#' starts a comment line."""
    terms = []
    for line in path.read_text(encoding="utf-8").splitlines():
        term = line.strip()
        if term and not term.startswith("#"):
            terms.append(term)
    return terms


def dosing_intervals():
    """q<n>h, q<n>hr, q<n>hrs, q<n>d, q<n>wk and ranges q<a>-<b>h for the intervals charts use."""
    hours = list(range(1, 25)) + [36, 48, 72]
    terms = []
    for n in hours:
        for unit in ("h", "hr", "hrs", "min"):
            terms.append(f"q{n}{unit}")
    for n in range(1, 8):
        terms += [f"q{n}d", f"q{n}wk", f"q{n}w"]
    for low in range(1, 24):
        for high in range(low + 1, 25):
            for unit in ("h", "hr", "hrs"):
                terms.append(f"q{low}-{high}{unit}")
    return terms


def unique(terms):
    """The terms in order, each once whatever its case."""
    seen = set()
    out = []
    for term in terms:
        key = term.casefold()
        if key not in seen:
            seen.add(key)
            out.append(term)
    return out


def main():
    here = pathlib.Path(__file__).resolve().parent
    root = here.parents[1]
    exact = unique(listed(here / "clinical_keep_terms.txt") + listed(here / "clinical_shorthand.txt")
                   + listed(here / "clinical_drugs_en.txt") + listed(here / "clinical_report_terms_en.txt")
                   + listed(here / "english_function_words.txt") + dosing_intervals())
    capital = listed(here / "clinical_capital_terms.txt")
    assert all(term == term.upper() for term in capital), "capital terms are written in capitals"
    folded = {term.casefold() for term in exact}
    # A word that is a term in any case or on its own needs no setting.
    conditional = {name: unique(listed(here / f"clinical_{name}_terms.txt")) for name in ("value", "score")}
    assert not folded & {term.casefold() for term in capital + conditional["value"]}, "already an exact term"
    document = {"pack_id": PACK_ID, "version": VERSION, "description": DESCRIPTION, "exact_terms": exact,
                "capital_terms": unique(capital), "value_terms": conditional["value"],
                "score_terms": conditional["score"]}
    target = root / "assets" / "rules" / "clinical_keep.json"
    target.write_text(json.dumps(document, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    print(f"{target}: {len(exact)} terms")


if __name__ == "__main__":
    main()
