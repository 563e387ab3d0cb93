#!/usr/bin/python3
"""End-to-end detection measure: runs the built program on a folder of text documents and compares
what it released with the gold spans.

    /usr/bin/python3 tools/eval_realistic/evaluate.py [--set DIR] [--larkspan PATH] [--runs N]
                                                      [--json FILE] [--markdown FILE]

The folder holds UTF-8 .txt documents and, optionally, gold.jsonl (document, start, end in code
points, text, category). The documents are copied to a scratch folder (the program only ever
reads its sources, but the scratch copy keeps the private project state beside them), the
program runs with a throw-away key, and every released file is aligned line by line with its
source. Per language (the document name's prefix before "_") and category it reports:

- survived: gold identifiers whose original text is still at its place in a released file;
- partial: identifiers of which some letters or digits are still at their place (shifted dates
  keep their form by design, so a date counts only when it survives whole);
- recall: identifiers neither survived nor partial, over the identifiers in released files;
- over-redaction: CLINICAL tokens replaced or altered, over the CLINICAL tokens in released files;
- withheld: documents the program did not deliver (named on the terminal), and any document
  neither delivered nor named (silently dropped: reported apart, it is a fault of its own).

Without gold.jsonl it measures over-redaction alone: the words of released files that were
replaced, leaving out date-shaped words and the source's own placeholders.
"""

import argparse
import collections
import difflib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_SET = pathlib.Path(__file__).resolve().parent / "set"
DEFAULT_LARKSPAN = REPO / "build/release/bin/larkspan"
TOKEN_SHAPE_HEADER = REPO / "src/larkspan/records/token_shape.hpp"

TRACE_PREFIX = re.compile(r"^\[TraceID:[^\]]*\] ")
DATA_FOLDER_LINE = re.compile(r"^脱敏数据（可分析） / De-identified data: (.+)$", re.M)
WITHHELD_HEADER = "未交付的源文件 / Source files not delivered:"
NAMES_ADDRESSES_DATES = ("PERSON", "PROVIDER", "ADDRESS", "FACILITY", "ORGANIZATION", "DATE")
CLINICAL = "CLINICAL"
# Standing in for a pseudonym in an output line: a private-use character matches nothing in a source.
TOKEN_STANDIN = "\ue000"
WORD = re.compile(r"\w+(?:['’]\w+)*")
DATE_SHAPED = re.compile(r"\b\d{1,4}[/.-]\d{1,2}(?:[/.-]\d{2,4})?\b")
PLACEHOLDER = re.compile(r"^(?:X+|XYZ|ABC|ABCD|xyz|abc)$")


def pseudonym_pattern():
    """The pseudonyms the program writes, with the token length read from the header that both
    its generator and its detectors use, so the two never disagree."""
    header = TOKEN_SHAPE_HEADER.read_text(encoding="utf-8")
    length = int(re.search(r"PSEUDONYM_TOKEN_LENGTH\s*=\s*(\d+)", header).group(1))
    return re.compile(r"LK_[A-Z]+_[A-Z2-7]{%d}" % length)


def language_of(document):
    return document.split("_", 1)[0]


def load_gold(folder):
    path = folder / "gold.jsonl"
    if not path.exists():
        return None
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle]


# Running the program -------------------------------------------------------------------------------

