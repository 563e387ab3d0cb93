// End-to-end checks of `larkspan restore`: a real de-identification run, an "agent" (Debian's
// python3) that copies, filters and summarises the data folder as an analysis would, then the
// restore; every claim is checked against the sources with readers that share no code with the
// program (Python's csv and json modules, openpyxl).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/cli_runner.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "support/dicom_fixture.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// Bilingual sources: a visit table (one row per patient, dates shifted per patient) and a note.
void write_sources(const fs::path& folder) {
  // The second row is the only one with Diabetes. The agent script filters it out, so filtered.csv
  // keeps three of the four patients and the check script expects four lines with the header.
  testing::write_file(folder / "visits.csv",
                      "姓名,病历号,电话,就诊日期,诊断\n"
                      "张三丰,AB12345,13800138000,2023-04-15,高血压\n"
                      "John Smith,MR4481207,13900139000,2023-05-20,Diabetes\n"
                      "李四,AB22222,13700137000,2023-06-01,冠心病\n"
                      "Mary Johnson,MR5550123,13600136000,2023-07-09,Asthma\n");
  // Repeats the names, phones and dates of the first two table rows in running text, with the
  // first date in Chinese form. The agent script reads only the table, so the note just widens the
  // de-identification input.
  testing::write_file(folder / "notes" / "note.txt",
                      "患者张三丰于2023年4月15日就诊，电话13800138000。\n"
                      "Patient John Smith was seen on 2023-05-20 and called from 13900139000.\n");
}

// What an analysis does with the data folder: filtered rows with their trace column, a summary
// table of its own with pseudonyms in cells, a Markdown report quoting pseudonyms and shifted
// dates in running text, JSON with pseudonyms as values, and a workbook with counts.
constexpr const char* AGENT_SCRIPT = R"py(
import csv, json, pathlib, sys
import openpyxl
data, results = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
results.mkdir(parents=True)
table = next(data.glob("data/table/*.csv"))
with open(table, encoding="utf-8-sig", newline="") as f:
    header, *body = list(csv.reader(f))
assert header[0] == "LarkSpan_TraceID", header
col = {name: i for i, name in enumerate(header)}
with open(results / "filtered.csv", "w", encoding="utf-8", newline="") as f:
    w = csv.writer(f)
    w.writerow(header)
    w.writerows(r for r in body if r[col["诊断"]] != "Diabetes")
with open(results / "summary.tsv", "w", encoding="utf-8", newline="") as f:
    w = csv.writer(f, delimiter="\t")
    w.writerow(["患者", "电话", "首次就诊"])
    for r in body:
        w.writerow([r[col["姓名"]], r[col["电话"]], r[col["就诊日期"]]])
lines = ["# 分析报告", ""]
for r in body:
    lines.append(f"- 患者 {r[col['姓名']]} 于 {r[col['就诊日期']]} 就诊，电话 {r[col['电话']]}，诊断 {r[col['诊断']]}。")
(results / "nested").mkdir()
(results / "nested" / "report.md").write_text("\n".join(lines) + "\n", encoding="utf-8")
with open(results / "patients.json", "w", encoding="utf-8") as f:
    json.dump({"patients": [{"name": r[col["姓名"]], "phone": r[col["电话"]]} for r in body]}, f, ensure_ascii=False)
book = openpyxl.Workbook()
ws = book.active
ws.title = "counts"
ws.append(["LarkSpan_TraceID", "患者", "visits"])
for r in body:
    ws.append([r[0], r[col["姓名"]], 1])
book.save(results / "counts.xlsx")
print("OK")
)py";

// Reads the restore folder back and compares it with the sources. A value may stay pseudonymous
// only when the report lists it as ambiguous.
constexpr const char* CHECK_SCRIPT = R"py(
import csv, json, pathlib, sys
import openpyxl
sources, folder = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
with open(sources / "visits.csv", encoding="utf-8", newline="") as f:
    header, *source_rows = list(csv.reader(f))
