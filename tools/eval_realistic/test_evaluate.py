"""The evaluator's alignment decides every figure it reports: a source line, the program's output
line for it, and what the evaluator must conclude about each gold span.

    /usr/bin/python3 -m unittest discover -s tools/eval_realistic -p 'test_*.py'
"""

import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import evaluate  # noqa: E402

TOKEN = "LK_PERSON_ABCDEFGH23"
PREFIX = "[TraceID:LK-T-ABCDEF234567] "


def span_verdict(source, output, text, category="PERSON", occurrence=0):
    start = -1
    for _ in range(occurrence + 1):
        start = source.index(text, start + 1)
    lines = evaluate.strip_output(output, evaluate.pseudonym_pattern())
    flags = evaluate.kept_map(source, lines)
    return evaluate.verdict({"start": start, "end": start + len(text), "text": text, "category": category}, flags)


class VerdictTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (source, output, gold text, category, expected)
            ("seen by dr smith today", f"{PREFIX}seen by dr {TOKEN} today", "smith", "PROVIDER", "replaced"),
            ("seen by dr smith today", f"{PREFIX}seen by dr smith today", "smith", "PROVIDER", "survived"),
            ("肖国栋主任医师查房", f"{PREFIX}{TOKEN}栋主任医师查房", "肖国栋", "PROVIDER", "partial"),
            ("Mrs. Van der Berg called", f"{PREFIX}Mrs. Van der {TOKEN} called", "Van der Berg", "PERSON", "partial"),
            # A shifted date keeps its form, so digits it shares with the original are no leak.
            ("f/u 7/26 at clinic", f"{PREFIX}f/u 9/20 at clinic", "7/26", "DATE", "replaced"),
            ("f/u 7/26 at clinic", f"{PREFIX}f/u 7/26 at clinic", "7/26", "DATE", "survived"),
            # Two pseudonyms glued together and an upper-case neighbour stay tokens, never source text.
            ("JOHN SMITH DRIVES", f"{PREFIX}{TOKEN}{TOKEN} DRIVES", "JOHN SMITH", "PERSON", "replaced"),
            ("card 4111 1111 1111 1111 ok", f"{PREFIX}card {TOKEN} 1111 ok", "4111 1111 1111 1111", "ACCOUNT",
             "partial"),
            ("pain 4/10, gave Lasix q12h", f"{PREFIX}pain 4/10, gave Lasix {TOKEN}", "q12h", "CLINICAL", "replaced"),
        ]
        for source, output, text, category, expected in cases:
            with self.subTest(source=source, text=text):
                self.assertEqual(span_verdict(source, output, text, category), expected)

    def test_the_same_name_twice_is_judged_at_its_own_place(self):
        source = "karen called; karen will visit"
        output = f"{PREFIX}{TOKEN} called; karen will visit"
        self.assertEqual(span_verdict(source, output, "karen", occurrence=0), "replaced")
        self.assertEqual(span_verdict(source, output, "karen", occurrence=1), "survived")

    def test_lines_map_one_to_one_and_empty_lines_carry_no_prefix(self):
        source = "pt ok\n\nwife sal here\n"
        output = f"{PREFIX}pt ok\n\n{PREFIX}wife {TOKEN} here\n"
        self.assertEqual(span_verdict(source, output, "sal"), "replaced")
        self.assertEqual(span_verdict(source, output, "pt ok", "CLINICAL"), "survived")


class PseudonymShapeTest(unittest.TestCase):
    def test_masks_exactly_one_generated_token(self):
        pattern = evaluate.pseudonym_pattern()
        self.assertEqual(pattern.findall(f"{TOKEN}{TOKEN}X"), [TOKEN, TOKEN])
        self.assertEqual(pattern.sub("#", f"{TOKEN}ABC"), "#ABC")


class TerminalTest(unittest.TestCase):
    def test_withheld_sources_are_read_from_the_terminal_list(self):
        stdout = ("闸门 / Gate: PARTIAL\n" + evaluate.WITHHELD_HEADER + "\n/tmp/x/sources/en_005_referral.txt\n"
                  "  INDEPENDENT_RESIDUAL_SCAN_FAILED: 独立复检 / residual\n/tmp/x/sources/zh_002_huli.txt\n"
                  "  TEXT_DECODE_FAILED: x\n（清单另存于 / list kept in /tmp/x/withheld_sources.txt）\n")
        self.assertEqual(evaluate.withheld_names(stdout), {"en_005_referral.txt": ["INDEPENDENT_RESIDUAL_SCAN_FAILED"],
                                                           "zh_002_huli.txt": ["TEXT_DECODE_FAILED"]})
        self.assertEqual(evaluate.withheld_names("闸门 / Gate: PASS\n"), {})

    def test_only_prefixed_lines_make_a_released_text_output(self):
        self.assertTrue(evaluate.is_text_output(f"{PREFIX}a\n\n{PREFIX}b\n"))
        self.assertTrue(evaluate.is_text_output("\n"))
        self.assertFalse(evaluate.is_text_output(f"{PREFIX}a\nREADME\n"))


if __name__ == "__main__":
    unittest.main()