def run_program(larkspan, documents, scratch):
    """Copies the documents, runs one de-identification job, returns (data folder or None,
    withheld source names, terminal output, exit status, seconds)."""
    sources = scratch / "sources"
    sources.mkdir()
    for path in documents:
        shutil.copyfile(path, sources / path.name)
    output = scratch / "out"
    output.mkdir()
    environment = dict(os.environ, LARKSPAN_PRIVATE_ROOT=str(scratch / "private"), HOME=str(scratch / "home"))
    started = time.monotonic()
    completed = subprocess.run([str(larkspan), "deidentify", str(sources), "--output", str(output), "--no-key-persist"],
                               capture_output=True, text=True, env=environment, stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - started
    match = DATA_FOLDER_LINE.search(completed.stdout)
    data_folder = pathlib.Path(match.group(1).strip()) if match else None
    return data_folder, withheld_names(completed.stdout), completed.stdout + completed.stderr, completed.returncode, seconds


def withheld_names(stdout):
    """Source file name -> issue codes, as listed under the terminal's withheld heading (a path,
    then its issues indented, each "CODE: explanation")."""
    if WITHHELD_HEADER not in stdout:
        return {}
    names, current = {}, None
    for line in stdout.split(WITHHELD_HEADER, 1)[1].splitlines():
        if line.startswith("（"):
            break
        if line.startswith(" ") and current is not None:
            names[current].append(line.strip().split(":", 1)[0])
        elif line:
            current = pathlib.Path(line.strip()).name
            names[current] = []
    return names


def is_text_output(text):
    """A released text output: every line that is not empty carries a trace prefix (an empty
    source gives an output without any)."""
    return all(TRACE_PREFIX.match(line) for line in text.split("\n") if line.strip())


def strip_output(text, pseudonym):
    return [pseudonym.sub(TOKEN_STANDIN, TRACE_PREFIX.sub("", line)) for line in text.split("\n")]


def pair_by_run_state(scratch, data_folder):
    """Source name -> released output text, from the run state the program keeps in the private
    folder (source path beside the delivered paths); None when there is no such record."""
    states = list((scratch / "private").glob("projects/*/run_state.json"))
    if len(states) != 1:
        return None
    pairs = {}
    for result in json.loads(states[0].read_text(encoding="utf-8")).get("results", []):
        outputs = [data_folder / relative for relative in result.get("safe_relative_paths", [])]
        outputs = [path for path in outputs if path.is_file()]
        if len(outputs) == 1:
            pairs[pathlib.Path(result["source_path"]).name] = outputs[0].read_text(encoding="utf-8")
    return pairs


def released_pairs(scratch, data_folder, sources):
    if data_folder is None or not data_folder.exists():
        return {}
    pairs = pair_by_run_state(scratch, data_folder)
    if pairs is None:
        # The delivery names files by anonymous identifiers only; guessing pairs by content would
        # make every figure below doubtful.
        raise SystemExit("no run state in the private folder: cannot tell which output belongs to which source")
    return {name: text for name, text in pairs.items() if name in sources and is_text_output(text)
            and text.count("\n") == sources[name].count("\n")}


# Alignment ----------------------------------------------------------------------------------------

def kept_characters(source_line, output_line):
    """For each character of the source line, whether it stands unchanged in the output line."""
    kept = [False] * len(source_line)
    matcher = difflib.SequenceMatcher(None, source_line, output_line, autojunk=False)
    for tag, a0, a1, _, _ in matcher.get_opcodes():
        if tag == "equal":
            for index in range(a0, a1):
                kept[index] = True
    return kept


def kept_map(source_text, output_lines):
    """Per-character kept flags for a whole document (line breaks count as kept)."""
    flags = []
    for number, line in enumerate(source_text.split("\n")):
        if number:
            flags.append(True)
        output = output_lines[number] if number < len(output_lines) else ""
        flags.extend(kept_characters(line, output) if line else [])
    return flags


def verdict(span, flags):
    """'survived', 'partial' or 'replaced' for a gold span."""
    inner = [flags[index] for index in range(span["start"], span["end"])
             if span["text"][index - span["start"]].isalnum()]
    if inner and all(inner):
        return "survived"
    if any(inner) and span["category"] != "DATE":
        return "partial"
    return "replaced"


# Figures --------------------------------------------------------------------------------------------

def new_row(group):
    if group == CLINICAL:
        return {"gold": 0, "released": 0, "altered": 0}
    return {"gold": 0, "released": 0, "survived": 0, "partial": 0}


def span_groups(span):
    if span["category"] == CLINICAL:
        return [CLINICAL]
    family = "names, addresses, dates" if span["category"] in NAMES_ADDRESSES_DATES else "structured values"
    return [span["category"], family, "all identifiers"]


def score_gold(sources, pairs, gold):
    flags = {name: kept_map(sources[name], lines) for name, lines in pairs.items()}
    rows = {}
    failures = []
    for span in gold:
        language = language_of(span["document"])
        groups = span_groups(span)
        for group in groups:
            rows.setdefault((language, group), new_row(group))["gold"] += 1
        if span["document"] not in flags:
            continue
        result = verdict(span, flags[span["document"]])
        if span["category"] == CLINICAL:
            result = "altered" if result != "survived" else None
        elif result == "replaced":
            result = None
        for group in groups:
            row = rows[(language, group)]
            row["released"] += 1
            if result:
                row[result] += 1
        if result:
            failures.append({"document": span["document"], "start": span["start"], "text": span["text"],
                             "category": span["category"], "kind": span["kind"], "verdict": result})
    return rows, failures


def score_words(sources, pairs):
    """Over-redaction without gold: source words that did not come through unchanged."""
    total, replaced = 0, collections.Counter()
    for name, lines in pairs.items():
        text = sources[name]
        flags = kept_map(text, lines)
        for match in WORD.finditer(text):
            word = match.group()
            if PLACEHOLDER.match(word) or any(d.start() <= match.start() < d.end() for d in DATE_SHAPED.finditer(
                    text, max(0, match.start() - 12), match.end() + 12)):
                continue
            total += 1
            if not all(flags[match.start():match.end()]):
                replaced[word] += 1
    return {"words": total, "replaced": sum(replaced.values()), "most_replaced": replaced}


def evaluate_once(folder, larkspan, keep=None):
    """Counts of one run (ratios come after pooling)."""
    documents = sorted(folder.glob("*.txt"))
    gold = load_gold(folder)
    sources = {path.name: path.read_text(encoding="utf-8") for path in documents}
    pseudonym = pseudonym_pattern()
    scratch = pathlib.Path(keep) if keep else pathlib.Path(tempfile.mkdtemp(prefix="larkspan-eval-"))
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        data_folder, withheld, terminal, status, seconds = run_program(larkspan, documents, scratch)
        if data_folder is None:
            # Nothing was published: every document stayed behind, named or not.
            withheld = {path.name: [] for path in documents}
        pairs = {name: strip_output(text, pseudonym)
                 for name, text in released_pairs(scratch, data_folder, sources).items()}
    finally:
        if not keep:
            shutil.rmtree(scratch, ignore_errors=True)
    files = collections.defaultdict(lambda: {"documents": 0, "released": 0, "withheld": 0, "dropped": 0})
    for name in sources:
        row = files[language_of(name)]
        row["documents"] += 1
        if name in pairs:
            row["released"] += 1
        elif name in withheld:
            row["withheld"] += 1
        else:
            row["dropped"] += 1
    run = {"exit_status": status, "seconds": round(seconds, 1), "delivery_published": data_folder is not None,
           "files": dict(files), "withheld_documents": withheld}
    if status not in (0, 2) and not pairs:
        run["terminal"] = terminal[-4000:]
    if gold is None:
        run["over_redaction_words"] = score_words(sources, pairs)
    else:
        rows, failures = score_gold(sources, pairs, gold)
        run["categories"] = {f"{language}/{group}": row for (language, group), row in sorted(rows.items())}
        run["failures"] = failures
    return run


def ratio(part, whole):
    return round(part / whole, 4) if whole else None


def add_counts(total, counts):
    for key, value in counts.items():
        total[key] = total.get(key, 0) + value


def pool(folder, larkspan, runs):
    """One report over several runs: each run draws a new project key, hence new pseudonyms, and
    the residual checks see different text, so single runs differ a little. Counts are summed."""
    report = {"set": str(folder), "larkspan": str(larkspan), "runs": [], "files": {}}
    words = None
    for index, run in enumerate(runs):
        summary = {key: run[key] for key in ("exit_status", "seconds", "delivery_published")}
        summary["withheld"] = {language: row["withheld"] + row["dropped"] for language, row in run["files"].items()}
        report["runs"].append(summary)
        for language, row in run["files"].items():
            add_counts(report["files"].setdefault(language, {}), row)
        if "terminal" in run:
            summary["terminal"] = run["terminal"]
        if "categories" in run:
            for key, row in run["categories"].items():
                add_counts(report.setdefault("categories", {}).setdefault(key, {}), row)
            report.setdefault("failures", []).extend(dict(failure, run=index) for failure in run["failures"])
        if "over_redaction_words" in run:
            counts = run["over_redaction_words"]
            words = words or {"words": 0, "replaced": 0, "most_replaced": collections.Counter()}
            words["words"] += counts["words"]
            words["replaced"] += counts["replaced"]
            words["most_replaced"].update(counts["most_replaced"])
    report["withheld_documents"] = collections.Counter(name for run in runs for name in run["withheld_documents"])
    report["withheld_reasons"] = collections.Counter(code for run in runs for codes in run["withheld_documents"].values()
                                                     for code in set(codes))
    for row in report["files"].values():
        row["withheld_share"] = ratio(row["withheld"] + row["dropped"], row["documents"])
    for key, row in report.get("categories", {}).items():
        if key.endswith("/" + CLINICAL):
            row["over_redaction"] = ratio(row["altered"], row["released"])
        else:
            row["recall"] = ratio(row["released"] - row["survived"] - row["partial"], row["released"])
    if words:
        words["share"] = ratio(words["replaced"], words["words"])
        words["most_replaced"] = words["most_replaced"].most_common(60)
        report["over_redaction_words"] = words
    return report


# Output -----------------------------------------------------------------------------------------------

def figure(value):
    return "—" if value is None else f"{value:.4f}"


def markdown(report):
    out = [f"{len(report['runs'])} run(s) pooled: every count is summed over the runs.", "",
           "| language | documents | released | withheld | dropped silently | withheld share |", "|---|---|---|---|---|---|"]
    for language, row in sorted(report["files"].items()):
        out.append(f"| {language} | {row['documents']} | {row['released']} | {row['withheld']} | {row['dropped']} "
                   f"| {figure(row['withheld_share'])} |")
    if report["withheld_reasons"]:
        out += ["", "Withheld documents by issue code: " + ", ".join(
            f"{code} ×{count}" for code, count in report["withheld_reasons"].most_common())]
    if "categories" in report:
        out += ["", "| language | category | gold | in released files | survived | partial | recall |",
                "|---|---|---|---|---|---|---|"]
        clinical = []
        for key, row in report["categories"].items():
            language, group = key.split("/", 1)
            if group == CLINICAL:
                clinical.append((language, row))
                continue
            name = f"**{group}**" if group in ("names, addresses, dates", "structured values", "all identifiers") else group
            out.append(f"| {language} | {name} | {row['gold']} | {row['released']} | {row['survived']} | "
                       f"{row['partial']} | {figure(row['recall'])} |")
        if clinical:
            out += ["", "| language | CLINICAL tokens | in released files | replaced or altered | over-redaction |",
                    "|---|---|---|---|---|"]
        for language, row in clinical:
            out.append(f"| {language} | {row['gold']} | {row['released']} | {row['altered']} | "
                       f"{figure(row['over_redaction'])} |")
    if "over_redaction_words" in report:
        words = report["over_redaction_words"]
        out += ["", f"Words in released files: {words['words']}; replaced: {words['replaced']} "
                    f"(share {figure(words['share'])}). Most replaced: "
                    + ", ".join(f"{word} ×{count}" for word, count in words["most_replaced"][:25])]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--set", type=pathlib.Path, default=DEFAULT_SET, help="folder of documents (+ gold.jsonl)")
    parser.add_argument("--larkspan", type=pathlib.Path, default=DEFAULT_LARKSPAN)
    parser.add_argument("--json", type=pathlib.Path, help="write the full report (with every survivor and altered clinical token) here")
    parser.add_argument("--markdown", type=pathlib.Path, help="write the tables here as well")
    parser.add_argument("--runs", type=int, default=1, help="runs to pool (each with a new project key)")
    parser.add_argument("--keep", type=pathlib.Path,
                        help="with one run: scratch folder to keep (default: a removed temporary one)")
    args = parser.parse_args()
    if not args.larkspan.exists():
        sys.exit(f"{args.larkspan} not found: build it first (see docs/detection-quality.md)")
    runs = [evaluate_once(args.set, args.larkspan, args.keep if args.runs == 1 else None) for _ in range(args.runs)]
    report = pool(args.set, args.larkspan, runs)
    table = markdown(report)
    print(table, end="")
    for number, run in enumerate(report["runs"], 1):
        print(f"run {number}: exit status {run['exit_status']}, {run['seconds']} s")
        if "terminal" in run:
            print(run["terminal"])
    if args.json:
        args.json.write_text(json.dumps(report, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    if args.markdown:
        args.markdown.write_text(table, encoding="utf-8")


if __name__ == "__main__":
    main()
