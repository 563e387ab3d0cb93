// End-to-end checks of `larkspan deidentify`: the built program runs on generated bilingual
// sources in a temporary private root, and every claim about its delivery is checked with tools
// that share no code with it (sha256sum, openpyxl under Debian's python3, a plain JSON parser).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "larkspan/detect/model_detector.hpp"
#include "larkspan/base/settings.hpp"
#include "app/cli_runner.hpp"
#include "support/dicom_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the built program as a child process and judges it from outside, by exit status, printed
// report, private run state and delivered files. Each test fills a Workspace with generated
// sources and runs the program against a private root in the same temporary folder. The run state
// links the checks: it is read through the root's single project folder, compared with the printed
// summary, and its output_dir leads to the delivered files and the mapping workbook. Runs
// inspected this way need a private root of their own, because a second project under one root
// fails the lookup.
const char* const MAPPING_FILE = "1_LarkSpan_脱敏对应表_禁止上传.xlsx";
const char* const DATA_FOLDER = "2_LarkSpan_脱敏后完整数据_可分析";
// Types the rule pack handles and the token-classification model never produces, so a run
// restricted to them can pass while the model pack is not shipped.
const char* const RULE_ONLY_TYPES = "PATIENT_ID,PROVIDER,FACILITY,URL,DEVICE_ID,QUASI_IDENTIFIER";

// The value printed after `label` on its own line of the CLI's report, or empty.
std::string printed_value(const std::string& out, const std::string& label) {
  // Returns the rest of the first line that starts with the label, so "闸门 / Gate: PASS" gives
  // "PASS". A missing label and a label with nothing after it both give an empty string, so
  // comparing with "" accepts either.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match at the start of the line alone, which makes
    // this a prefix test.
    if (line.rfind(label, 0) == 0) return line.substr(label.size());
  }
  return {};
}

// "{code} × {count}" lines of the printed issue summary.
std::map<std::string, int> printed_issue_counts(const std::string& out) {
  // Keyed by issue code, so the result can be compared directly with counts taken from the run
  // state. A line "TEXT_DECODE_FAILED × 3" becomes the entry TEXT_DECODE_FAILED = 3.
  std::map<std::string, int> counts;
  std::istringstream lines(out);
  const std::string times = " × ";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(times);
    // Indented lines belong to other parts of the report, such as the reasons under a withheld
    // file, and must not be counted even if they contain the separator.
    if (at == std::string::npos || line.starts_with(" ")) continue;
    // Offsets are in bytes: "×" takes two bytes in UTF-8, so the separator is four bytes long and
    // the number starts right after it. stoi throws when no number follows, which fails the test.
    counts[line.substr(0, at)] = std::stoi(line.substr(at + times.size()));
  }
  return counts;
}

// Records a tree as path to content, so comparing two snapshots reveals added, removed, renamed
// and rewritten entries. Times and permissions are not part of it.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Entries that are not regular files get a marker instead of content, so even an empty folder
    // created during a run changes the snapshot.
    files[entry.path()] = entry.is_regular_file() ? testing::read_file(entry.path()) : std::string("<folder>");
  }
  return files;
}

