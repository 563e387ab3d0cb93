/*
 * Runs whole restores through MappingRestoreEngine and inspects what reaches the disk. A Scene
 * supplies a sample correspondence workbook, a results folder to fill and an output path; restore
 * takes these three and returns an outcome whose counts, files and report path are compared with
 * the folder it wrote. Finished workbooks are read back by a Python script, so the project's own
 * reader cannot hide a writer's mistake. The failure tests look at the output parent instead,
 * which must hold no partial result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "larkspan/base/file_io.hpp"
#include "larkspan/restore/restore_engine.hpp"
#include "larkspan/restore/restore_report.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"
#include "larkspan/restore/restore_fixtures.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TemporaryFolder;

// An independent reader: openpyxl shows what a spreadsheet program sees (values with their types).
constexpr const char* READER_SCRIPT = R"py(
import json, sys, datetime
import openpyxl
book = openpyxl.load_workbook(sys.argv[1])
out = {}
for ws in book.worksheets:
    rows = []
    for row in ws.iter_rows():
        cells = []
        for c in row:
            v = c.value
            if isinstance(v, (datetime.datetime, datetime.date)):
                v = {"date": v.isoformat()}
            cells.append({"value": v, "type": c.data_type, "fill": c.fill.fgColor.rgb if c.fill.fill_type else None})
        rows.append(cells)
    out[ws.title] = rows
json.dump(out, sys.stdout, ensure_ascii=False)
)py";

// Needs /usr/bin/python3 with openpyxl installed. The script's output goes through a file in the
// scratch folder, which has to exist until parsing is done, so the JSON is parsed before the
// function returns.
json read_workbook(const fs::path& workbook) {
  TemporaryFolder scratch;
  testing::write_file(scratch.path() / "reader.py", READER_SCRIPT);
  const std::string command = "/usr/bin/python3 '" + (scratch.path() / "reader.py").string() + "' '" +
                              workbook.string() + "' > '" + (scratch.path() / "out.json").string() + "'";
  // The expectation does not stop the function. If the script fails without output, the parse
  // below throws as well, and the command printed here tells which workbook was being read.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return json::parse(testing::read_file(scratch.path() / "out.json"));
}

// Keeps the cell values and drops type and fill; tests that need those index the sheet directly.
// An empty cell comes out as null.
std::vector<std::vector<json>> values(const json& sheet) {
  std::vector<std::vector<json>> rows;
  for (const json& row : sheet) {
    rows.emplace_back();
    for (const json& cell : row) rows.back().push_back(cell["value"]);
  }
  return rows;
}

// Directory iteration has no defined order, so the names are sorted to be comparable. Hidden and
// unfinished entries are listed too, which lets an empty result prove that nothing was left
// behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The workbook lies in its own delivery folder, so passing results as an input does not bring the
// mapping along. The output path is set but not created, which lets a test see whether a refused
// restore touched it.
struct Scene {
  TemporaryFolder root;
  fs::path workbook;
  fs::path results;
  fs::path output;
  Scene() {
    fs::create_directories(root.path() / "delivery");
    workbook = write_sample_mapping(root.path() / "delivery");
    results = root.path() / "results";
    output = root.path() / "restored";
    fs::create_directories(results);
  }
};

// Owned strings, so that the tests can join them to literals with + when they build file contents.
const std::string PERSON(SAMPLE_PERSON_PSEUDONYM);
const std::string PHONE(SAMPLE_PHONE_PSEUDONYM);
const std::string DATE(SAMPLE_SHIFTED_DATE);

TEST(MappingRestoreEngine, RestoresTextAndTablesIntoAPrivateFolderWithReportManifestAndChecksums) {
  Scene scene;
  // A hex escape takes in as many hex digits as follow it. The mark is followed by # here, and by
  // L in the table below; a text starting with a digit or a letter from A to F would need its
  // literal split after the mark.
  testing::write_file(scene.results / "summary.md", "\xEF\xBB\xBF# 报告\r\n患者 " + PERSON + " 电话 " + PHONE +
                                                        "\r\n随访 " + DATE + "\r\nbad byte \xFF end");
  // The first data row names trace B and the second trace A, so the same shifted date must come
  // back as two different originals. The second also has a quoted comma and one cell more than the
  // header, and both must survive. The third has an empty trace cell.
  testing::write_file(scene.results / "rows.csv",
                      "LarkSpan_TraceID,姓名,随访\n" + std::string(SAMPLE_TRACE_B) + "," + PERSON + "," + DATE +
                          "\n" + std::string(SAMPLE_TRACE_A) + ",\"a, " + PERSON + "\"," + DATE + ",extra\n" +
                          "," + PERSON + "," + DATE + "\n");
  testing::write_file(scene.results / "empty.tsv", "");
  testing::write_file(scene.results / "notes.bin", "ignored");

  MappingRestoreEngine engine;
  std::vector<std::string> messages;
  const MappingRestoreOutcome outcome = engine.restore(
      scene.workbook, {scene.results}, scene.output,
      [&](std::string_view message, double) { messages.emplace_back(message); });

  // Exactly one entry means that no working folder stays beside the finished one.
  ASSERT_EQ(entries(scene.output).size(), 1u);
  const fs::path folder = outcome.output_dir;
  // The engine reports a resolved path, so the expected parent is resolved too; otherwise a
  // temporary folder reached through a symbolic link would make the two differ.
  EXPECT_EQ(folder.parent_path(), fs::canonical(scene.output));
  EXPECT_TRUE(folder.filename().string().starts_with(std::string(RESTORE_FOLDER_PREFIX) + "_20"));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"LarkSpan_恢复字段清单_含敏感原值.xlsx", "README_FIRST_本地敏感结果.txt",
                                                       "RESTORE_MANIFEST.json", "SHA256SUMS.txt", "恢复后的文件_含敏感原值"}));
  EXPECT_EQ(mode_of(folder), 0700u);
  // Files found in an input folder are copied below that folder's name, here results.
  const fs::path copies = folder / RESTORED_FILES_FOLDER / "results";
  EXPECT_EQ(entries(copies), (std::vector<std::string>{"empty.tsv", "rows.csv", "summary.md"}));

  // Line ends kept, a byte-order mark first, a broken byte read as U+FFFD.
  EXPECT_EQ(testing::read_file(copies / "summary.md"),
            "\xEF\xBB\xBF# 报告\r\n患者 张伟 电话 13800138000\r\n随访 " + DATE + "\r\nbad byte \xEF\xBF\xBD end");
  // The trace column names each row's case; a row without one leaves the date as it is.
  EXPECT_EQ(testing::read_file(copies / "rows.csv"),
            "\xEF\xBB\xBFLarkSpan_TraceID,姓名,随访\n" + std::string(SAMPLE_TRACE_B) + ",张伟,2023-02-11\n" +
                std::string(SAMPLE_TRACE_A) + ",\"a, 张伟\",2023-01-05,extra\n,张伟," + DATE + "\n");
  // An empty table still yields a mark and one line end, so its copy is not an empty file.
  // rows.csv above had no mark either and gained one.
  EXPECT_EQ(testing::read_file(copies / "empty.tsv"), "\xEF\xBB\xBF\n");
  EXPECT_EQ(mode_of(copies / "rows.csv"), 0600u);

  EXPECT_EQ(outcome.scanned_files, 3);
  EXPECT_EQ(outcome.mapping_rows, 6);
  // summary.md gives person and phone, 2 in total. rows.csv gives person and date in each of its
  // first two data rows and person alone in the third, which makes 5. The 2 ambiguous ones are the
  // date in summary.md and the date in the row without a trace.
  EXPECT_EQ(outcome.restored_occurrences, 7);
  EXPECT_EQ(outcome.ambiguous_occurrences, 2);
  EXPECT_EQ(outcome.restored_files.size(), 3u);
  EXPECT_TRUE(outcome.skipped_files.empty());

  const json manifest = json::parse(testing::read_file(folder / RESTORE_MANIFEST_FILENAME));
  EXPECT_EQ(manifest["schema"], "io.larkspan.mapping-restore/1");
  EXPECT_EQ(manifest["mapping_sha256"], sha256_file(scene.workbook));
  EXPECT_EQ(manifest["restored_occurrences"], 7);
  // Files are listed in name order, so index 1 is rows.csv, after empty.tsv. In the report sheet
  // below the same file is at index 2, because index 0 is the header.
  EXPECT_EQ(manifest["files"][1]["relative_path"], "results/rows.csv");
  EXPECT_EQ(manifest["files"][1]["output_relative_path"], "恢复后的文件_含敏感原值/results/rows.csv");
  EXPECT_EQ(manifest["files"][1]["replacements"], 5);
  EXPECT_EQ(manifest["files"][1]["ambiguous"], 1);

  // Every file but the checksums is listed with its digest; the lookup database is gone.
  std::string expected_sums;
  // The names stand in the byte order the checksum file uses: Latin capitals first, then the
  // Chinese folder name, whose UTF-8 bytes are higher. A new output file has to be added at its
  // sorted place.
  for (const std::string& name : {std::string("LarkSpan_恢复字段清单_含敏感原值.xlsx"), std::string("README_FIRST_本地敏感结果.txt"),
                                  std::string("RESTORE_MANIFEST.json"), std::string("恢复后的文件_含敏感原值/results/empty.tsv"),
                                  std::string("恢复后的文件_含敏感原值/results/rows.csv"),
                                  std::string("恢复后的文件_含敏感原值/results/summary.md")}) {
    // Digest, two spaces and a relative path form the line format that sha256sum can check from
    // inside the folder.
    expected_sums += sha256_file(folder / name) + "  " + name + "\n";
  }
  EXPECT_EQ(testing::read_file(folder / RESTORE_CHECKSUMS_FILENAME), expected_sums);

  const json report = read_workbook(outcome.report_path);
  const auto guide = values(report["请先阅读"]);
  // The guide writes its counts as text, hence "6" and not 6.
  EXPECT_EQ(guide[3], (std::vector<json>{"映射行数", "6"}));
  EXPECT_EQ(guide[4], (std::vector<json>{"成功恢复出现次数", "7"}));
  const auto files = values(report["文件结果"]);
  EXPECT_EQ(files[2], (std::vector<json>{"results/rows.csv", "RESTORED_COPY", "5", "1",
                                         "恢复后的文件_含敏感原值/results/rows.csv", nullptr}));
  const json& hits_sheet = report["恢复字段_1"];
  EXPECT_EQ(hits_sheet[0][0]["fill"], "FF8B1E2D");
  const auto hits = values(hits_sheet);
  // That makes 1 + 7 + 6 = 14 rows, so the report has more rows than the 9 occurrences counted in
  // the outcome.
  ASSERT_EQ(hits.size(), 1u + 7 + 2 * 3);  // header, restored, and every candidate of two ambiguous dates
  EXPECT_EQ(hits[0][5], "恢复原值（敏感）");
  // Without the flag, a report that lacked this locator would pass, since the comparison in the
  // loop would not run.
  bool found_row_hit = false;
  for (const auto& hit : hits) {
    if (hit[2] == "row:2/column:3") {
      // The header is row 1, so row 2 is the trace B row and column 3 its date. The first cell is
      // compared with itself and so left unchecked.
      EXPECT_EQ(hit, (std::vector<json>{hit[0], "results/rows.csv", "row:2/column:3", "DATE", DATE, "2023-02-11",
                                        "LK-C-CASETWOAAAAA", std::string(SAMPLE_TRACE_B), "RESTORED"}));
      found_row_hit = true;
    }
  }
  EXPECT_TRUE(found_row_hit);
  EXPECT_EQ(messages.front(), "读取本地对应表 / Loading local correspondence table");
  EXPECT_EQ(messages.back(), "本地敏感字段恢复完成 / Local restoration complete");
}

TEST(MappingRestoreEngine, WorkbooksBecomeValueOnlyCopiesThatKeepTypes) {
  Scene scene;
  const fs::path input = scene.results / "analysis.xlsx";
  {
    // The block ends the writer's life after save, before the engine opens the workbook. The
    // second path lies in the results folder, but the restore is given the one file and does not
    // walk that folder.
    XlsxTableWriter writer(input, scene.results / ".analysis.tmp.xlsx");
    // Spreadsheet programs do not allow a slash in a sheet name. The copy is therefore looked up
    // as Sheet_1 below.
    writer.add_sheet("Sheet/1", 0, false);
    writer.append_values({std::string("LarkSpan_TraceID"), std::string("Name"), std::string("Age"), std::string("Seen")});
    writer.append_values({std::string(SAMPLE_TRACE_A), PERSON, std::int64_t{42}, DATE});
    // An empty trace, a text that looks like a formula, a fraction and a boolean: one cell for
    // each type the copy could turn into something else.
    writer.append_values({std::string(""), std::string("=1+1"), 3.5, true});
    writer.save();
  }
  const MappingRestoreOutcome outcome = MappingRestoreEngine().restore(scene.workbook, {input}, scene.output);
  ASSERT_EQ(outcome.restored_files.size(), 1u);
  EXPECT_EQ(outcome.restored_files[0].filename(), "analysis.xlsx");
  EXPECT_EQ(outcome.files[0].note, "Spreadsheet values were rebuilt into a non-active .xlsx copy.");
  const json copy = read_workbook(outcome.restored_files[0]);
  // This has to stop the test on failure: indexing a const json object with a missing key is
  // undefined behaviour. The dump shows which sheet names were there.
  ASSERT_TRUE(copy.contains("Sheet_1")) << copy.dump();
  const json& sheet = copy["Sheet_1"];
  // The restored date is plain text. Had it become a real date cell, the reader script would have
  // returned an object with a "date" key.
  EXPECT_EQ(values(sheet)[1], (std::vector<json>{std::string(SAMPLE_TRACE_A), "张伟", 42, "2023-01-05"}));
  EXPECT_EQ(sheet[1][2]["type"], "n");
  // A formula-looking text stays text; numbers and booleans keep their types.
  EXPECT_EQ(sheet[2][1]["type"], "s");
  EXPECT_EQ(sheet[2][1]["value"], "=1+1");
  EXPECT_EQ(sheet[2][2]["value"], 3.5);
  EXPECT_EQ(sheet[2][3]["type"], "b");
}

TEST(MappingRestoreEngine, EnumeratesEachResultOnceAndReportsWhatItCannotCopy) {
  Scene scene;
  testing::write_file(scene.results / "a.txt", PERSON + "\n");
  fs::copy_file(scene.workbook, scene.results / "mapping_copy.xlsx");
  write_scanned_note(scene.results / "scan.png", "Follow-up visit", PERSON);
  const fs::path own = scene.root.path() / "delivery";
  // a.txt is reached twice, by itself and through results. The first source wins, so it is listed
  // as a.txt and not as results/a.txt. The delivery folder holds just the workbook in use and adds
  // no entry, which is not an error.
  const MappingRestoreOutcome outcome = MappingRestoreEngine().restore(
      scene.workbook, {scene.results / "a.txt", scene.results, own}, scene.output);
  std::vector<std::string> seen;
  for (const RestoreFileSummary& file : outcome.files) seen.push_back(file.relative_path + " " + file.status);
  // The workbook itself is never a result (a copy of it is just another workbook); the same file
  // given twice is restored once; files of other kinds in a folder are not results.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt RESTORED_COPY", "results/mapping_copy.xlsx RESTORED_COPY",
                                            "results/scan.png FIELDS_REPORTED_ONLY"}));
  EXPECT_EQ(outcome.reported_only_files, std::vector<std::string>{"results/scan.png"});
  EXPECT_FALSE(outcome.files[2].output_relative_path.has_value());
  // The image is not rewritten, but the pseudonym its QR code holds reaches the report.
  EXPECT_EQ(outcome.files[2].replacements, 1);
  EXPECT_EQ(outcome.files[2].note, "Pixel/PDF content is not reconstructed; matched originals are listed in the report.");
}

TEST(MappingRestoreEngine, FailuresLeaveNothingInTheOutputParent) {
  Scene scene;
  testing::write_file(scene.results / "a.txt", PERSON + "\n");
  testing::write_file(scene.root.path() / "plain.txt", "x");
  fs::create_symlink(scene.results / "a.txt", scene.root.path() / "link.txt");
  testing::write_file(scene.root.path() / "mapping.csv", "x");
  testing::write_file(scene.root.path() / "notes.bin", "x");
  const fs::path missing = scene.root.path() / "missing.txt";
  using Sources = std::vector<fs::path>;
  // A row spoils one argument and leaves the rest usable, so the exact message proves which check
  // refused it. mapping.csv exists and link.txt points to a good file, so the file type and the
  // link itself are the reasons, not a missing path.
  const std::vector<std::tuple<fs::path, Sources, fs::path, std::string>> cases = {
      {scene.root.path() / "mapping.csv", {scene.results}, scene.output,
       "select a local LarkSpan .xlsx correspondence table"},
      {scene.workbook, {missing}, scene.output, "restoration input does not exist: " + missing.string()},
      {scene.workbook, {scene.root.path() / "link.txt"}, scene.output,
       "restoration input cannot be a symbolic link: " + (scene.root.path() / "link.txt").string()},
      {scene.workbook, {scene.root.path() / "notes.bin"}, scene.output,
       "at least one supported de-identified file or folder is required"},
      {scene.workbook, {scene.results}, scene.results / "out", "restoration output cannot be placed inside an input folder"},
      {scene.workbook, {scene.results / "a.txt"}, scene.results / "a.txt" / "x",
       "restoration output cannot be placed inside an input file"},
      {scene.workbook, {scene.results}, scene.root.path() / "plain.txt", "restoration output must be a directory"},
  };
  for (const auto& [workbook, sources, output, message] : cases) {
    EXPECT_EQ(testing::error_of<std::runtime_error>([&] { MappingRestoreEngine().restore(workbook, sources, output); }),
              message);
  }
  // The refusals above must come before the output folder is created, not be cleaned up after it.
  EXPECT_FALSE(fs::exists(scene.output));
  EXPECT_FALSE(fs::exists(scene.results / "out"));

  // A damaged result fails the whole restore after the folder was begun: nothing remains.
  testing::write_file(scene.results / "broken.xlsx", "PK\x03\x04 not a workbook");
  EXPECT_THROW(MappingRestoreEngine().restore(scene.workbook, {scene.results}, scene.output), std::exception);
  // Listing a folder that does not exist would throw, so this also shows that the output parent
  // was created and stays, while the begun restore folder inside it is gone.
  EXPECT_TRUE(entries(scene.output).empty());
}

TEST(MappingRestoreEngine, ResultChangedDuringTheRestoreFailsIt) {
  Scene scene;
  const fs::path input = scene.results / "a.txt";
  testing::write_file(input, PERSON + "\n");
  const auto before = testing::read_file(input);
  EXPECT_EQ(testing::error_of<std::runtime_error>([&] {
              MappingRestoreEngine().restore(scene.workbook, {input}, scene.output,
                                             [&](std::string_view message, double) {
                                               // The progress callback runs inside restore, which
                                               // makes it a way to alter the input at a known
                                               // moment, after the restore has begun. The test
                                               // depends on the message prefix: if that wording
                                               // changes, the file stays as it was and no error is
                                               // raised.
                                               if (message.starts_with("恢复文件")) testing::write_file(input, "changed\n");
                                             });
            }),
            "a source or correspondence workbook changed during restoration");
  EXPECT_TRUE(entries(scene.output).empty());
}

TEST(MappingRestoreEngine, NeverModifiesInputsAndNamesASecondFolderOfTheSameSecondApart) {
  Scene scene;
  const fs::path input = scene.results / "a.txt";
  testing::write_file(input, PERSON + "\n");
  // Taken before the restore, so that the comparison at the end covers the whole run.
  const std::string workbook_hash = sha256_file(scene.workbook);
  // Folders for this second and the next already exist, so the restore must add "_2".
  fs::create_directories(scene.output);
  // The clock is read once, so the two folder names are exactly one second apart. With just the
  // first, a restore that began after the second had turned would find its plain name free and the
  // test would fail now and then.
  const auto now = std::chrono::system_clock::now();
  for (const auto when : {now, now + std::chrono::seconds(1)}) {
    // The name is built from the prefix and a compact UTC time and has to match the engine's own
    // naming; if the two drift apart there is no clash and no "_2".
    fs::create_directory(scene.output / (std::string(RESTORE_FOLDER_PREFIX) + "_" + compact_timestamp(utc_iso(when))));
  }
  const MappingRestoreOutcome outcome = MappingRestoreEngine().restore(scene.workbook, {input}, scene.output);
  EXPECT_TRUE(outcome.output_dir.filename().string().ends_with("_2")) << outcome.output_dir;
  EXPECT_EQ(testing::read_file(input), PERSON + "\n");
  EXPECT_EQ(sha256_file(scene.workbook), workbook_hash);
}

}  // namespace
}  // namespace larkspan