copies = folder / "恢复后的文件_含敏感原值" / "results"
report = openpyxl.load_workbook(folder / "LarkSpan_恢复字段清单_含敏感原值.xlsx", read_only=True)
hits = [r for r in report["恢复字段_1"].iter_rows(min_row=2, values_only=True)]
ambiguous = {r[4] for r in hits if r[8] == "AMBIGUOUS_CANDIDATE"}
def same(restored, original):
    assert restored == original or restored in ambiguous, (restored, original)

with open(copies / "filtered.csv", encoding="utf-8-sig", newline="") as f:
    restored = list(csv.reader(f))
assert restored[0][1:] == header, restored[0]
expected = [r for r in source_rows if r[4] != "Diabetes"]
assert len(restored) == 1 + len(expected)
for got, want in zip(restored[1:], expected):
    assert got[0].startswith("LK-R-"), got
    assert got[1:] == want, (got, want)  # the trace column names the row's case: dates restore too

with open(copies / "summary.tsv", encoding="utf-8-sig", newline="") as f:
    summary = list(csv.reader(f, delimiter="\t"))
for got, want in zip(summary[1:], source_rows):
    assert got[0] == want[0] and got[1] == want[2], (got, want)
    same(got[2], want[3])

text = (copies / "nested" / "report.md").read_text(encoding="utf-8-sig")
assert "LK_" not in text, text
for want in source_rows:
    line = next(l for l in text.splitlines() if want[0] in l)
    assert want[2] in line, line
    assert want[3] in line or any(a in line for a in ambiguous), line

with open(copies / "patients.json", encoding="utf-8") as f:
    patients = json.load(f)["patients"]
assert [p["name"] for p in patients] == [r[0] for r in source_rows], patients
assert [p["phone"] for p in patients] == [r[2] for r in source_rows], patients

book = openpyxl.load_workbook(copies / "counts.xlsx")
rows = list(book["counts"].iter_rows(values_only=True))
assert [r[1] for r in rows[1:]] == [r[0] for r in source_rows], rows
assert all(r[2] == 1 and isinstance(r[2], int) for r in rows[1:]), rows

originals = {v for r in source_rows for v in r}
for r in hits:
    if r[8] == "RESTORED":
        assert r[5] in originals or r[5].startswith("2023"), r
manifest = json.loads((folder / "RESTORE_MANIFEST.json").read_text(encoding="utf-8"))
assert manifest["restored_occurrences"] == sum(1 for r in hits if r[8] == "RESTORED"), manifest
print("OK")
)py";

// Fingerprints a folder tree. Comparing two maps of the same root shows a file that was added,
// removed or changed, because the keys are full paths and the values are content hashes. Folders
// themselves are not recorded, and a root that does not exist throws.
std::map<fs::path, std::string> hashes_under(const fs::path& root) {
  std::map<fs::path, std::string> hashes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) hashes[entry.path()] = sha256_file(entry.path());
  }
  return hashes;
}

// Finds a folder whose name the test cannot know beforehand. A count other than one is recorded as
// a failure but does not stop the caller: with no entry it gets an empty path, with several the
// first one the iterator gave. EXPECT is used because ASSERT needs a function that returns void.
fs::path only_entry(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  EXPECT_EQ(found.size(), 1u) << folder;
  return found.empty() ? fs::path() : found.front();
}

// One complete delivery and analysis, ready to be restored. Members are initialised in declaration
// order, so tmp has to stay first: the paths below are built from it. mapping and data stay empty
// until the constructor has found the delivery folder.
struct RoundTrip {
  testing::TemporaryFolder tmp;
  fs::path sources = tmp.path() / "sources";
  fs::path delivery_parent = tmp.path() / "delivery";
  fs::path results = tmp.path() / "results";
  fs::path restored = tmp.path() / "restored";
  fs::path scratch = tmp.path() / "scratch";
  fs::path private_root = tmp.path() / "private";
  fs::path mapping;
  fs::path data;