// Lists files in path order, because directory iteration has no defined order. Checks that expect
// an empty list hold both for an empty folder and for one that does not exist.
std::vector<fs::path> regular_files_under(const fs::path& root) {
  std::vector<fs::path> files;
  // recursive_directory_iterator throws on a missing folder, so that case is answered before
  // iterating.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The one project folder a run created under a fresh private root.
fs::path only_project(const fs::path& private_root) {
  // A count other than one is recorded as a failure but does not stop the test. With no project
  // the result is an empty path, and whatever the caller opens under it will not be found. A
  // missing projects folder throws here.
  std::vector<fs::path> projects;
  for (const auto& entry : fs::directory_iterator(private_root / "projects")) projects.push_back(entry.path());
  EXPECT_EQ(projects.size(), 1u);
  return projects.empty() ? fs::path() : projects.front();
}

// Goes through only_project, so a root that has served two runs is reported as a failure instead
// of silently yielding one of the two states. Malformed JSON throws and ends the test.
json read_run_state(const fs::path& private_root) {
  return json::parse(testing::read_file(only_project(private_root) / "run_state.json"));
}

// Everything the CLI printed must agree with the private run state it wrote.
void expect_summary_matches(const ProgramRun& run, const json& state) {
  // Three views of one run are compared: the summary object, the printed text and the issues
  // stored with each result. A number changed in one place but not the others fails here.
  const json& summary = state.at("summary");
  EXPECT_EQ(printed_value(run.out, "闸门 / Gate: "), summary.at("status").get<std::string>());
  // The line is rebuilt exactly as printed, with two spaces between its parts, for example "文件 /
  // Files: 2  派生文件 / Outputs: 2  追踪号 / Traces: 9".
  const std::string counts = "文件 / Files: " + std::to_string(summary.at("source_count").get<int>()) +
                             "  派生文件 / Outputs: " + std::to_string(summary.at("output_count").get<int>()) +
                             "  追踪号 / Traces: " + std::to_string(summary.at("trace_count").get<int>());
  // The line break closes the last number; without it an expected trace count of 1 would also
  // match a printed 12.
  EXPECT_NE(run.out.find(counts + "\n"), std::string::npos) << run.out;
  // A run that published nothing stores null here, and the report must then show no delivery
  // folder.
  if (summary.at("output_dir").is_null()) {
    EXPECT_EQ(printed_value(run.out, "交付文件夹 / Delivery folder: "), "");
  } else {
    EXPECT_EQ(printed_value(run.out, "交付文件夹 / Delivery folder: "), summary.at("output_dir").get<std::string>());
  }
  // Issues are counted again from the individual results, per code and in total, so the summary's
  // own issue_count is checked and not relied on.
  std::map<std::string, int> stored;
  int total = 0;
  for (const json& result : state.at("results")) {
    for (const json& issue : result.at("issues")) {
      ++stored[issue.at("code").get<std::string>()];
      ++total;
    }
  }
  EXPECT_EQ(total, summary.at("issue_count").get<int>());
  // Comparing whole maps works in both directions: a code that is printed but not stored fails
  // just like one that is stored but not printed.
  EXPECT_EQ(printed_issue_counts(run.out), stored) << run.out;
}

// One identifier put into the sources, with what the delivery and the mapping workbook must show
// for it.
struct Planted {
  std::string type;
  // The exact text the mapping workbook must list as the original; it is used as the lookup key,
  // so spacing and punctuation count.
  std::string value;
  // For the age 101 this is "年龄：101", since the bare digits could turn up by chance in a checksum
  // or an identifier.
  std::string needle;  // what must not remain in the delivery; the value itself unless too short
  // A second type the mapping may record: a clinician's name after a staff label is also a
  // person to the model, and the person finding outranks the provider one by severity.
  std::string or_type{};
};

// The mapping workbook reduced to what the tests compare: its replacement rows and its table of
// run details.
struct MappingWorkbook {
  // A multimap, because one original may have several rows, for instance under two types;
  // check_delivery examines each of them.
  std::multimap<std::string, std::pair<std::string, std::string>> rows;  // original → (type, replacement)
  // Label to value, taken from the first two columns of the sheet titled 请先阅读.
  std::map<std::string, std::string> info;
};

// Reads the mapping workbook with openpyxl, which shares nothing with the writer.
MappingWorkbook read_mapping_workbook(const fs::path& workbook, const fs::path& scratch) {
  const fs::path script = scratch / "read_mapping.py";
  // The sheet title decides how a sheet is read. In those starting with 对应表_ the first row is the
  // header and each later row becomes a dictionary keyed by it, so the lookups below depend on the
  // column names and not on column order.
  testing::write_file(script,
                      "import json, sys\n"
                      "import openpyxl\n"
                      "book = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
                      "rows, info = [], {}\n"
                      "for sheet in book.worksheets:\n"
                      "    values = list(sheet.iter_rows(values_only=True))\n"
                      "    if sheet.title == '请先阅读':\n"
                      "        info = {r[0]: r[1] for r in values}\n"
                      "    elif sheet.title.startswith('对应表_'):\n"
                      "        header = list(values[0])\n"
                      "        rows += [dict(zip(header, r)) for r in values[1:]]\n"
                      "json.dump({'rows': rows, 'info': info}, sys.stdout, ensure_ascii=False)\n");
  const ProgramRun run = run_python(script, workbook, scratch);
  MappingWorkbook book;
  // run_python has already recorded the failure. An empty book is returned because the output may
  // not be JSON, and lookups in it then fail with a readable message.
  if (run.status != 0) return book;
  const json parsed = json::parse(run.out);
  for (const json& row : parsed.at("rows")) {
    const std::string type_cell = row.at("敏感类型").get<std::string>();
    // The cell ends in " / " followed by the type code. The last separator is the one that counts,
    // and 3 is its length, so a cell ending in " / PATIENT_ID" gives "PATIENT_ID".
    const std::string type = type_cell.substr(type_cell.rfind(" / ") + 3);
    book.rows.emplace(row.at("脱敏前原值（敏感）").get<std::string>(),
                      std::make_pair(type, row.at("脱敏后值").get<std::string>()));
  }
  for (const auto& [label, value] : parsed.at("info").items()) {
    // Cells that are not strings are kept as their JSON text, so a numeric 3 becomes "3" and the
    // map can hold strings throughout.
    book.info[label] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return book;
}

// Joins the bytes as stored, which suits text outputs; the workbook test reads cells through
// openpyxl instead. The line break between files stops a search from matching across the end of
// one file and the start of the next.
std::string all_text_of(const std::vector<fs::path>& files) {
  std::string text;
  for (const fs::path& file : files) text += testing::read_file(file) + "\n";
  return text;
}

// A published delivery: exactly two items, checksums that verify, no planted identifier in any
// file of the data folder, trace prefixes on every line of every text output, and a mapping
// workbook that pairs every planted original with the pseudonym written into the data.
void check_delivery(const ProgramRun& run, const json& state, const std::vector<Planted>& planted,
                    const fs::path& scratch) {
  // Call this for published runs: a null output_dir cannot be read as a string and throws.
  const fs::path delivery = state.at("summary").at("output_dir").get<std::string>();
  std::set<std::string> items;
  for (const auto& entry : fs::directory_iterator(delivery)) items.insert(entry.path().filename().string());
  // Equality of the whole set means that a leftover temporary file beside the two expected items
  // fails as well as a missing one.
  EXPECT_EQ(items, (std::set<std::string>{MAPPING_FILE, DATA_FOLDER}));
  EXPECT_EQ(printed_value(run.out, "对应表（禁止上传） / Mapping workbook (never upload): "),
            (delivery / MAPPING_FILE).string());
  const fs::path data = delivery / DATA_FOLDER;

  // The list holds names relative to the data folder, so the check has to run from inside it. With
  // --strict a malformed line also counts as a failure.
  const ProgramRun check = run_shell("cd " + shell_quote(data.string()) + " && sha256sum --check --strict SHA256SUMS.txt", scratch);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::vector<fs::path> files = regular_files_under(data);
  std::set<std::string> listed;
  // sha256sum checks what is listed and says nothing about files left off the list, so the folder
  // is compared with the list as well.
  std::istringstream sums(testing::read_file(data / "SHA256SUMS.txt"));
  // A line is 64 hexadecimal digits, two separator characters and the name, so the name starts at
  // offset 66.
  for (std::string line; std::getline(sums, line);) listed.insert(line.substr(66));
  for (const fs::path& file : files) {
    const std::string relative = file.lexically_relative(data).generic_string();
    // The list cannot contain its own checksum; the mapping workbook holds that one instead, as
    // checked at the end.
    if (relative != "SHA256SUMS.txt") {
      EXPECT_TRUE(listed.contains(relative)) << relative << " is not checksummed";
    }
  }

  // Searches the raw bytes of each file in the data folder, the checksum list included, so an
  // identifier used in a file name would be found there too.
  for (const fs::path& file : files) {
    const std::string bytes = testing::read_file(file);
    for (const Planted& value : planted) {
      EXPECT_EQ(bytes.find(value.needle), std::string::npos) << value.needle << " remains in " << file;
    }
  }

  std::size_t text_outputs = 0;
  // Follows the paths stored with each result, which ties the run state to files that really exist
  // in the delivery.
  for (const json& result : state.at("results")) {
    for (const json& relative : result.at("safe_relative_paths")) {
      const fs::path output = data / relative.get<std::string>();
      // A fatal assertion leaves this function but not the calling test, which goes on with its
      // own checks.
      ASSERT_TRUE(fs::is_regular_file(output)) << output;
      if (result.at("kind") != "text") continue;
      ++text_outputs;
      std::istringstream lines(testing::read_file(output));
      for (std::string line; std::getline(lines, line);) {
        // Outputs may keep CRLF line ends, and getline leaves the "\r" behind. Removing it lets a
        // blank CRLF line count as empty, and empty lines need no trace prefix.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
          EXPECT_TRUE(line.starts_with("[TraceID:")) << output << ": " << line;
        }
      }
    }
  }
  // Without a text output the prefix check above would pass without having looked at a line, so a
  // caller must supply at least one text source.
  EXPECT_GT(text_outputs, 0u);

  const MappingWorkbook book = read_mapping_workbook(delivery / MAPPING_FILE, scratch);
  const std::string released = all_text_of(files);
  for (const Planted& value : planted) {
    // Fetches all rows for this original; an empty range means that a value was replaced, or lost,
    // without a record of it.
    const auto [first, last] = book.rows.equal_range(value.value);
    ASSERT_NE(first, last) << value.value << " is not in the mapping workbook";
    for (auto row = first; row != last; ++row) {
      // A row passes when its type equals a non-empty or_type; otherwise it must equal type. With
      // PROVIDER and or_type PERSON both are accepted, while an empty or_type leaves PROVIDER as
      // the one valid answer.
      if (row->second.first != value.or_type || value.or_type.empty()) {
        EXPECT_EQ(row->second.first, value.type) << value.value;
      }
      const std::string& pseudonym = row->second.second;
      EXPECT_FALSE(pseudonym.empty()) << value.value;
      EXPECT_NE(pseudonym, value.value);
      // Dates are exempt from the LK_ form but must still be non-empty and differ from the
      // original, as checked above.
      if (value.type != "DATE") {
        EXPECT_TRUE(pseudonym.starts_with("LK_")) << pseudonym;
      }
      // A pseudonym that appears nowhere in the data could not be traced back by the reader of the
      // workbook, so the pairing is checked from this side too.
      EXPECT_NE(released.find(pseudonym), std::string::npos) << pseudonym << " for " << value.value;
    }
  }
  // The workbook records the digest of the checksum list. Since the list covers the other data
  // files, this one value binds the workbook to exactly this delivery: a change to a file changes
  // its checksum, hence the list, hence the digest.
  const ProgramRun digest = run_shell("sha256sum " + shell_quote((data / "SHA256SUMS.txt").string()), scratch);
  EXPECT_EQ(book.info.at("文件清单SHA-256"), digest.out.substr(0, 64));
  EXPECT_EQ(book.info.at("项目ID"), state.at("summary").at("project_id").get<std::string>());
}

// Values the rules find after labels, for the types the model never produces.
const std::vector<Planted> RULE_ONLY_PLANTED = {
    {"PATIENT_ID", "AB12345", "AB12345"},
    {"PATIENT_ID", "ZY20240315001", "ZY20240315001"},
    {"PATIENT_ID", "MR4481207", "MR4481207"},
    {"PATIENT_ID", "ACC-2023-000123", "ACC-2023-000123"},
    {"PROVIDER", "钱七", "钱七"},
    {"PROVIDER", "周建华", "周建华"},
    {"PROVIDER", "Alan Turing", "Alan Turing"},
    {"PROVIDER", "Sarah Lee", "Sarah Lee"},
    {"FACILITY", "北京协和医院", "北京协和医院"},
    {"FACILITY", "Springfield General Hospital", "Springfield General Hospital"},
    {"URL", "https://example.org/patient?id=12", "example.org/patient"},
    {"URL", "www.hospital-a.cn/records/7", "hospital-a.cn"},
    {"DEVICE_ID", "PJN123456H", "PJN123456H"},
    {"DEVICE_ID", "SN-2023-0001", "SN-2023-0001"},
    {"DEVICE_ID", "00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"},
    {"QUASI_IDENTIFIER", "101", "年龄：101"},
    {"QUASI_IDENTIFIER", "93", "93-year-old"},
};

// Values of the types the model also produces; the rules find these shapes after their labels.
const std::vector<Planted> MODEL_TYPE_PLANTED = {
    {"PERSON", "张三丰", "张三丰"},
    {"PERSON", "John Smith", "John Smith"},
    {"GOVERNMENT_ID", "110101199003074477", "110101199003074477"},
    {"PHONE", "13800138000", "13800138000"},
    {"PHONE", "+86 139-0013-9000", "139-0013-9000"},
    {"EMAIL", "zhang.san@example.com.cn", "zhang.san@example.com.cn"},
    {"EMAIL", "j_smith+med@hosp.org", "j_smith+med@hosp.org"},
    {"DATE", "2023年4月15日", "2023年4月15日"},
    {"DATE", "04/15/1950", "04/15/1950"},
};

// Writes two files that together contain each value of RULE_ONLY_PLANTED and MODEL_TYPE_PLANTED,
// spelled exactly as in those lists. A value added to a list must also be added here, or
// check_delivery will not find it in the mapping workbook.
void write_bilingual_sources(const fs::path& folder) {
  testing::write_file(folder / "门诊病历.txt",
                      "门诊病历\n"
                      "\n"
                      "患者姓名：张三丰    性别：男    年龄：101\n"
                      "病历号：AB12345    住院号：ZY20240315001\n"
                      "身份证号码110101199003074477    联系电话：13800138000\n"
                      "电子邮箱：zhang.san@example.com.cn    入院日期：2023年4月15日\n"
                      "于北京协和医院心内科就诊，起搏器序列号：PJN123456H\n"
                      "主治医师：钱七    主任医师周建华查房后指示继续原方案。\n"
                      "\n"
                      "血压 132/84 mmHg，空腹血糖 6.8 mmol/L。\n");
  // This file differs from the first in form as well as language: it sits in a subfolder, uses
  // CRLF line ends and has no line break after its last line.
  testing::write_file(folder / "notes" / "progress_note.md",
                      "# Progress Note\r\n"
                      "\r\n"
                      "Patient Name: John Smith    DOB: 04/15/1950\r\n"
                      "MRN: MR4481207    Accession #: ACC-2023-000123\r\n"
                      "Mobile: +86 139-0013-9000    Email: j_smith+med@hosp.org\r\n"
                      "A 93-year-old woman transferred from Springfield General Hospital.\r\n"
                      "Attending Physician: Dr. Alan Turing\r\n"
                      "Electronically signed by Sarah Lee\r\n"
                      "Serial No.: SN-2023-0001, MAC 00:1A:2B:3C:4D:5E\r\n"
                      "Records: https://example.org/patient?id=12 and www.hospital-a.cn/records/7\r\n"
                      "\r\n"
                      "Continue furosemide 40 mg daily.");
}

// The full-scope expectations switch on once a model pack ships with the program.
bool model_pack_available() { return OnnxPIIDetector(asset_path({"models", "pii_multilingual"})).available(); }

// The folders of one test. The order of members matters: the paths are initialised from tmp, so
// tmp has to be declared before them.
struct Workspace {
  testing::TemporaryFolder tmp;
  fs::path sources = tmp.path() / "sources";
  fs::path output = tmp.path() / "out";
  fs::path scratch = tmp.path() / "scratch";
  // Scratch is made at once because run_shell redirects the program's output into it, and the
  // shell cannot do that in a missing folder. Sources and output are left for the tests or the
  // program to create.
  Workspace() { fs::create_directories(scratch); }
  // Gives each named run a root of its own, which keeps the promise of one project per root that
  // only_project checks.
  fs::path private_root(const std::string& run) const { return tmp.path() / ("private_" + run); }
};

// The reference run without the model: two good files, the rule-only types, and then the checks on
// report, state, delivery, sources and private root in turn.
TEST(DeidentifyCli, RuleOnlyScopeDeliversAVerifiedPackage) {
  Workspace ws;
  write_bilingual_sources(ws.sources);
  // Taken before the run and compared afterwards, to show that the program leaves its sources as
  // they were.
  const auto before = snapshot(ws.sources);

  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(),
                                       "--no-key-persist", "--types", RULE_ONLY_TYPES, "--name", "E2E Study"},
                                      ws.private_root("rules"), ws.scratch);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("cannot be reopened later"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Processing file 2/2"), std::string::npos);  // plain progress lines off a terminal

  const json state = read_run_state(ws.private_root("rules"));
  EXPECT_EQ(state.at("schema"), "io.larkspan.private-run-state/1");
  EXPECT_EQ(state.at("summary").at("status"), "PASS");
  EXPECT_EQ(state.at("summary").at("project_name"), "E2E Study");
  EXPECT_EQ(state.at("summary").at("source_count"), 2);
  // A run narrowed with --types must report selection_complete as false even though its status is
  // PASS.
  EXPECT_EQ(state.at("summary").at("selection_complete"), false);
  ASSERT_EQ(state.at("results").size(), 2u);
  for (const json& result : state.at("results")) {
    EXPECT_EQ(result.at("status"), "PASS") << result.dump(2);
    EXPECT_EQ(result.at("metadata").at("release_disposition"), "EXPORTED");
  }
  expect_summary_matches(run, state);
  // Only the rule-only values are expected here. The names, phone numbers and dates in the same
  // sources are outside the chosen types, so their fate is not checked.
  check_delivery(run, state, RULE_ONLY_PLANTED, ws.scratch);
  EXPECT_EQ(snapshot(ws.sources), before);

  // What stays behind in the private root between runs holds no original in plain form (the
  // mapping workbook in the delivery is where the user reads them).
  for (const fs::path& file : regular_files_under(ws.private_root("rules"))) {
    const std::string bytes = testing::read_file(file);
    for (const Planted& value : RULE_ONLY_PLANTED) {
      // The size is in bytes, so "93" and "101" are skipped while "钱七", two characters but six
      // bytes in UTF-8, is still searched for.
      if (value.value.size() < 4) continue;  // two digits turn up in any hash
      EXPECT_EQ(bytes.find(value.value), std::string::npos) << value.value << " in " << file;
    }
  }
}

