/*
 * Exports mapping journals to xlsx workbooks in temporary folders, then opens the results with
 * separate programs, so the checks do not depend on the code that wrote the file. Most tests fill
 * a MappingJournal, run export_mapping_workbook and pass the output to read_back, whose JSON the
 * small helpers turn into sheet names, columns and label maps. The split and total tests drive
 * MappingWorkbookWriter directly, in a fixed order: info sheet with the totals, start of the
 * mapping sheets, rows, save. The remaining tests cover progress reports, failures that must leave
 * the output as it was, and the label and control-character helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

// Any project key: the journal seals under keys derived from it.
constexpr std::array<unsigned char, 32> KEY{7, 7, 7};

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TemporaryFolder;

// An independent reader: openpyxl describes what a spreadsheet program sees.
constexpr const char* READER_SCRIPT = R"py(
import json, sys
import openpyxl

def rgb(color):
    return color.rgb if color is not None and color.type == "rgb" else None

path, mode = sys.argv[1], sys.argv[2]
sheets = []
if mode == "full":
    book = openpyxl.load_workbook(path)
    for ws in book.worksheets:
        tab = ws.sheet_properties.tabColor
        rows = []
        for row in ws.iter_rows():
            rows.append([{
                "value": c.value, "type": c.data_type, "bold": bool(c.font.b),
                "font_color": rgb(c.font.color), "fill": c.fill.fill_type, "fill_color": rgb(c.fill.fgColor),
                "horizontal": c.alignment.horizontal, "vertical": c.alignment.vertical,
                "wrap": bool(c.alignment.wrap_text)} for c in row])
        sheets.append({
            "name": ws.title, "tab_color": rgb(tab), "freeze_panes": ws.freeze_panes,
            "widths": {k: d.width for k, d in ws.column_dimensions.items()},
            "row1_height": ws.row_dimensions[1].height, "max_row": ws.max_row, "rows": rows})
else:
    book = openpyxl.load_workbook(path, read_only=True)
    for ws in book.worksheets:
        entry = {"name": ws.title, "max_row": ws.max_row}
        if ws.max_row <= 20:
            entry["values"] = [list(r) for r in ws.iter_rows(values_only=True)]
        sheets.append(entry)
json.dump({"sheets": sheets}, sys.stdout, ensure_ascii=False)
)py";

// Runs the script above on the workbook and parses the JSON it prints. Mode "full" describes each
// cell with its style. The other mode loads the book read-only and returns cell values only for
// sheets of at most 20 rows, so a million-row sheet comes back as its name and max_row alone. The
// scratch folder lives until the return value has been built, so the output file is still there
// when it is parsed.
json read_back(const fs::path& workbook, const char* mode = "full") {
  TemporaryFolder scratch_folder;
  const fs::path& scratch = scratch_folder.path();
  testing::write_file(scratch / "reader.py", READER_SCRIPT);
  // The command goes through a shell, so each path stands in single quotes to stay one argument
  // even with spaces in it. The paths themselves must not contain a single quote.
  const std::string command = "/usr/bin/python3 '" + (scratch / "reader.py").string() + "' '" + workbook.string() +
                              "' " + mode + " > '" + (scratch / "out.json").string() + "'";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  // EXPECT_EQ records the failure but lets the function run on. This return keeps a missing or
  // partial output file from reaching the parser.
  if (status != 0) return json::object();
  return json::parse(testing::read_file(scratch / "out.json"));
}

std::vector<std::string> sheet_names(const json& book) {
  std::vector<std::string> names;
  for (const json& sheet : book["sheets"]) names.push_back(sheet["name"]);
  return names;
}

// The header cell comes first and an empty cell comes back as JSON null, so expected lists start
// with the header text and use nullptr for blanks.
std::vector<json> column_values(const json& sheet, std::size_t column) {
  std::vector<json> values;
  for (const json& row : sheet["rows"]) values.push_back(row[column]["value"]);
  return values;
}

// Label (column A) -> value (column B) of the "请先阅读" sheet.
std::map<std::string, std::string> info_entries(const json& sheet) {
  std::map<std::string, std::string> entries;
  // A JSON null cannot be converted to a string, so an empty value cell is turned into "" first.
  // If two rows had the same label, the later one would win.
  for (const json& row : sheet["rows"]) entries[row[0]["value"]] = row[1]["value"].is_null() ? "" : row[1]["value"];
  return entries;
}

// Spreadsheet programs store a column width as the visible character count plus cell padding.
void expect_width(const json& sheet, const char* column, double characters) {
  // The padding is accepted only up to one character: for a column of 10, a stored width of 10.7
  // passes, while 9.9 and 11 both fail.
  const double stored = sheet["widths"][column];
  EXPECT_GE(stored, characters) << column;
  EXPECT_LT(stored, characters + 1) << column;
}

// The listing includes names that start with a dot, so a leftover temporary file shows up in it.
// Directory order is unspecified, hence the sort before lists are compared.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The selected types and the selection origin stay at their defaults here. The layout test relies
// on that when it expects the full type list and "manual_or_default".
MappingWorkbookFacts sample_facts() {
  MappingWorkbookFacts facts;
  facts.project_id = "LK-PROJ-ABCDEFGHJKMN";
  facts.project_name = "研究 A";
  facts.data_manifest_sha256 = std::string(64, 'a');
  facts.discovered_entity_types = std::vector<std::string>{"PERSON", "DATE"};
  facts.discovery_complete = true;
  return facts;
}

// Holds for each mapping sheet, whether first, continued or without data rows, so the tests call
// it for all three kinds.
void expect_mapping_sheet_layout(const json& sheet) {
  EXPECT_EQ(sheet["freeze_panes"], "A2");
  const std::vector<std::pair<const char*, double>> widths = {{"A", 10}, {"B", 40}, {"C", 34},
                                                              {"D", 38}, {"E", 30}, {"F", 32}};
  for (const auto& [column, width] : widths) expect_width(sheet, column, width);
  EXPECT_EQ(sheet["row1_height"], 30);
  const json& header = sheet["rows"][0];
  // Guards the indexing below. In a helper, ASSERT leaves only the helper, and the calling test
  // carries on.
  ASSERT_EQ(header.size(), MAPPING_HEADERS.size());
  for (std::size_t i = 0; i < MAPPING_HEADERS.size(); ++i) {
    EXPECT_EQ(header[i]["value"], MAPPING_HEADERS[i]);
    EXPECT_TRUE(header[i]["bold"]);
    EXPECT_EQ(header[i]["font_color"], "FFFFFFFF");
    EXPECT_EQ(header[i]["fill"], "solid");
    EXPECT_EQ(header[i]["fill_color"], "FF315B7D");
    EXPECT_EQ(header[i]["horizontal"], "center");
    EXPECT_EQ(header[i]["vertical"], "center");
    EXPECT_TRUE(header[i]["wrap"]);
  }
}

TEST(MappingWorkbook, ExportReadsBackWithItsLayoutValuesAndOrder) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "private" / "mapping_journal.sqlite3", KEY);
  // The order of these calls is the row order expected on the sheet, although the types are not in
  // alphabetical or enum-name order.
  journal.record(EntityType::PERSON, "h1", "张三", "LK_PERSON_AAAAAAAAAA");
  journal.record(EntityType::DATE, "h2", "2020-01-02", "2020-03-05", "LK-C-ONE");
  // Each bound trace gives the mapping a row of its own, so five mappings become 4 + 3 = 7 rows.
  // The traces are bound as CCC, AAA, BBB but expected as AAA, BBB, CCC, which shows that the
  // export sorts them.
  for (const char* trace : {"LK-R-CCC", "LK-R-AAA", "LK-R-BBB"}) {
    journal.bind_mapping_trace(EntityType::DATE, "2020-01-02", "2020-03-05", "LK-C-ONE", trace);
  }
  // XML 1.0 cannot carry the \x01 byte, so the sheet is expected to hold the value without it. The
  // line break is legal and has to survive.
  journal.record(EntityType::ADDRESS, "h3", "北京\x01市\n朝阳区", "LK_ADDRESS_CCCCCCCCCC");
  // Text that looks like a formula must come back as a string cell (type "s" below), or a
  // spreadsheet program would evaluate it on opening.
  journal.record(EntityType::SECRET, "h4", "=HYPERLINK(\"x\")", "LK_SECRET_DDDDDDDDDD");
  // Leading and trailing spaces belong to the original value. An XML text node needs its
  // whitespace marked as preserved for a reader to keep them.
  journal.record(EntityType::PATIENT_ID, "h5", "  MRN 001  ", "LK_PATIENT_EEEEEEEEEE");

  const fs::path out_folder = folder.path() / "delivery";
  fs::create_directories(out_folder);
  const fs::path output = out_folder / std::string(MAPPING_FILENAME);
  EXPECT_EQ(export_mapping_workbook(journal, output, sample_facts()), output);

  // The workbook has to be the only entry, which also proves that the temporary file used during
  // the export is gone.
  EXPECT_EQ(folder_entries(out_folder), std::vector<std::string>{std::string(MAPPING_FILENAME)});
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  // The workbook holds original values in plain text, so only its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const json book = read_back(output);
  ASSERT_EQ(sheet_names(book), (std::vector<std::string>{"请先阅读", "对应表_1"}));

  const json& front = book["sheets"][0];
  EXPECT_EQ(front["tab_color"], "FFC00000");
  expect_width(front, "A", 26);
  expect_width(front, "B", 88);
  // The loop further down indexes 17 rows, so a different count has to stop the test here.
  ASSERT_EQ(front["rows"].size(), 17u);
  const std::map<std::string, std::string> entries = info_entries(front);
  EXPECT_EQ(entries.at("文件性质"), "本文件含脱敏前原值，是敏感医疗数据对应表。");
  EXPECT_EQ(entries.at("禁止操作"), "禁止上传云端模型、Agent、网盘、邮件或公共聊天。");
  EXPECT_EQ(entries.at("可分析文件夹"), DATA_FOLDER_NAME);
  EXPECT_EQ(entries.at("文件清单SHA-256"), std::string(64, 'a'));
  EXPECT_EQ(entries.at("项目名称"), "研究 A");
  EXPECT_EQ(entries.at("项目ID"), "LK-PROJ-ABCDEFGHJKMN");
  EXPECT_EQ(entries.at("唯一映射条数"), "5");
  EXPECT_EQ(entries.at("导出对应行数"), "7");
  EXPECT_EQ(entries.at("本次选择的脱敏类型"),
            "ACCOUNT, ADDRESS, BARCODE, DATE, DEVICE_ID, EMAIL, FACE, FACILITY, GOVERNMENT_ID, IP_ADDRESS, LICENSE, "
            "ORGANIZATION, PASSPORT, PATIENT_ID, PERSON, PHONE, PROVIDER, QUASI_IDENTIFIER, SECRET, SIGNATURE, "
            "UNKNOWN_SENSITIVE, URL");
  EXPECT_EQ(entries.at("选择来源"), "manual_or_default");
  // The discovered types keep the order in which the facts gave them, PERSON before DATE, while
  // the default selection above is listed alphabetically.
  EXPECT_EQ(entries.at("资料分析发现的类型"), "PERSON, DATE");
  EXPECT_EQ(entries.at("资料预分析是否完整"), "true");
  EXPECT_EQ(entries.at("映射格式"), "io.larkspan.plaintext-mapping/2");
  // The time of the export differs on each run, so only the length is compared: 25 characters,
  // with seconds and a numeric offset.
  EXPECT_EQ(entries.at("生成时间").size(), std::string("2026-08-01T09:05:03+00:00").size());
  EXPECT_EQ(entries.at("关联TraceID"), "用于把同一病例内的日期映射精确关联到脱敏数据中的具体字段或单元格。");
  for (std::size_t row = 0; row < 17; ++row) {
    const json& label = front["rows"][row][0];
    const json& value = front["rows"][row][1];
    EXPECT_EQ(label["type"], "s");
    EXPECT_TRUE(label["bold"]);
    EXPECT_EQ(label["font_color"], "FFFFFFFF");
    EXPECT_EQ(label["fill"], "solid");
    // The first three rows carry the warning colour, the other fourteen the same blue as the
    // mapping headers.
    EXPECT_EQ(label["fill_color"], row < 3 ? "FFC00000" : "FF315B7D") << row;
    EXPECT_EQ(value["type"], "s");
    EXPECT_TRUE(value["wrap"]);
    EXPECT_EQ(value["vertical"], "top");
  }

  const json& sheet = book["sheets"][1];
  expect_mapping_sheet_layout(sheet);
  ASSERT_EQ(sheet["rows"].size(), 8u);
  // One list per column, header first. nullptr marks cells that must be truly empty rather than
  // hold an empty string: only the DATE mapping has a case and traces, so its three rows alone
  // fill the last two columns.
  const std::vector<json> expected_columns[] = {
      {"序号", "1", "2", "3", "4", "5", "6", "7"},
      {"敏感类型", "姓名 / PERSON", "日期 / DATE", "日期 / DATE", "日期 / DATE", "地址 / ADDRESS",
       "密钥/口令 / SECRET", "病案号/患者编号 / PATIENT_ID"},
      {"脱敏前原值（敏感）", "张三", "2020-01-02", "2020-01-02", "2020-01-02", "北京市\n朝阳区", "=HYPERLINK(\"x\")",
       "  MRN 001  "},
      {"脱敏后值", "LK_PERSON_AAAAAAAAAA", "2020-03-05", "2020-03-05", "2020-03-05", "LK_ADDRESS_CCCCCCCCCC",
       "LK_SECRET_DDDDDDDDDD", "LK_PATIENT_EEEEEEEEEE"},
      {"关联病例ID", nullptr, "LK-C-ONE", "LK-C-ONE", "LK-C-ONE", nullptr, nullptr, nullptr},
      {"关联TraceID", nullptr, "LK-R-AAA", "LK-R-BBB", "LK-R-CCC", nullptr, nullptr, nullptr},
  };
  for (std::size_t column = 0; column < 6; ++column) {
    EXPECT_EQ(column_values(sheet, column), expected_columns[column]) << "column " << column;
  }
  for (std::size_t row = 1; row < 8; ++row) {
    const json& cells = sheet["rows"][row];
    for (std::size_t column = 0; column < 6; ++column) {
      const json& cell = cells[column];
      // openpyxl gives an empty cell a numeric type, so the string check applies to filled cells
      // only. Row numbers are stored as text too and fall under it.
      if (!cell["value"].is_null()) {
        EXPECT_EQ(cell["type"], "s") << row << "," << column;
      }
      EXPECT_EQ(cell["vertical"], "top");
      EXPECT_EQ(cell["horizontal"], column == 0 ? "center" : "left");
      // Only the type, the original value and the replacement wrap. The row number, the case and
      // the trace stay on one line.
      EXPECT_EQ(cell["wrap"], column >= 1 && column <= 3) << row << "," << column;
      EXPECT_FALSE(cell["bold"]);
    }
  }
}

TEST(MappingWorkbook, FrontSheetStatesSelectionAndDiscoveryFacts) {
  // Pairs the optional facts with the text expected for them on the front sheet.
  struct Case {
    std::optional<std::vector<std::string>> selected;
    std::optional<std::vector<std::string>> discovered;
    std::optional<bool> complete;
    std::string selected_text;
    std::string discovered_text;
    std::string complete_text;
  };
  // An empty list of discovered types and an absent one both read "未记录". For completeness the two
  // differ: false is a recorded answer and prints "false", and only an absent value prints "未记录".
  const std::vector<Case> cases = {
      {std::vector<std::string>{"PHONE", "DATE"}, std::vector<std::string>{}, false, "PHONE, DATE", "未记录", "false"},
      {std::vector<std::string>{"PERSON"}, std::nullopt, std::nullopt, "PERSON", "未记录", "未记录"},
  };
  TemporaryFolder folder;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MappingWorkbookFacts facts = sample_facts();
    facts.selected_entity_types = cases[i].selected;
    facts.discovered_entity_types = cases[i].discovered;
    facts.discovery_complete = cases[i].complete;
    facts.selection_origin = "source_discovery";
    // The cases share one temporary folder, so each writes into its own subfolder.
    const fs::path output = folder.path() / ("case" + std::to_string(i)) / "mapping.xlsx";
    fs::create_directories(output.parent_path());
    // Nothing is recorded, and the folder named here is not created by the test. The front sheet
    // texts under test come from the facts alone.
    MappingJournal journal(folder.path() / "absent" / "journal.sqlite3", KEY);
    export_mapping_workbook(journal, output, facts);

    const std::map<std::string, std::string> entries = info_entries(read_back(output)["sheets"][0]);
    EXPECT_EQ(entries.at("本次选择的脱敏类型"), cases[i].selected_text) << i;
    EXPECT_EQ(entries.at("资料分析发现的类型"), cases[i].discovered_text) << i;
    EXPECT_EQ(entries.at("资料预分析是否完整"), cases[i].complete_text) << i;
    EXPECT_EQ(entries.at("选择来源"), "source_discovery") << i;
  }
}

TEST(MappingWorkbook, EmptyJournalStillGivesBothSheetsWithZeroCounts) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "never-written.sqlite3", KEY);
  std::vector<std::pair<std::string, double>> progress;
  const fs::path output = folder.path() / "out" / std::string(MAPPING_FILENAME);
  fs::create_directories(output.parent_path());
  export_mapping_workbook(journal, output, sample_facts(),
                          [&progress](std::string_view message, double fraction) {
                            progress.emplace_back(std::string(message), fraction);
                          });
  // Exporting a journal that was never written must not create its file as a side effect.
  EXPECT_FALSE(fs::exists(journal.path()));
  // Without rows there is no row message, only the opening and the closing report.
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, double>>{
                          {"准备脱敏对应表 / Preparing mapping table", 0.01},
                          {"脱敏对应表完成 / Mapping table complete", 1.0}}));

  const json book = read_back(output);
  ASSERT_EQ(sheet_names(book), (std::vector<std::string>{"请先阅读", "对应表_1"}));
  const std::map<std::string, std::string> entries = info_entries(book["sheets"][0]);
  EXPECT_EQ(entries.at("唯一映射条数"), "0");
  EXPECT_EQ(entries.at("导出对应行数"), "0");
  expect_mapping_sheet_layout(book["sheets"][1]);
  EXPECT_EQ(book["sheets"][1]["rows"].size(), 1u);
}

TEST(MappingWorkbook, ReportsProgressEvery5000RowsAndAtTheLastRow) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  // 10001 is two full steps of 5000 and one row more, so the last report has to come from reaching
  // the end and not from the step.
  for (int i = 0; i < 10001; ++i) {
    journal.record(EntityType::PHONE, "h" + std::to_string(i), std::to_string(13800000000LL + i), "r");
  }
  std::vector<std::pair<std::string, double>> progress;
  export_mapping_workbook(journal, folder.path() / "mapping.xlsx", sample_facts(),
                          [&progress](std::string_view message, double fraction) {
                            progress.emplace_back(std::string(message), fraction);
                          });
  // The fractions are compared exactly. This holds as long as the export computes rows written
  // divided by total in double precision, as the expected values do.
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, double>>{
                          {"准备脱敏对应表 / Preparing mapping table", 0.01},
                          {"写入对应表 5000/10001 / Writing mapping rows", 5000.0 / 10001.0},
                          {"写入对应表 10000/10001 / Writing mapping rows", 10000.0 / 10001.0},
                          {"写入对应表 10001/10001 / Writing mapping rows", 1.0},
                          {"脱敏对应表完成 / Mapping table complete", 1.0}}));
}

TEST(MappingWorkbook, FullSheetsContinueOnNumberedSheetsWithRunningNumbers) {
  TemporaryFolder folder;
  const fs::path output = folder.path() / "split.xlsx";
  // Three rows per sheet instead of the default limit: seven rows fill two sheets and leave one
  // row for a third. start_mapping_sheet is called just once, so append_row has to open the later
  // sheets itself.
  MappingWorkbookWriter writer(output, 3);
  writer.write_info_sheet(sample_facts(), 7, 7);
  writer.start_mapping_sheet();
  for (int i = 1; i <= 7; ++i) {
    // The returned number starts at 1 and counts across sheets, so the first row of the second
    // sheet gets 4.
    EXPECT_EQ(writer.append_row({"PHONE", "v" + std::to_string(i), "r" + std::to_string(i), "", ""}), i);
  }
  writer.save();

  const json book = read_back(output);
  ASSERT_EQ(sheet_names(book), (std::vector<std::string>{"请先阅读", "对应表_1", "对应表_2", "对应表_3"}));
  const std::vector<json> expected_numbers[] = {{"序号", "1", "2", "3"}, {"序号", "4", "5", "6"}, {"序号", "7"}};
  for (std::size_t sheet = 0; sheet < 3; ++sheet) {
    const json& mapping_sheet = book["sheets"][sheet + 1];
    expect_mapping_sheet_layout(mapping_sheet);
    EXPECT_EQ(column_values(mapping_sheet, 0), expected_numbers[sheet]);
  }
  // Sheet 3 is the last mapping sheet, as the info sheet is 0. Its row 1 follows the header, and
  // column 2 holds the original value.
  EXPECT_EQ(book["sheets"][3]["rows"][1][2]["value"], "v7");
}

// Each sheet states its extent before its rows, from the total given with the info sheet; rows
// that differ from it (fewer, more, or more than fit the sheets it implies) fail the save and
// leave nothing at the output.
TEST(MappingWorkbook, RowsDifferentFromTheAnnouncedTotalFailTheSave) {
  // Three rows are announced at three per sheet, which implies one sheet: 2 leaves it short, 4
  // spills one row over, and 7 would need three sheets.
  for (const int written : {2, 4, 7}) {
    TemporaryFolder folder;
    const fs::path output = folder.path() / "m.xlsx";
    {
      // The inner scope ends the writer's life before the folder is checked, so whatever its
      // destructor removes is gone by then.
      MappingWorkbookWriter writer(output, 3);
      writer.write_info_sheet(sample_facts(), 3, 3);
      // The whole sequence is wrapped, so the test passes whether the mismatch is noticed while
      // rows are appended or only at the save.
      const auto write_all = [&] {
        writer.start_mapping_sheet();
        for (int i = 1; i <= written; ++i) writer.append_row({"PHONE", "v", "r", "", ""});
        writer.save();
      };
      EXPECT_NE(testing::error_of<std::runtime_error>(write_all).find("differ from the count announced"),
                std::string::npos)
          << written;
    }
    EXPECT_TRUE(fs::is_empty(folder.path())) << written;
  }
}

// The real split point, written straight through the writer (the journal adds nothing to the
// split); still slow, so left out of sanitizer builds.
TEST(MappingWorkbook, OneRowPastAMillionOpensASecondMappingSheet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a million-row export is too slow under AddressSanitizer";
#endif
  TemporaryFolder folder;
  const fs::path output = folder.path() / "large.xlsx";
  // One row over the limit leaves the second sheet with its header and a single row, the smallest
  // split there is.
  const std::int64_t total = MAPPING_ROWS_PER_SHEET + 1;
  MappingWorkbookWriter writer(output);
  writer.write_info_sheet(sample_facts(), total, total);
  writer.start_mapping_sheet();
  MappingExportRow row{"PATIENT_ID", "", "", "", ""};
  for (std::int64_t i = 1; i <= total; ++i) {
    row.original_value = std::to_string(i);
    // ASSERT stops at the first wrong number; EXPECT could report a million of them.
    ASSERT_EQ(writer.append_row(row), i);
  }
  writer.save();

  // The full mode would describe the style of each cell of a million rows, so only the summary is
  // read.
  const json book = read_back(output, "summary");
  ASSERT_EQ(sheet_names(book), (std::vector<std::string>{"请先阅读", "对应表_1", "对应表_2"}));
  EXPECT_EQ(book["sheets"][1]["max_row"], MAPPING_ROWS_PER_SHEET + 1);
  const json& second = book["sheets"][2];
  // This sheet is under the reader's 20-row limit, so its values are included: the header and the
  // final row, whose number and original value both equal the total.
  ASSERT_EQ(second["values"].size(), 2u);
  EXPECT_EQ(second["values"][1][0], std::to_string(total));
  EXPECT_EQ(second["values"][1][2], std::to_string(total));
}

TEST(MappingWorkbook, FailuresLeaveNothingHalfWrittenAtTheOutput) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  // 6000 rows pass the 5000-row report with 1000 still to come, which gives the failing callback
  // below a point in the middle of the export.
  for (int i = 0; i < 6000; ++i) journal.record(EntityType::EMAIL, std::to_string(i), std::to_string(i), "r");

  // Unusable output folders: missing, or a file in the way.
  testing::write_file(folder.path() / "a-file", "x");
  for (const fs::path& output : {folder.path() / "missing" / "m.xlsx", folder.path() / "a-file" / "m.xlsx"}) {
    EXPECT_THROW(export_mapping_workbook(journal, output, sample_facts()), std::system_error) << output;
  }
  // The export must not create a missing parent folder; that is left to the caller.
  EXPECT_FALSE(fs::exists(folder.path() / "missing"));

  // A failure in the middle of the rows keeps the previous workbook and removes the temporary file.
  const fs::path out_folder = folder.path() / "out";
  const fs::path output = out_folder / "m.xlsx";
  testing::write_file(output, "previous workbook");
  // The opening message is let through. The exception starts at the first row report, 5000 of
  // 6000, when rows have already been written.
  const auto failing = [](std::string_view message, double) {
    if (message.starts_with("写入对应表")) throw std::runtime_error("cancelled");
  };
  EXPECT_THROW(export_mapping_workbook(journal, output, sample_facts(), failing), std::runtime_error);
  EXPECT_EQ(testing::read_file(output), "previous workbook");
  EXPECT_EQ(folder_entries(out_folder), std::vector<std::string>{"m.xlsx"});

  // A file planted at the temporary name is replaced, never written through.
  const fs::path planted = folder.path() / "planted-target";
  testing::write_file(planted, "untouched");
  // The name has to match the temporary name the export uses. Were it different, the link would
  // remain beside the workbook and the folder listing below would fail.
  fs::create_symlink(planted, out_folder / ".m.xlsx.larkspan-tmp");
  export_mapping_workbook(journal, output, sample_facts());
  EXPECT_EQ(testing::read_file(planted), "untouched");
  EXPECT_EQ(folder_entries(out_folder), std::vector<std::string>{"m.xlsx"});
  // 6000 rows and the header.
  EXPECT_EQ(read_back(output, "summary")["sheets"][1]["max_row"], 6001);
}

TEST(MappingWorkbook, StripsOnlyControlCharactersAWorkbookCannotHold) {
  std::string all_controls;
  // The string is built byte by byte because it starts with a NUL, which would end a C string
  // literal.
  for (char c = 0; c < 0x20; ++c) all_controls.push_back(c);
  // Of the 32 control characters only tab, line feed and carriage return remain, in code order.
  // 0x7f lies outside that range and is kept.
  EXPECT_EQ(strip_xlsx_control_characters(all_controls + "张三\x7f"), "\t\n\r张三\x7f");
  EXPECT_EQ(entity_label_zh(EntityType::PERSON), "姓名");
  EXPECT_EQ(entity_label_zh(EntityType::UNKNOWN_SENSITIVE), "其他敏感信息");
  // Entry i of the table must describe the enumerator with value i. Adding an entity type in the
  // middle of the enum without moving the labels fails here.
  for (std::size_t i = 0; i < ENTITY_LABELS_ZH.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(ENTITY_LABELS_ZH[i].first), i);
  }
}

// LibreOffice refuses or repairs a malformed package; a clean headless conversion of every
// sheet shows it reads the workbook as written.
TEST(MappingWorkbook, LibreOfficeConvertsEverySheet) {
  if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  journal.record(EntityType::PERSON, "h1", "李四", "LK_PERSON_AAAAAAAAAA");
  journal.record(EntityType::DATE, "h2", "1999-12-31", "2000-02-04", "LK-C-ONE");
  journal.bind_mapping_trace(EntityType::DATE, "1999-12-31", "2000-02-04", "LK-C-ONE", "LK-R-AAA");
  const fs::path input = folder.path() / "in" / std::string(MAPPING_FILENAME);
  fs::create_directories(input.parent_path());
  export_mapping_workbook(journal, input, sample_facts());

  const fs::path converted = folder.path() / "converted";
  // The profile lies in the test folder, which keeps the run apart from the user's own LibreOffice
  // settings and from an instance that is already open. The conversion has to write one CSV per
  // sheet with the sheet name in its file name, as the loop below depends on both.
  const std::string command =
      "cd '" + folder.path().string() + "' && /usr/bin/soffice -env:UserInstallation=file://" +
      (folder.path() / "profile").string() +
      " --headless --norestore --convert-to "
      "'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' --outdir '" +
      converted.string() + "' '" + input.string() + "' > '" + (folder.path() / "soffice.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testing::read_file(folder.path() / "soffice.log");

  std::string mapping_csv;
  std::string info_csv;
  // A sheet that was not converted leaves its string empty, and the searches below then fail.
  for (const auto& entry : fs::directory_iterator(converted)) {
    const std::string name = entry.path().filename().string();
    if (name.find("对应表_1") != std::string::npos) mapping_csv = testing::read_file(entry.path());
    if (name.find("请先阅读") != std::string::npos) info_csv = testing::read_file(entry.path());
  }
  EXPECT_NE(info_csv.find("禁止上传"), std::string::npos);
  EXPECT_NE(info_csv.find(DATA_FOLDER_NAME), std::string::npos);
  // The neighbouring columns are matched as one piece, which checks their order as well as their
  // values.
  EXPECT_NE(mapping_csv.find("姓名 / PERSON,李四,LK_PERSON_AAAAAAAAAA"), std::string::npos) << mapping_csv;
  EXPECT_NE(mapping_csv.find("1999-12-31,2000-02-04,LK-C-ONE,LK-R-AAA"), std::string::npos) << mapping_csv;
}

}  // namespace
}  // namespace larkspan