  // Writes the sources, de-identifies them, locates the delivery and lets the agent script work on
  // it, in that order, since each step reads what the one before it wrote. Failures are recorded
  // with EXPECT, as ASSERT cannot return from a constructor, so a test can go on with a broken
  // trip and report further failures.
  RoundTrip() {
    fs::create_directories(scratch);
    write_sources(sources);
    // No --types is given, so the run uses the full scope, and the tests that build a RoundTrip
    // first check for the model pack. The key is not kept, so a later restore cannot lean on a
    // stored one.
    const ProgramRun run = run_larkspan(
        {"deidentify", sources.string(), "--output", delivery_parent.string(), "--no-key-persist"}, private_root, scratch);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const fs::path delivery = only_entry(delivery_parent);
    // The delivery holds two items. Only the data folder goes to the agent; the mapping workbook
    // is kept aside and reaches the program again in restore().
    mapping = delivery / "1_LarkSpan_脱敏对应表_禁止上传.xlsx";
    data = delivery / "2_LarkSpan_脱敏后完整数据_可分析";
    testing::write_file(scratch / "agent.py", AGENT_SCRIPT);
    // The script takes the data folder as its first argument and the results folder as its second.
    // It creates the results folder itself and fails if that already exists, so nothing here may
    // create it earlier.
    const ProgramRun agent =
        run_shell("/usr/bin/python3 " + shell_quote((scratch / "agent.py").string()) + " " + shell_quote(data.string()) +
                      " " + shell_quote(results.string()),
                  scratch);
    EXPECT_EQ(agent.status, 0) << agent.err;
  }

  // Restores the agent's results with this trip's own workbook. Extra arguments follow the fixed
  // ones, and the run is returned unchecked so that the test decides which exit code is right.
  ProgramRun restore(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"restore", results.string(), "--mapping", mapping.string(), "--output",
                                          restored.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run_larkspan(arguments, private_root, scratch);
  }
};

// Builds a detector on the model folder only to ask whether it can be used, then drops it.
bool model_pack_available() { return OnnxPIIDetector(asset_path({"models", "pii_multilingual"})).available(); }

TEST(RestoreCli, WhatAnAnalysisReturnedGetsItsOriginalsBack) {
  // GTEST_SKIP returns from the test, so it stands before the RoundTrip, whose constructor already
  // runs the program and Python.
  if (!model_pack_available()) GTEST_SKIP() << "the full scope needs the model pack";
  RoundTrip trip;
  // Both fingerprints must be taken before the restore; they are compared at the end to show that
  // it changed neither the results nor the workbook.
  const auto inputs_before = hashes_under(trip.results);
  const std::string mapping_before = sha256_file(trip.mapping);

  const ProgramRun run = trip.restore();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The restore makes one folder of its own below --output, and its path has to appear in the
  // terminal output.
  const fs::path folder = only_entry(trip.restored);
  EXPECT_NE(run.out.find(folder.string()), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("已恢复 / Restored occurrences: "), std::string::npos) << run.out;
  // The agent wrote five files: filtered.csv, summary.tsv, nested/report.md, patients.json and
  // counts.xlsx. Progress goes to stderr, while the summary goes to stdout.
  EXPECT_NE(run.err.find("恢复文件 1/5 / Restoring file 1/5"), std::string::npos) << run.err;

  testing::write_file(trip.scratch / "check.py", CHECK_SCRIPT);
  // A failed assert in the script ends Python with a non-zero status and leaves the traceback in
  // stderr. The script is stricter where a trace column names the row's case: filtered.csv must
  // match the sources in full, dates included. A date in summary.tsv or the report may stay
  // shifted if the field list marks it as ambiguous.
  const ProgramRun check =
      run_shell("/usr/bin/python3 " + shell_quote((trip.scratch / "check.py").string()) + " " +
                    shell_quote(trip.sources.string()) + " " + shell_quote(folder.string()),
                trip.scratch);
  EXPECT_EQ(check.status, 0) << check.err;

  EXPECT_EQ(hashes_under(trip.results), inputs_before);
  EXPECT_EQ(sha256_file(trip.mapping), mapping_before);
  // The checksums hold for every file, as sha256sum reads them.
  const ProgramRun sums = run_shell("cd " + shell_quote(folder.string()) + " && sha256sum --check --quiet SHA256SUMS.txt",
                                    trip.scratch);
  // sha256sum exits non-zero when a listed file is missing or differs, and --quiet limits its
  // output to the failures. The cd makes relative names in the list resolve against the restore
  // folder.
  EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
}