// The model runtime carries a telemetry client (a device id and an event database under the home
// folder, a debug log in the temporary folder). A run with the model loaded must leave nothing
// in a throwaway home or temporary folder.
TEST(DeidentifyCli, TheModelRuntimeWritesNothingOutsideOurFolders) {
  if (!model_pack_available()) GTEST_SKIP() << "no model pack";
  Workspace ws;
  write_bilingual_sources(ws.sources);
  // Home and temporary folder are redirected to fresh empty folders, so whatever is found in them
  // after the run was put there by the program or something it loaded.
  const fs::path home = ws.scratch / "home";
  const fs::path temporary = ws.scratch / "tmp";
  fs::create_directories(home);
  fs::create_directories(temporary);
  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "-o", ws.output.string(), "--no-key-persist"},
                                      ws.private_root("telemetry"), ws.scratch,
                                      "HOME=" + shell_quote(home.string()) + " TMPDIR=" + shell_quote(temporary.string()) +
                                          " XDG_CACHE_HOME= ");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> left;
  for (const fs::path& folder : {home, temporary}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) left.push_back(entry.path().string());
  }
  // The message is evaluated only when the expectation fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(left.empty()) << left.front();

  // And it opens no internet socket (strace comes with the test tools).
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
  const fs::path trace = ws.scratch / "sockets.txt";
  // run_larkspan places its environment text between env and the program's path. Ending that text
  // in a strace command makes env start strace, which in turn starts the program; -f follows its
  // threads and child processes.
  const ProgramRun traced = run_larkspan({"deidentify", ws.sources.string(), "-o", ws.output.string(), "--no-key-persist"},
                                         ws.private_root("sockets"), ws.scratch,
                                         // LeakSanitizer cannot run under ptrace.
                                         "ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=socket,connect -o " +
                                             shell_quote(trace.string()));
  EXPECT_EQ(traced.status, 0) << traced.err;
  const std::string calls = testing::read_file(trace);
  // Searching for AF_INET also finds AF_INET6, which contains it.
  EXPECT_EQ(calls.find("AF_INET"), std::string::npos) << calls;
  // Netlink is how a Linux process asks the kernel about interfaces and routes, so such a socket
  // would be a sign of network code at work even without a connection.
  EXPECT_EQ(calls.find("AF_NETLINK"), std::string::npos) << calls;
}

// The runtime's telemetry client read the whole command line while the model environment was set
// up and overflowed the stack once it passed about 40 KB (700 long paths). Two thousand paths of
// 40 bytes each (80 KB), with the model loaded by the one file that has text.
TEST(DeidentifyCli, TwoThousandPathArgumentsRunWithTheModelLoaded) {
  if (!model_pack_available()) GTEST_SKIP() << "no model pack";
  Workspace ws;
  constexpr int PATHS = 2000;
  // Relative names from inside the folder: the shell takes the whole line as one argument,
  // which the kernel caps at 128 KiB.
  std::string command = "cd " + shell_quote(ws.sources.string()) + " && " +
                        "env -u DISPLAY -u WAYLAND_DISPLAY LARKSPAN_PRIVATE_ROOT=" +
                        shell_quote(ws.private_root("many").string()) + " " +
                        shell_quote((fs::path(LARKSPAN_BINARY_DIR) / "bin" / "larkspan").string()) + " deidentify";
  for (int i = 0; i < PATHS; ++i) {
    std::string number = std::to_string(i);
    // Pads to four digits, so 7 becomes "0007". The count of zeros cannot go negative because the
    // largest number is 1999. Each name is therefore 40 bytes, and with its space the list takes
    // 2000 × 41 = 82,000 bytes, under the 131,072 the kernel allows.
    number.insert(0, 4 - number.size(), '0');
    const std::string name = "progress_note_of_the_ward_round_" + number + ".txt";
    testing::write_file(ws.sources / name, i == 0 ? "Seen by Dr. Margaret Ellison on 2024-03-05.\n" : "");
    // The names consist of letters, digits, underscores and a dot, so the shell takes them
    // unquoted.
    command += " " + name;
  }
  // The command changes into the source folder first, so the output has to be given as a full
  // path.
  command += " --output " + shell_quote(ws.output.string()) + " --no-key-persist";
  // Uses run_shell directly, because run_larkspan offers no way to change folder before the
  // program starts.
  const ProgramRun run = run_shell(command, ws.scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // The space after the number closes it, so a longer number that begins with 2000 would not
  // match.
  EXPECT_NE(run.out.find("文件 / Files: " + std::to_string(PATHS) + " "), std::string::npos) << run.out;
}

// Off a terminal the progress goes to logs: one line per stage, at most one per file, and about a
// hundred in all however many files a run has.
TEST(DeidentifyCli, PlainProgressPrintsAtMostALinePerFileAndAboutAHundredInAll) {
  struct Case {
    int files;
    // Upper limit for all of stderr, warnings and stage lines included, not just the lines about
    // files.
    std::size_t most_lines;
  };
  // Three files may take a line each plus 20 others, 23 in all. Three hundred files get 125, far
  // less than a line per file, so the progress has to be thinned out to pass.
  for (const Case& c : {Case{3, 3 + 20}, Case{300, 125}}) {
    SCOPED_TRACE(c.files);
    // A new workspace for each case keeps the files and the project of the first out of the
    // second.
    Workspace ws;
    for (int i = 0; i < c.files; ++i) {
      testing::write_file(ws.sources / ("n" + std::to_string(i) + ".txt"), "MRN: " + std::to_string(100000 + i) + "\n");
    }
    const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "-o", ws.output.string(),
                                         "--no-key-persist", "--types", RULE_ONLY_TYPES},
                                        ws.private_root("progress"), ws.scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream stream(run.err);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    EXPECT_LE(lines.size(), c.most_lines) << run.err;
    std::size_t file_lines = 0;
    for (const std::string& line : lines) file_lines += line.find("Processing file ") != std::string::npos ? 1 : 0;
    // A lower limit, since silence would satisfy the upper one: min(3, 50) expects a line for each
    // of three files, and min(300, 50) expects at least 50 for three hundred.
    EXPECT_GE(file_lines, std::min<std::size_t>(static_cast<std::size_t>(c.files), 50)) << run.err;
    EXPECT_NE(run.err.find("Gate PASS"), std::string::npos) << run.err;
  }
}

