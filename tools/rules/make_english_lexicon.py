#!/usr/bin/env python3
"""Writes assets/rules/english_lexicon.txt.gz: which English words are ordinary words and which are
written only as proper nouns, so that a rule can tell "son ok" from "son winifred" in text written
all in lower or upper case, where capitals say nothing.

Sources: Debian's wamerican word list (SCOWL; `apt-get install wamerican`) and the clinical lists
beside this script (shorthand, drugs, the English terms of the keep list), which count as ordinary
words: "per ngt", "dr appt" and "son ekg" name no one.

  [common]  a word the list writes in lower case, or a clinical term (folded to lower case)
  [proper]  a word the list writes with a capital, not in capitals (Winifred, Smith; not EKG), folded
  [not_a_name]  proper nouns that name no one (months, peoples, trademarks): english_proper_not_names.txt

Possessives are left out ("Smith's" adds nothing to "Smith"). The file is gzip-compressed (a
fifth of the size) with no time stamp, so the same lists give the same bytes. Run from the
repository root:
  /usr/bin/python3 tools/rules/make_english_lexicon.py
"""
import gzip
import io
import pathlib
import re

VERSION = "2027.01.3"
WORD_LIST = pathlib.Path("/usr/share/dict/american-english")
NOTICE = """\
# Derived from SCOWL (Spell Checker Oriented Word Lists) as packaged by Debian (wamerican):
#   Copyright 2000-2011 by Kevin Atkinson
#   Permission to use, copy, modify, distribute and sell these word lists, the associated scripts,
#   the output created from the scripts, and its documentation for any purpose is hereby granted
#   without fee, provided that the above copyright notice appears in all copies and that both that
#   copyright notice and this permission notice appear in supporting documentation. Kevin Atkinson
#   makes no representations about the suitability of this array for any purpose. It is provided
#   "as is" without express or implied warranty.
#   (See /usr/share/doc/wamerican/copyright for the notices of the lists SCOWL draws on.)
"""
WORD = re.compile(r"^[^\W\d_][\w'’\-]*$")


def listed(path):
    """The terms of a list file: one per line, '#' starts a comment line."""
    return [line.strip() for line in path.read_text(encoding="utf-8").splitlines()
            if line.strip() and not line.strip().startswith("#")]


def main():
    here = pathlib.Path(__file__).resolve().parent
    root = here.parents[1]
    entries = [line.strip() for line in WORD_LIST.read_text(encoding="utf-8").splitlines() if line.strip()]
    entries = [entry for entry in entries if not entry.endswith("'s") and WORD.match(entry)]
    common = {entry.casefold() for entry in entries if not entry[0].isupper()}
    clinical = listed(here / "clinical_shorthand.txt") + listed(here / "clinical_drugs_en.txt") + \
        listed(here / "clinical_report_terms_en.txt") + [
        term for term in listed(here / "clinical_keep_terms.txt") if term.isascii()]
    for term in clinical:
        common.update(word.casefold() for word in re.split(r"[\s/]+", term) if WORD.match(word))
    proper = {entry.casefold() for entry in entries if entry[0].isupper() and not entry.isupper()}
    target = root / "assets" / "rules" / "english_lexicon.txt.gz"
    with io.StringIO(newline="\n") as out:
        out.write(f"# LarkSpan English lexicon {VERSION}, written by tools/rules/make_english_lexicon.py\n")
        out.write(NOTICE)
        out.write("[common]\n")
        out.writelines(word + "\n" for word in sorted(common))
        out.write("[proper]\n")
        out.writelines(word + "\n" for word in sorted(proper))
        out.write("[not_a_name]\n")
        out.writelines(word + "\n" for word in sorted({w.casefold() for w in listed(here / "english_proper_not_names.txt")}))
        text = out.getvalue()
    with target.open("wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as packed:
        packed.write(text.encode("utf-8"))
    print(f"{target}: {len(common)} common words, {len(proper)} proper nouns")


if __name__ == "__main__":
    main()