TEST(RestoreCli, RefusalsAreBilingualAndLeaveNoFolder) {
  if (!model_pack_available()) GTEST_SKIP() << "the full scope needs the model pack";
  RoundTrip trip;
  // An output folder inside a result folder.
  ProgramRun run = run_larkspan({"restore", trip.results.string(), "--mapping", trip.mapping.string(), "--output",
                                 (trip.results / "restored").string()},
                                trip.private_root, trip.scratch);
  // A refused restore ends with 1, unlike the 64 of a usage error further down. The message
  // carries a Chinese heading and an English reason, and both are looked for.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("恢复失败"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("restoration output cannot be placed inside an input folder"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(trip.results / "restored"));

  // A workbook that is not a mapping workbook: the agent's own.
  run = run_larkspan({"restore", (trip.results / "filtered.csv").string(), "--mapping",
                      (trip.results / "counts.xlsx").string(), "--output", trip.restored.string()},
                     trip.private_root, trip.scratch);
  // counts.xlsx is a valid workbook and even has a LarkSpan_TraceID column, so it can be opened
  // and has to be refused for what it contains.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the selected workbook is not a LarkSpan correspondence table"), std::string::npos) << run.err;
  // The output parent may have been created before the refusal, but it must hold nothing.
  EXPECT_TRUE(!fs::exists(trip.restored) || fs::is_empty(trip.restored));

  // Usage errors create nothing; help explains what is not restored.
  run = run_larkspan({"restore", trip.results.string(), "--output", trip.restored.string()}, trip.private_root,
                     trip.scratch);
  // The call lacks --mapping, and the message has to name the missing option.
  EXPECT_EQ(run.status, 64);
  EXPECT_NE(run.err.find("--mapping"), std::string::npos) << run.err;
  run = run_larkspan({"restore", "--help"}, trip.private_root, trip.scratch);
  // Help that was asked for is a success and goes to stdout, where the usage error above went to
  // stderr.
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("changed in case"), std::string::npos) << run.out;
}

// A mapping workbook of another project restores nothing, and the terminal says so.
TEST(RestoreCli, AnotherProjectsWorkbookMatchesNothingAndSaysSo) {
  if (!model_pack_available()) GTEST_SKIP() << "the full scope needs the model pack";
  // Both trips start from identical sources, so they hold the same patients in two separate
  // projects. If pseudonyms depended on the value alone, the second workbook would match the first
  // trip's results and the names would come back.
  RoundTrip first;
  RoundTrip second;
  const ProgramRun run = run_larkspan({"restore", first.results.string(), "--mapping", second.mapping.string(),
                                       "--output", first.restored.string()},
                                      first.private_root, first.scratch);
  // Finding no match is an outcome, not an error, so the exit code stays 0.
  EXPECT_EQ(run.status, 0) << run.err;
  const fs::path copies = only_entry(first.restored) / "恢复后的文件_含敏感原值";
  // hashes_under serves here only as a recursive list of files; the hashes are not used.
  for (const auto& [path, hash] : hashes_under(copies)) {
    const std::string text = testing::read_file(path);
    for (const char* name : {"张三丰", "John Smith", "李四", "Mary Johnson"}) {
      EXPECT_EQ(text.find(name), std::string::npos) << name << " in " << path;
    }
  }
  // Pseudonyms are keyed per project; only a shifted date can meet its twin by chance.
  if (run.out.find("已恢复 / Restored occurrences: 0 ") != std::string::npos) {
    // Checked only for a count of zero, since a date that matched by chance makes the message
    // untrue. The colon and the spaces around the 0 in the condition keep a count such as 10 from
    // passing as zero.
    EXPECT_NE(run.out.find("nothing in the results matched this mapping workbook"), std::string::npos) << run.out;
  }
}