// Whatever umask the shell passes down, every folder the program creates is 0700 and every file
// 0600: the private root, the project, staging, diagnostics and the delivery.
TEST(DeidentifyCli, CreatedFoldersAndFilesAreOwnerOnlyUnderAnOpenUmask) {
  Workspace ws;
  write_bilingual_sources(ws.sources);
  // The root lies two levels below a folder that does not exist yet, so the parents made on the
  // way to it are inspected as well.
  const fs::path private_root = ws.private_root("umask") / "nested" / "root";
  // The umask is set in the same shell that starts the program, which inherits it. A mask of 000
  // removes no permission bits, so a folder or file created with ordinary defaults would come out
  // as 0777 or 0666 and be caught.
  const std::string command = "umask 000; env -u DISPLAY -u WAYLAND_DISPLAY LARKSPAN_PRIVATE_ROOT=" +
                              shell_quote(private_root.string()) + " " +
                              shell_quote((fs::path(LARKSPAN_BINARY_DIR) / "bin" / "larkspan").string()) +
                              " deidentify " + shell_quote(ws.sources.string()) + " --output " +
                              shell_quote(ws.output.string()) + " --no-key-persist --types " + RULE_ONLY_TYPES;
  const ProgramRun run = run_shell(command, ws.scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> open_entries;
  for (const fs::path& root : {ws.private_root("umask"), ws.output}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // symlink_status looks at the entry itself and does not follow a link. The mask also keeps
      // the set-id and sticky bits, so one of those would count as a difference too.
      const fs::perms mode = entry.symlink_status().permissions() & fs::perms::mask;
      const fs::perms expected = entry.is_directory() ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write);
      // Collects the offending paths instead of stopping at the first; an entry with too few
      // permissions is reported just like one with too many.
      if (mode != expected) open_entries.push_back(entry.path().string());
    }
  }
  EXPECT_TRUE(open_entries.empty()) << open_entries.front();
}

// One test with two outcomes, chosen by whether the model pack is present. The agreement of report
// and state and the untouched sources are checked before the split, because they hold either way.
TEST(DeidentifyCli, FullScopeWithoutTheModelExportsNothingAndWithItExportsEverything) {
  Workspace ws;
  write_bilingual_sources(ws.sources);
  const auto before = snapshot(ws.sources);

  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "-o", ws.output.string(), "--no-key-persist"},
                                      ws.private_root("full"), ws.scratch);
  const json state = read_run_state(ws.private_root("full"));
  expect_summary_matches(run, state);
  EXPECT_EQ(snapshot(ws.sources), before);

  if (model_pack_available()) {
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<Planted> everything = RULE_ONLY_PLANTED;
    for (Planted& value : everything) {
      // With the model in play, a clinician's name may be recorded as a person instead of a
      // provider, so both types are accepted for these values.
      if (value.type == "PROVIDER") value.or_type = "PERSON";
    }
    // Nothing is narrowed in this run, so the names, numbers, addresses and dates the rule-only
    // test leaves aside must be replaced too.
    everything.insert(everything.end(), MODEL_TYPE_PLANTED.begin(), MODEL_TYPE_PLANTED.end());
    check_delivery(run, state, everything, ws.scratch);
    // The rest of the test describes a run without the model and would contradict a successful
    // one.
    return;
  }
  // Rules alone cannot be trusted with names: every file waits for review and nothing leaves.
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  // Status 2 accompanies PARTIAL. Elsewhere in these tests 0 goes with PASS, 1 with BLOCKED and 64
  // with a command line the program refuses.
  EXPECT_EQ(state.at("summary").at("status"), "PARTIAL");
  EXPECT_EQ(state.at("summary").at("output_count"), 0);
  EXPECT_EQ(state.at("summary").at("trace_count"), 0);
  // The exact map means one such issue for each of the two files and no issue of another kind.
  EXPECT_EQ(printed_issue_counts(run.out), (std::map<std::string, int>{{"BILINGUAL_NER_MODEL_UNAVAILABLE", 2}}));
  for (const json& result : state.at("results")) {
    EXPECT_EQ(result.at("status"), "NEEDS_REVIEW");
    EXPECT_EQ(result.at("metadata").at("release_disposition"), "NOT_EXPORTED");
    EXPECT_TRUE(result.at("staged_paths").empty());
  }
  // Even with no output files the run publishes its folder with both items, so output_dir holds a
  // path here and is not null.
  const fs::path delivery = state.at("summary").at("output_dir").get<std::string>();
  std::set<std::string> items;
  for (const auto& entry : fs::directory_iterator(delivery)) items.insert(entry.path().filename().string());
  EXPECT_EQ(items, (std::set<std::string>{MAPPING_FILE, DATA_FOLDER}));
  const fs::path data = delivery / DATA_FOLDER;
  // The outputs go into a "data" folder inside the data folder; it may be empty or absent.
  EXPECT_TRUE(regular_files_under(data / "data").empty());
  std::vector<Planted> everything = RULE_ONLY_PLANTED;
  everything.insert(everything.end(), MODEL_TYPE_PLANTED.begin(), MODEL_TYPE_PLANTED.end());
  // What remains in the delivery are accompanying files. They are searched for the values of both
  // lists, because a report or list could repeat an original even when no output was released.
  for (const fs::path& file : regular_files_under(data)) {
    const std::string bytes = testing::read_file(file);
    for (const Planted& value : everything) {
      EXPECT_EQ(bytes.find(value.needle), std::string::npos) << value.needle << " in " << file;
    }
  }
  // Nothing unverified in the private staging tree either.
  EXPECT_TRUE(regular_files_under(only_project(ws.private_root("full")) / "staging" / "safe_package" / "data").empty());
}

// A private root inside a source would be read back as sources (vault, journal and all); inside
// the output it would sit beside the delivery. Refused before anything is created.
TEST(DeidentifyCli, APrivateRootInsideASourceOrTheOutputIsRefused) {
  Workspace ws;
  write_bilingual_sources(ws.sources);
  // Created beforehand because is_empty below throws on a missing path; the folder then has to
  // stay as empty as it was made.
  fs::create_directories(ws.output);
  const auto before = snapshot(ws.sources);
  struct Case {
    fs::path private_root;
    // The folder as the message must describe it, kind and full path, so the user can see which of
    // the locations conflicts.
    std::string where;
  };
  // Covers a root below a source subfolder, a root that is the source itself, and a root inside
  // the output. The middle one shows that equal paths count as inside.
  for (const Case& c : {Case{ws.sources / "notes" / "LarkSpan", "source folder " + ws.sources.string()},
                        Case{ws.sources, "source folder " + ws.sources.string()},
                        Case{ws.output / "private", "output folder " + ws.output.string()}}) {
    SCOPED_TRACE(c.private_root);
    const ProgramRun run =
        run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(), "--no-key-persist"},
                     c.private_root, ws.scratch);
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_NE(run.err.find("lies inside the " + c.where + "; set LARKSPAN_PRIVATE_ROOT"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("请把 LARKSPAN_PRIVATE_ROOT 设为"), std::string::npos) << run.err;
    // Snapshots include folders, so even an empty private root created before the refusal would
    // show up here.
    EXPECT_EQ(snapshot(ws.sources), before);
    EXPECT_TRUE(fs::is_empty(ws.output));
  }
}

// Checks the command line itself: help texts, refused command lines, the version and the self-test
// option. One private root serves all of them, because none may create a project there.
TEST(DeidentifyCli, HelpMalformedCommandLinesAndSelfTestPrecedence) {
  Workspace ws;
  write_bilingual_sources(ws.sources);
  const fs::path root = ws.private_root("cli");

  const ProgramRun general = run_larkspan({"--help"}, root, ws.scratch);
  EXPECT_EQ(general.status, 0);
  for (const char* text : {"deidentify", "--output", "--self-test", "--ui-smoke-test", "LARKSPAN_PRIVATE_ROOT"}) {
    EXPECT_NE(general.out.find(text), std::string::npos) << text;
  }
  const ProgramRun command = run_larkspan({"deidentify", "--help"}, root, ws.scratch);
  EXPECT_EQ(command.status, 0);
  for (const char* text : {"--output", "--name", "--types", "--no-key-persist", "Exit status"}) {
    EXPECT_NE(command.out.find(text), std::string::npos) << text;
  }

  // A command line the program must refuse, with a part of the message it must give.
  struct Malformed {
    std::vector<std::string> arguments;
    // Matched as a substring, so the list of known types may grow after "PERSON,PROVIDER," without
    // touching the test.
    std::string message;
  };
  const std::string source = ws.sources.string();
  const std::string output = ws.output.string();
  // Apart from the point under test the lines are kept plausible, so the expected message is the
  // one that applies. "deidentfy" and "--verison" are misspelt on purpose and must stay so. The
  // type cases show that ",," counts as no type, that one unknown name spoils a list, and that
  // names are case-sensitive.
  const std::vector<Malformed> cases = {
      {{"deidentify", source, "--no-key-persist"}, "--output DIR is required"},
      {{"deidentify", source, "--output"}, "--output needs a value"},
      {{"deidentify", "--output", output, "--no-key-persist"}, "at least one source file or folder is required"},
      {{"deidentify", source, "--output", output, "--no-key-persist", "--fast"}, "unknown option: --fast"},
      {{"deidentify", source, "--output", output, "--no-key-persist", "--types", ""}, "--types needs at least one"},
      {{"deidentify", source, "--output", output, "--no-key-persist", "--types", ",,"}, "--types needs at least one"},
      {{"deidentify", source, "--output", output, "--no-key-persist", "--types", "PERSON,NOSE"},
       "unknown entity type: NOSE (known: PERSON,PROVIDER,"},
      {{"deidentify", source, "--output", output, "--no-key-persist", "--types", "person"}, "unknown entity type: person"},
      {{"deidentify", source + "/missing.txt", "--output", output, "--no-key-persist"},
       "source path does not exist: " + source + "/missing.txt"},
      {{"deidentfy", source}, "unknown command: deidentfy"},
      {{"--verison"}, "unknown option: --verison"},
  };
  for (const Malformed& bad : cases) {
    const ProgramRun run = run_larkspan(bad.arguments, root, ws.scratch);
    EXPECT_EQ(run.status, 64) << bad.message;
    EXPECT_NE(run.err.find(bad.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("运行 'larkspan --help' 查看用法。"), std::string::npos) << run.err;
    // A command line that is not understood must end as a usage error and must not fall through to
    // starting the graphical interface.
    EXPECT_EQ(run.err.find("UI could not start"), std::string::npos) << run.err;
  }
  // A usage error is the user's to fix: no project, no private failure record.
  EXPECT_FALSE(fs::exists(root / "projects"));
  // Runs after all the refused lines have used the same root, so a record left by one of them
  // would be found here.
  EXPECT_FALSE(fs::exists(root / "diagnostics"));
  const ProgramRun version = run_larkspan({"--version"}, root, ws.scratch);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "雀桥 LarkSpan " + std::string(APP_VERSION) + "\n");
  // The folder may be absent or empty; checking existence first keeps is_empty from throwing.
  EXPECT_FALSE(fs::exists(ws.output) && !fs::is_empty(ws.output));

  const fs::path report = ws.scratch / "self_test.json";
  // The line is a complete deidentify command with --self-test added. The report file, the status
  // 1 and the missing project show that the self-test took over: an ordinary run of these sources
  // ends in 0 or 2 and leaves a project.
  const ProgramRun self_test = run_larkspan({"deidentify", source, "--output", output, "--no-key-persist", "--self-test"},
                                            root, ws.scratch, "LARKSPAN_SELF_TEST_REPORT=" + shell_quote(report.string()));
  EXPECT_EQ(self_test.status, 1);
  EXPECT_TRUE(fs::exists(report));
  EXPECT_FALSE(fs::exists(root / "projects"));
}

// Files the text adapter must refuse sit beside good ones: each refused file ends in
// TEXT_DECODE_FAILED and nothing of it is released; the good files still are.
TEST(DeidentifyCli, BadTextFilesFailClosedWhileTheRunGoesOn) {
  Workspace ws;
  // A source that must be refused. The content is a std::string because it can contain zero bytes.
  struct BadFile {
    const char* name;
    std::string bytes;
    const char* detail;  // expected technical detail
  };
  const char png[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10" "MRN: ZZ998877";
  // The length is passed explicitly because the text contains zero bytes, at which a conversion
  // from a plain pointer would stop. Subtracting 1 drops the terminator the compiler adds to the
  // array.
  const std::string nul_header(png, sizeof(png) - 1);
  std::string utf16;
  // Builds little-endian UTF-16 by putting a zero byte after each ASCII character, so "M" becomes
  // 4D 00. No byte order mark is written, which leaves the decoder without a hint.
  for (const char c : std::string("MRN: ZZ998877\nPatient ID 00012345\n")) utf16 += std::string{c, '\0'};
  const std::vector<BadFile> bad_files = {
      {"binary_named.txt", nul_header, "TextDecodeError"},
      {"not_utf8_nor_gb18030.txt", std::string("MRN: ZZ998877 \x80\xff\xfe\x80\n"), "TextDecodeError"},
      {"utf16_without_bom.txt", utf16, "TextDecodeError"},
  };
  for (const BadFile& file : bad_files) testing::write_file(ws.sources / file.name, file.bytes);
  // An empty file is valid input: it must pass and come out as an empty file.
  testing::write_file(ws.sources / "empty.txt", "");
  testing::write_file(ws.sources / "good.md", "病历号：AB12345\n");
  // GB 18030 for "病历号：QX778899".
  testing::write_file(ws.sources / "legacy_gb18030.txt", "\xb2\xa1\xc0\xfa\xba\xc5\xa3\xbaQX778899\n");
  // The explicit length of 8 keeps the leading zero bytes; without it the string would end before
  // its first character.
  testing::write_file(ws.sources / ".DS_Store", std::string("\0\0\0\1Bud1", 8));
  const auto before = snapshot(ws.sources);

  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(),
                                       "--no-key-persist", "--types", RULE_ONLY_TYPES},
                                      ws.private_root("bad"), ws.scratch);
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  const json state = read_run_state(ws.private_root("bad"));
  expect_summary_matches(run, state);
  EXPECT_EQ(state.at("summary").at("status"), "PARTIAL");
  EXPECT_EQ(state.at("summary").at("source_count"), 6);  // .DS_Store is ignored

  // The user learns which of their own files stayed behind, and why; the list is kept privately.
  const std::string listed = run.out.substr(run.out.find("Source files not delivered:\n"));
  for (const BadFile& file : bad_files) {
    // Expects the full source path on one line and the indented code on the next, so the reason is
    // tied to the right file.
    EXPECT_NE(listed.find((ws.sources / file.name).string() + "\n  TEXT_DECODE_FAILED: "), std::string::npos) << listed;
  }
  EXPECT_EQ(listed.find((ws.sources / "good.md").string()), std::string::npos) << listed;
  // The list names the user's own files, so it stays in the private project with mode 0600 and is
  // not placed in the delivery.
  const fs::path withheld_report = only_project(ws.private_root("bad")) / "withheld_sources.txt";
  EXPECT_EQ(fs::status(withheld_report).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  // The printed list must contain the saved one word for word, so the two cannot drift apart.
  EXPECT_NE(listed.find(testing::read_file(withheld_report)), std::string::npos);

  std::map<std::string, json> by_name;
  for (const json& result : state.at("results")) {
    // Indexed by file name so the checks do not depend on the order of results. The names are
    // distinct, so the size check below also shows that no result replaced another.
    by_name[fs::path(result.at("source_path").get<std::string>()).filename().string()] = result;
  }
  ASSERT_EQ(by_name.size(), 6u);
  const fs::path data = fs::path(state.at("summary").at("output_dir").get<std::string>()) / DATA_FOLDER;
  const std::vector<fs::path> released = regular_files_under(data);
  for (const BadFile& file : bad_files) {
    const json& result = by_name.at(file.name);
    EXPECT_EQ(result.at("status"), "BLOCKED") << file.name;
    // One issue per refused file; a second would mean that processing went on after decoding had
    // failed.
    ASSERT_EQ(result.at("issues").size(), 1u) << file.name;
    EXPECT_EQ(result.at("issues")[0].at("code"), "TEXT_DECODE_FAILED");
    EXPECT_EQ(result.at("issues")[0].at("severity"), 5);
    EXPECT_EQ(result.at("issues")[0].at("technical_detail"), file.detail) << file.name;
    EXPECT_TRUE(result.at("staged_paths").empty());
    EXPECT_EQ(result.at("metadata").at("release_disposition"), "NOT_EXPORTED");
    // Drops the five-character prefix of the id. The token left over is what output names are
    // built from, as the image test shows, so finding it in a released name would mean that
    // something of the refused file got out.
    const std::string token = result.at("source_file_id").get<std::string>().substr(5);
    for (const fs::path& path : released) {
      EXPECT_EQ(path.filename().string().find(token), std::string::npos) << path;
    }
  }
  for (const char* name : {"empty.txt", "good.md", "legacy_gb18030.txt"}) {
    const json& result = by_name.at(name);
    EXPECT_EQ(result.at("status"), "PASS") << name << result.dump(2);
    ASSERT_EQ(result.at("safe_relative_paths").size(), 1u) << name;
  }
  EXPECT_EQ(by_name.at("legacy_gb18030.txt").at("metadata").at("source_encoding"), "gb18030");
  // Nothing in gives nothing out: an empty file must not gain a trace line of its own.
  EXPECT_EQ(testing::read_file(data / by_name.at("empty.txt").at("safe_relative_paths")[0].get<std::string>()), "");
  const std::string gb_output =
      testing::read_file(data / by_name.at("legacy_gb18030.txt").at("safe_relative_paths")[0].get<std::string>());
  EXPECT_TRUE(gb_output.starts_with("[TraceID:")) << gb_output;
  // The label is searched for in UTF-8 although the source stored it in GB 18030, so a match shows
  // that the output was converted.
  EXPECT_NE(gb_output.find("病历号："), std::string::npos) << gb_output;
  check_delivery(run, state, {{"PATIENT_ID", "AB12345", "AB12345"}, {"PATIENT_ID", "QX778899", "QX778899"}},
                 ws.scratch);
  // This record number occurs only in the refused files, so finding it in a released file would
  // mean that one of them had been read after all.
  for (const fs::path& path : released) {
    EXPECT_EQ(testing::read_file(path).find("ZZ998877"), std::string::npos) << path;
  }
  EXPECT_EQ(snapshot(ws.sources), before);
}