// A released DICOM instance comes back with its identifiers, UIDs and dates, as pydicom reads it;
// its pixels were never there, so nothing else changes.
TEST(RestoreCli, DicomAttributesComeBack) {
  // Goes from de-identification straight to restore with no analysis between them, so it builds
  // its own folders instead of a RoundTrip. The run names its types and does not use the full
  // scope, which is why there is no model pack check.
  testing::TemporaryFolder tmp;
  const fs::path scratch = tmp.path() / "scratch";
  fs::create_directories(scratch);
  testing::write_dicom(tmp.path() / "sources" / "IM0001.dcm");
  ProgramRun run = run_larkspan({"deidentify", (tmp.path() / "sources").string(), "--output",
                                 (tmp.path() / "delivery").string(), "--no-key-persist", "--types",
                                 "PATIENT_ID,PROVIDER,FACILITY,URL,DEVICE_ID,QUASI_IDENTIFIER"},
                                tmp.path() / "private", scratch);
  // ASSERT rather than EXPECT, because the steps below need the delivery folder.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path delivery = only_entry(tmp.path() / "delivery");
  // Hands over the released data folder itself as the results to restore.
  run = run_larkspan({"restore", (delivery / "2_LarkSpan_脱敏后完整数据_可分析" / "data").string(), "--mapping",
                      (delivery / "1_LarkSpan_脱敏对应表_禁止上传.xlsx").string(), "--output",
                      (tmp.path() / "restored").string()},
                     tmp.path() / "private", scratch);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<fs::path> copies;
  for (const auto& [path, hash] : hashes_under(only_entry(tmp.path() / "restored"))) {
    // The restore folder also holds files such as the manifest and the field list, so the DICOM
    // copy is picked by its extension.
    if (path.extension() == ".dcm") copies.push_back(path);
  }
  // Guards the copies[0] access below, which would be undefined on an empty vector.
  ASSERT_EQ(copies.size(), 1u);
  // The first assert shows that the released file really differs from the source; without it, a
  // run that changed nothing would pass all the others. Values are compared as text, and the last
  // assert reaches into a sequence to cover a nested UID. This raw string has no delimiter word,
  // so the script must not contain a closing parenthesis followed directly by a double quote.
  testing::write_file(scratch / "check.py", R"(import sys, pydicom
released = pydicom.dcmread(sys.argv[1])
restored = pydicom.dcmread(sys.argv[2])
original = pydicom.dcmread(sys.argv[3])
assert released.PatientID != original.PatientID and released.StudyInstanceUID != original.StudyInstanceUID
for keyword in ["PatientID", "StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID", "InstitutionName",
                "ReferringPhysicianName", "StudyDate"]:
    assert str(restored.get(keyword)) == str(original.get(keyword)), (keyword, restored.get(keyword), original.get(keyword))
assert restored.ReferencedImageSequence[0].ReferencedSOPInstanceUID == original.ReferencedImageSequence[0].ReferencedSOPInstanceUID
print("OK")
)");
  std::vector<fs::path> released;
  // Searches the whole delivery, so the single match also shows that the instance was released
  // just once.
  for (const auto& [path, hash] : hashes_under(delivery)) {
    if (path.extension() == ".dcm") released.push_back(path);
  }
  ASSERT_EQ(released.size(), 1u);
  // The order of arguments matters: released, restored, original. -W ignore keeps Python warnings
  // out of the captured output.
  const ProgramRun check = run_shell("/usr/bin/python3 -W ignore " + shell_quote((scratch / "check.py").string()) + " " +
                                         shell_quote(released[0].string()) + " " + shell_quote(copies[0].string()) + " " +
                                         shell_quote((tmp.path() / "sources" / "IM0001.dcm").string()),
                                     scratch);
  // OK is printed only after the last assert, so the exact match proves that the script ran to its
  // end. If Python or pydicom fails to start, the output stays empty and stderr gives the reason.
  EXPECT_EQ(check.out, "OK\n") << check.err;
}

}  // namespace
}  // namespace larkspan