// Two ways for a run to end without a delivery: one stops before a project exists, the other
// finishes as BLOCKED and leaves a state to inspect.
TEST(DeidentifyCli, OverlappingOutputAndOnlyIgnoredFilesReleaseNothing) {
  Workspace ws;
  write_bilingual_sources(ws.sources);

  // The output inside the source folder breaks the path rule before any project exists.
  const fs::path nested = ws.sources / "deliveries";
  // Unlike a private root in the wrong place, which is refused with 64, overlapping source and
  // output paths end as a failed task with status 1.
  const ProgramRun overlap = run_larkspan({"deidentify", ws.sources.string(), "--output", nested.string(), "--no-key-persist"},
                                          ws.private_root("overlap"), ws.scratch);
  EXPECT_EQ(overlap.status, 1);
  EXPECT_NE(overlap.err.find("source and output paths overlap: " + ws.sources.string() +
                             ". Choose a separate output location."),
            std::string::npos)
      << overlap.err;
  EXPECT_NE(overlap.err.find("本地处理任务失败；原始文件未修改。"), std::string::npos) << overlap.err;
  EXPECT_TRUE(!fs::exists(nested) || fs::is_empty(nested));
  EXPECT_FALSE(fs::exists(ws.private_root("overlap") / "projects"));
  // No gate was reached, so no gate line may be printed.
  EXPECT_EQ(printed_value(overlap.out, "闸门 / Gate: "), "");

  // A folder holding only system files the inventory ignores: BLOCKED, withheld, still recorded.
  const fs::path ignored = ws.tmp.path() / "only_ignored";
  testing::write_file(ignored / ".DS_Store", std::string("\0\0\0\1Bud1", 8));
  testing::write_file(ignored / "sub" / "Thumbs.db", "thumbs");
  const ProgramRun blocked = run_larkspan({"deidentify", ignored.string(), "--output", ws.output.string(), "--no-key-persist"},
                                          ws.private_root("ignored"), ws.scratch);
  EXPECT_EQ(blocked.status, 1) << blocked.out << blocked.err;
  EXPECT_NE(blocked.out.find("No delivery was published."), std::string::npos) << blocked.out;
  const json state = read_run_state(ws.private_root("ignored"));
  // Exercises the null output_dir branch of the helper, where the report must not name a delivery
  // folder.
  expect_summary_matches(blocked, state);
  EXPECT_EQ(state.at("summary").at("status"), "BLOCKED");
  EXPECT_TRUE(state.at("summary").at("output_dir").is_null());
  EXPECT_EQ(state.at("summary").at("source_count"), 0);
  // Tested before empty() because a JSON null also counts as empty; the state must hold a real
  // list even when there is nothing in it.
  EXPECT_TRUE(state.at("results").is_array());
  EXPECT_TRUE(state.at("results").empty());
  // is_empty throws on a missing path, so this also expects the run to have created the output
  // folder although nothing was published in it.
  EXPECT_TRUE(fs::is_empty(ws.output));
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// The instances a published run delivered.
std::vector<std::string> released_dicom_instances(const json& state) {
  // Paths come back sorted. A null output_dir throws, so this is for published runs.
  const fs::path data = fs::path(state.at("summary").at("output_dir").get<std::string>()) / DATA_FOLDER / "data" / "dicom";
  std::vector<std::string> released;
  for (const fs::path& file : regular_files_under(data)) {
    // Other files may lie beside the instances. Counting by suffix also means that a source
    // without one has to be delivered with .dcm to be found.
    if (file.extension() == ".dcm") released.push_back(file.string());
  }
  return released;
}

// Three good instances, a text file posing as DICOM and an instance with too many frames go
// through one run, so the test shows both what is delivered and that a bad file does not hold up
// the rest.
TEST(DeidentifyCli, DicomSeriesIsDeliveredAndBadInstancesStayBehind) {
  Workspace ws;
  testing::write_dicom(ws.sources / "series" / "IM0001.dcm");
  // No suffix: recognised by its PS3.10 signature.
  testing::write_dicom(ws.sources / "series" / "IM0002", [](DcmDataset& data) {
    // Gets its own instance UID and number, so it stands as a second image and not as a copy of
    // the first.
    data.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.1002");
    data.putAndInsertString(DCM_InstanceNumber, "2");
  });
  testing::write_file(ws.sources / "series" / "notes.dcm", "MRN7723401 is not DICOM\n");
  testing::write_dicom(ws.sources / "series" / "IM0003.dcm", [](DcmDataset& data) { testing::add_pixels(data); });
  testing::write_dicom(ws.sources / "series" / "IM0004.dcm", [](DcmDataset& data) {
    testing::add_pixels(data);
    // Set after add_pixels, so the header declares 1025 frames and the instance must be refused
    // for its frame count.
    data.putAndInsertString(DCM_NumberOfFrames, "1025");
  });

  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(),
                                       "--no-key-persist", "--types", RULE_ONLY_TYPES},
                                      ws.private_root("dicom"), ws.scratch);
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  const json state = read_run_state(ws.private_root("dicom"));
  EXPECT_EQ(state.at("summary").at("status"), "PARTIAL");
  std::map<std::string, std::string> status_by_name;
  for (const json& result : state.at("results")) {
    status_by_name[fs::path(result.at("source_path").get<std::string>()).filename().string()] = result.at("status");
  }
  // The whole map is compared, so a file that was skipped or listed under another name fails as
  // well as one with the wrong status.
  EXPECT_EQ(status_by_name, (std::map<std::string, std::string>{{"IM0001.dcm", "PASS"},
                                                                {"IM0002", "PASS"},
                                                                {"IM0003.dcm", "PASS"},
                                                                {"IM0004.dcm", "BLOCKED"},
                                                                {"notes.dcm", "BLOCKED"}}));
  // If the heading is missing, find returns npos and substr throws, which ends the test at this
  // point.
  const std::string listed = run.out.substr(run.out.find("Source files not delivered:\n"));
  EXPECT_NE(listed.find((ws.sources / "series" / "notes.dcm").string() + "\n  DICOM_PARSE_FAILED: "), std::string::npos);
  EXPECT_NE(listed.find((ws.sources / "series" / "IM0004.dcm").string() + "\n  DICOM_FRAME_LIMIT_EXCEEDED: "),
            std::string::npos);

  const std::vector<std::string> released = released_dicom_instances(state);
  ASSERT_EQ(released.size(), 3u);
  const fs::path script = ws.scratch / "check.py";
  // The three outputs must share one new StudyInstanceUID: replacing it separately in each file
  // would break up the study. The prefix "2.25." marks a UID derived from a UUID.
  // PatientIdentityRemoved has to be "NO" because this run is narrowed by --types; the full-scope
  // test below expects "YES". Private elements and overlay group 0x6000 must be gone.
  testing::write_file(script, R"(import sys, pydicom
studies = set()
for path in sys.argv[1:]:
    ds = pydicom.dcmread(path)
    studies.add(ds.StudyInstanceUID)
    assert ds.StudyInstanceUID.startswith("2.25."), ds.StudyInstanceUID
    assert ds.PatientIdentityRemoved == "NO"
    assert "MRN7723401" not in str(ds.PatientID)
    assert "Fernbrook" not in str(ds.InstitutionName)
    assert "Quillan" not in str(ds.ReferringPhysicianName)
    assert not any(e.tag.is_private for e in ds.iterall())
    assert not any(e.tag.group == 0x6000 for e in ds.iterall())
    if "PixelData" in ds:
        assert ds.pixel_array.shape == (4, 4) and ds.BurnedInAnnotation == "NO"
assert len(studies) == 1
print("OK")
)");
  std::string command = "/usr/bin/python3 -W ignore " + shell_quote(script.string());
  // All files go to one call of the script, since the shared study UID can only be judged across
  // them.
  for (const std::string& path : released) command += " " + shell_quote(path);
  const ProgramRun check = run_shell(command, ws.scratch);
  // "OK" is printed after the last assertion, so matching the whole output also covers a script
  // that stopped early.
  EXPECT_EQ(check.out, "OK\n") << check.err;

  // The instance whose pixels went through the inspection gains no error dciodvfy reports.
  if (testing::dciodvfy_available()) {
    // The source's own errors are the baseline. An output may have fewer of them, but an error the
    // source did not have fails the test.
    const std::set<std::string> before =
        testing::dciodvfy_errors(ws.sources / "series" / "IM0003.dcm", ws.scratch, false);
    int with_pixels = 0;
    for (const std::string& path : released) {
      DcmFileFormat output;
      ASSERT_TRUE(output.loadFile(path.c_str()).good());
      // Released names do not reveal their source, so the instance that had pixels is recognised
      // by its content.
      if (!output.getDataset()->tagExists(DCM_PixelData)) continue;
      ++with_pixels;
      for (const std::string& error : testing::dciodvfy_errors(path, ws.scratch, true)) {
        EXPECT_TRUE(before.contains(error)) << error;
      }
    }
    // One of the three delivered instances has pixels; without this count the comparison could
    // pass without being made.
    EXPECT_EQ(with_pixels, 1);
  }
}

// Text burned into a frame is painted out in the delivered pixel data: Debian's tesseract, which
// shares nothing with our OCR, reads the name and record number in the source frame and neither
// in the output's.
TEST(DeidentifyCli, TextBurnedIntoADicomFrameIsPaintedOut) {
  if (!model_pack_available()) GTEST_SKIP() << "no model pack";
  if (!testing::tesseract_available()) GTEST_SKIP() << "tesseract is not installed";
  Workspace ws;
  // One byte per pixel on a light background; the dark text gives tesseract enough contrast to
  // read the source reliably.
  cv::Mat frame(512, 512, CV_8UC1, cv::Scalar(235));
  // The circle reaches from y = 200 to y = 440, well below the text baselines at 40 and 84. Its
  // centre, at column 300 and row 320, is the pixel that must still be 120 at the end.
  cv::circle(frame, {300, 320}, 120, cv::Scalar(120), cv::FILLED);  // something that is not text
  cv::putText(frame, "Margaret Ellison", {16, 40}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(10), 2, cv::LINE_AA);
  cv::putText(frame, "MRN 4471902", {16, 84}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(10), 2, cv::LINE_AA);
  testing::write_dicom(ws.sources / "burned.dcm", [&frame](DcmDataset& data) {
    testing::add_pixels(data, 1, 512, 512);
    // total() counts pixels, which equals bytes for this one-channel 8-bit image: 512 × 512 =
    // 262,144. The matrix is freshly allocated and therefore continuous, so its data can be copied
    // as one block.
    data.putAndInsertUint8Array(DCM_PixelData, frame.data, frame.total());
  });
  cv::imwrite((ws.scratch / "before.png").string(), frame);

  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(), "--no-key-persist"},
                                      ws.private_root("burned"), ws.scratch);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> released = released_dicom_instances(read_run_state(ws.private_root("burned")));
  ASSERT_EQ(released.size(), 1u);
  DcmFileFormat written;
  ASSERT_TRUE(written.loadFile(released.front().c_str()).good());
  // Points into the dataset held by written, so that object has to outlive its use.
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  ASSERT_TRUE(written.getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  // One byte per pixel means the delivered frame is uncompressed and complete. This must hold
  // before the buffer is treated as a 512 × 512 image, or rows would be read past its end.
  ASSERT_EQ(length, 512u * 512u);
  // The cv::Mat constructor takes a non-const pointer, hence the cast; the image wraps the
  // dataset's buffer without copying it and is only read here.
  cv::imwrite((ws.scratch / "after.png").string(), cv::Mat(512, 512, CV_8UC1, const_cast<Uint8*>(pixels)));

  const std::string before = testing::tesseract_text(ws.scratch / "before.png");
  const std::string after = testing::tesseract_text(ws.scratch / "after.png");
  for (const std::string value : {"Ellison", "4471902"}) {
    // The control: if tesseract could not read the source, failing to read the output would prove
    // nothing.
    EXPECT_NE(before.find(value), std::string::npos) << "tesseract should read " << value << " in: " << before;
    EXPECT_EQ(after.find(value), std::string::npos) << value << " still readable in: " << after;
  }
  // The rest of the picture is untouched.
  EXPECT_EQ(pixels[320 * 512 + 300], 120);
}

// With every category and the model, an instance without pixels is delivered: the model reads
// neither the program's own marks nor the codes of the standard as names.
TEST(DeidentifyCli, FullScopeDeliversADicomInstanceWithoutPixels) {
  if (!model_pack_available()) GTEST_SKIP() << "no model pack";
  Workspace ws;
  testing::write_dicom(ws.sources / "IM0001.dcm", [](DcmDataset& data) {
    // A backslash separates the values of a DICOM element, so this sets three values, which the
    // script below expects back as a list.
    data.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
    data.putAndInsertString(DCM_PatientSex, "F");
    DcmItem* code = nullptr;
    // Item number -2 asks DCMTK to append a new item to the sequence. The dataset owns it; the
    // pointer serves to fill it in.
    data.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, code, -2);
    code->putAndInsertString(DCM_CodeValue, "18748-4");
    code->putAndInsertString(DCM_CodingSchemeDesignator, "LN");
  });
  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(), "--no-key-persist"},
                                      ws.private_root("dicom"), ws.scratch);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json state = read_run_state(ws.private_root("dicom"));
  const std::vector<std::string> released = released_dicom_instances(state);
  ASSERT_EQ(released.size(), 1u);
  const fs::path script = ws.scratch / "check.py";
  // Checks both sides: the image type and the coding scheme must survive unchanged, while the
  // patient's name and record number must be gone. With all types selected, the instance has to be
  // marked as de-identified.
  testing::write_file(script, R"(import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
assert ds.PatientIdentityRemoved == "YES"
assert list(ds.ImageType) == ["ORIGINAL", "PRIMARY", "AXIAL"], ds.ImageType
assert ds.ConceptNameCodeSequence[0].CodingSchemeDesignator == "LN"
assert "Wexler" not in str(ds.PatientName) and "MRN7723401" not in str(ds.PatientID)
print("OK")
)");
  const ProgramRun check = run_shell("/usr/bin/python3 -W ignore " + shell_quote(script.string()) + " " +
                                     shell_quote(released.front()), ws.scratch);
  EXPECT_EQ(check.out, "OK\n") << check.err;
}

// Generated tables as Python's csv module reads them: file name to rows.
std::map<std::string, std::vector<std::vector<std::string>>> read_tables_with_python(const fs::path& data,
                                                                                     const fs::path& scratch) {
  const fs::path script = scratch / "read_tables.py";
  // Before parsing, the bytes are checked for a UTF-8 byte order mark and for a "\r" without its
  // "\n". A bare "\n" is allowed because a quoted cell may contain one. Opening with newline=''
  // leaves line ends to the csv module, so such a cell comes back intact, and strict=True turns
  // bad quoting into an error.
  testing::write_file(script,
                      "import csv, json, pathlib, sys\n"
                      "tables = {}\n"
                      "for path in sorted(pathlib.Path(sys.argv[1]).rglob('table_*')):\n"
                      "    raw = path.read_bytes()\n"
                      "    assert raw.startswith(b'\\xef\\xbb\\xbf') and b'\\r' not in raw.replace(b'\\r\\n', b''), path\n"
                      "    with open(path, newline='', encoding='utf-8-sig') as f:\n"
                      "        delimiter = '\\t' if path.suffix == '.tsv' else ','\n"
                      "        tables[path.name] = list(csv.reader(f, delimiter=delimiter, strict=True))\n"
                      "json.dump(tables, sys.stdout, ensure_ascii=False)\n");
  const ProgramRun run = run_python(script, data, scratch);
  std::map<std::string, std::vector<std::vector<std::string>>> tables;
  // On failure the map stays empty; run_python has already reported the error, and the caller's
  // size check stops the test.
  if (run.status == 0) json::parse(run.out).get_to(tables);
  return tables;
}

TEST(DeidentifyCli, DelimitedTablesAreDeliveredCellByCell) {
  Workspace ws;
  // Each row tests something different: a line break inside quotes, a cell that a spreadsheet
  // would run as a formula, and a row with fewer cells than the header.
  testing::write_file(ws.sources / "registry.csv",
                      "病历号,Attending Physician,Device serial,Remark\n"
                      "AB12345,钱七,SN-2023-0001,\"two\nlines\"\n"
                      "ZY20240315001,Alan Turing,PJN123456H,=1+1\n"
                      "short row\n");
  testing::write_file(ws.sources / "labs.tsv",
                      "MRN\tHospital\tValue\n"
                      "MR4481207\tSpringfield General Hospital\t-3.5\n");
  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(),
                                       "--no-key-persist", "--types", RULE_ONLY_TYPES},
                                      ws.private_root("tables"), ws.scratch);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json state = read_run_state(ws.private_root("tables"));
  ASSERT_EQ(state.at("results").size(), 2u);
  for (const json& result : state.at("results")) {
    EXPECT_EQ(result.at("status"), "PASS") << result.dump(2);
    EXPECT_EQ(result.at("kind"), "table");
  }
  const fs::path delivery = state.at("summary").at("output_dir").get<std::string>();
  const fs::path data = delivery / DATA_FOLDER;
  const auto tables = read_tables_with_python(data, ws.scratch);
  ASSERT_EQ(tables.size(), 2u);
  for (const auto& [name, rows] : tables) {
    ASSERT_FALSE(rows.empty()) << name;
    // A trace column is put in front, so each source column moves up by one: Remark, index 3 in
    // the source, is index 4 in the output.
    EXPECT_EQ(rows.front().front(), "LarkSpan_TraceID") << name;
    for (std::size_t row = 1; row < rows.size(); ++row) EXPECT_TRUE(rows[row].front().starts_with("LK-R-")) << name;
  }
  // The map is ordered by generated file name, which does not tell which table comes first, so
  // each is picked by its suffix.
  const auto& csv = tables.begin()->first.ends_with(".csv") ? tables.begin()->second : tables.rbegin()->second;
  const auto& tsv = tables.begin()->first.ends_with(".tsv") ? tables.begin()->second : tables.rbegin()->second;
  // A header and three rows. The quoted line break spreads the first row over two lines of the
  // file but must not split it into two rows.
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0], (std::vector<std::string>{"LarkSpan_TraceID", "病历号", "Attending Physician", "Device serial", "Remark"}));
  EXPECT_EQ(csv[1][4], "two\nlines");
  // The text stays readable, but the cell now begins with a word instead of "=", so a spreadsheet
  // has nothing to evaluate.
  EXPECT_EQ(csv[2][4], "FORMULA_OR_ACTIVE_TEXT_REMOVED: =1+1");
  // The short row is filled up to the width of the header: the trace column and four source
  // columns.
  EXPECT_EQ(csv[3].size(), 5u);
  ASSERT_EQ(tsv.size(), 2u);
  // A leading minus is treated like a leading "=", so even an ordinary negative number is marked
  // and delivered as text.
  EXPECT_EQ(tsv[1][3], "FORMULA_OR_ACTIVE_TEXT_REMOVED: -3.5");

  const std::vector<Planted> planted = {
      {"PATIENT_ID", "AB12345", "AB12345"},
      {"PATIENT_ID", "ZY20240315001", "ZY20240315001"},
      {"PATIENT_ID", "MR4481207", "MR4481207"},
      {"PROVIDER", "钱七", "钱七", "PERSON"},
      {"PROVIDER", "Alan Turing", "Alan Turing", "PERSON"},
      {"DEVICE_ID", "SN-2023-0001", "SN-2023-0001"},
      {"DEVICE_ID", "PJN123456H", "PJN123456H"},
      {"FACILITY", "Springfield General Hospital", "Springfield General Hospital"},
  };
  // check_delivery does not fit here because it demands at least one text output, so its search
  // for originals and pseudonyms is repeated on the tables.
  const std::string released = all_text_of(regular_files_under(data));
  for (const Planted& value : planted) EXPECT_EQ(released.find(value.needle), std::string::npos) << value.needle;
  const MappingWorkbook book = read_mapping_workbook(delivery / MAPPING_FILE, ws.scratch);
  for (const Planted& value : planted) {
    const auto found = book.rows.find(value.value);
    ASSERT_NE(found, book.rows.end()) << value.value << " is not in the mapping workbook";
    EXPECT_NE(released.find(found->second.second), std::string::npos) << value.value;
  }
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// Every cell of every generated workbook as openpyxl reads it: file name to sheet title to rows.
json read_workbooks_with_python(const fs::path& data, const fs::path& scratch) {
  const fs::path script = scratch / "read_workbooks.py";
  // Empty cells become '' so that they compare as strings. json.dump cannot write a date object,
  // so a delivered cell that openpyxl reads as a date makes the script, and with it the test,
  // fail.
  testing::write_file(script,
                      "import json, pathlib, sys, openpyxl\n"
                      "books = {}\n"
                      "for path in sorted(pathlib.Path(sys.argv[1]).rglob('table_*.xlsx')):\n"
                      "    wb = openpyxl.load_workbook(path)\n"
                      "    books[path.name] = {ws.title: [[c if c is not None else '' for c in row]\n"
                      "                        for row in ws.iter_rows(values_only=True)] for ws in wb}\n"
                      "json.dump(books, sys.stdout, ensure_ascii=False)\n");
  const ProgramRun run = run_python(script, data, scratch);
  // After a failed script an empty object is returned, and the caller's count of workbooks then
  // fails.
  return run.status == 0 ? json::parse(run.out) : json::object();
}

// Workbooks go through the whole run beside a file that only pretends to be one: the good ones
// are delivered as rebuilt .xlsx files, the fake one is withheld with its issue, and the mapping
// workbook pairs every planted original with what the delivered workbook holds.
TEST(DeidentifyCli, WorkbooksAreDeliveredAndAFakeOneIsWithheld) {
  Workspace ws;
  testing::WorkbookParts parts;
  // Cells of type "s" hold an index into this list, counted from 0: 0 and 1 are the headers, 2 is
  // the record number and 3 the name.
  parts.shared_strings = "<si><t>病历号</t></si><si><t>Attending Physician</t></si><si><t>AB12345</t></si>"
                         "<si><t>钱七</t></si>";
  // The second format, index 1, uses the built-in number format 14, a date.
  parts.styles = "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs>";
  // The last cell selects that format with s="1", so its 45366 is the date 2024-03-15, stored as a
  // count of days. It has no header above it, so a column without a title is covered too.
  parts.sheets = {"<row r=\"1\"><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>"
                  "<row r=\"2\"><c t=\"s\"><v>2</v></c><c t=\"s\"><v>3</v></c><c s=\"1\"><v>45366</v></c></row>"};
  testing::write_zip(ws.sources / "registry.xlsx", testing::workbook_members(parts));
  // The same workbook with a macro part added. The source is an .xlsm, yet it must come out as an
  // .xlsx like the other one.
  parts.extra = {{"xl/vbaProject.bin", "macro"}};
  testing::write_zip(ws.sources / "macros.xlsm", testing::workbook_members(parts));
  // Comma-separated text under a workbook's name: the contents must decide, so the run may not
  // fall back to reading it as a table.
  testing::write_file(ws.sources / "fake.xlsx", "病历号,Name\nAB12345,钱七\n");
  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(),
                                       "--no-key-persist", "--types", RULE_ONLY_TYPES},
                                      ws.private_root("workbooks"), ws.scratch);
  ASSERT_EQ(run.status, 2) << run.out << run.err;  // PARTIAL: delivered, one file withheld
  const json state = read_run_state(ws.private_root("workbooks"));
  ASSERT_EQ(state.at("results").size(), 3u);
  for (const json& result : state.at("results")) {
    const std::string source = result.at("source_path");
    if (source.ends_with("fake.xlsx")) {
      EXPECT_EQ(result.at("status"), "BLOCKED") << result.dump(2);
      EXPECT_EQ(result.at("issues").at(0).at("code"), "WORKBOOK_PARSE_FAILED") << result.dump(2);
    } else {
      EXPECT_EQ(result.at("status"), "PASS") << result.dump(2);
    }
  }
  const fs::path delivery = state.at("summary").at("output_dir").get<std::string>();
  const json books = read_workbooks_with_python(delivery / DATA_FOLDER, ws.scratch);
  ASSERT_EQ(books.size(), 2u) << books.dump(2);
  std::string released;
  for (const auto& [name, sheets] : books.items()) {
    // Sheets are delivered under generated titles and not under the source's own.
    const json& rows = sheets.at("Sheet_001");
    ASSERT_EQ(rows.size(), 2u) << name;
    EXPECT_EQ(rows[0][0], "LarkSpan_TraceID") << name;
    EXPECT_TRUE(rows[1][0].get<std::string>().starts_with("LK-R-")) << name;
    // Collects the cells as openpyxl read them, because the text in an .xlsx file sits inside a
    // ZIP archive. dump() leaves non-ASCII characters as UTF-8, so the Chinese name can be
    // searched for directly.
    released += sheets.dump();
  }
  for (const char* original : {"AB12345", "钱七"}) EXPECT_EQ(released.find(original), std::string::npos) << original;
  const MappingWorkbook book = read_mapping_workbook(delivery / MAPPING_FILE, ws.scratch);
  for (const char* original : {"AB12345", "钱七"}) {
    const auto found = book.rows.find(original);
    ASSERT_NE(found, book.rows.end()) << original << " is not in the mapping workbook";
    EXPECT_NE(released.find(found->second.second), std::string::npos) << original;
  }
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// A scanned label among the sources is painted and delivered as a PNG with its text file.
TEST(DeidentifyCli, ImagesAreDeliveredPaintedWithTheirText) {
  Workspace ws;
  cv::Mat label = testing::white_frame(520, 110);
  testing::draw_text(label, "MRN: AB12345", {20, 75});
  // cv::imwrite does not create missing folders, so this has to come before it.
  fs::create_directories(ws.sources);
  cv::imwrite((ws.sources / "label.png").string(), label);
  testing::write_file(ws.sources / "note.txt", "病历号：AB12345\n");

  const ProgramRun run = run_larkspan({"deidentify", ws.sources.string(), "--output", ws.output.string(),
                                       "--no-key-persist", "--types", RULE_ONLY_TYPES},
                                      ws.private_root("image"), ws.scratch);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json state = read_run_state(ws.private_root("image"));
  // Stays null when no result is of kind image; the assertion after the loop then stops with the
  // whole state printed.
  json image;
  for (const json& result : state.at("results")) {
    if (result.at("kind") == "image") image = result;
  }
  ASSERT_TRUE(image.is_object()) << state.dump(2);
  EXPECT_EQ(image.at("status"), "PASS") << image.dump(2);
  // Output names carry the source's id without its five-character prefix, not the original file
  // name, which could itself identify someone.
  const std::string token = image.at("source_file_id").get<std::string>().substr(5);
  EXPECT_EQ(image.at("safe_relative_paths"),
            json({"data/image/image_" + token + ".png", "data/image/image_" + token + "_ocr.txt"}));
  const fs::path data = fs::path(state.at("summary").at("output_dir").get<std::string>()) / DATA_FOLDER;
  const std::string png = testing::read_file(data / "data" / "image" / ("image_" + token + ".png"));
  EXPECT_EQ(png.rfind("\x89PNG", 0), 0u);
  const std::string text = testing::read_file(data / "data" / "image" / ("image_" + token + "_ocr.txt"));
  // The recognised text starts with a heading for the frame, and the first line of text under it
  // carries a trace id.
  EXPECT_EQ(text.rfind("## Frame 1\n[TraceID:LK-", 0), 0u) << text;
  EXPECT_EQ(text.find("AB12345"), std::string::npos) << text;
  // The label has to survive beside the pseudonym: replacing the whole line would also remove the
  // original but lose what the value was.
  EXPECT_NE(text.find("MRN: LK_PATIENT_"), std::string::npos) << text;
  expect_summary_matches(run, state);
}

}  // namespace
}  // namespace larkspan
