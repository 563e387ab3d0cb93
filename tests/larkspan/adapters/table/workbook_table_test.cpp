/*
 * Feeds spreadsheet packages, built in memory or read from a corpus folder, through the table
 * adapter and checks the workbook it stages or the issue it reports. The usual path is
 * `registry_parts` or corpus bytes, then `run_workbook`, then `read_back`, which reopens the
 * staged file with the project's reader and flattens it into strings. Expectations therefore cover
 * the adapter's writer and the reader together. A `TestProject` owns the staging folder and the
 * trace factory, so it has to stay alive while a test uses the paths or asks for pseudonyms.
 * Corpus tests skip themselves when the folder is absent.
 */
#include "larkspan/adapters/table/workbook_table.hpp"

#include <gtest/gtest.h>

#include "larkspan/adapters/table/row_transformation.hpp"
#include "larkspan/adapters/table/table_adapter.hpp"
#include "larkspan/spreadsheet/cell_text.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;
using testing::WorkbookParts;

using Sheet = std::vector<std::vector<std::string>>;

// Pairs the adapter's result with the staged workbook's content. `titles` and `sheets` run in
// parallel, and both stay empty when nothing was staged, so tests check the status or the sizes
// before they index.
struct WorkbookRun {
  ArtifactResult result;
  std::vector<std::string> titles;  // as our reader lists them
  std::vector<Sheet> sheets;
};

// Takes the result by value and moves it into the run, so after the first line only `run.result`
// may be used. Only the first staged path is opened.
WorkbookRun read_back(ArtifactResult result) {
  WorkbookRun run{std::move(result), {}, {}};
  // A withheld workbook has no path, and `front()` on an empty vector would be undefined, so the
  // run goes back with the result alone.
  if (run.result.staged_paths.empty()) return run;
  const XlsxReader reader(run.result.staged_paths.front());
  // One buffer serves all rows and sheets; its contents are turned into strings before the next
  // call to `next` refills it.
  std::vector<CellValue> cells;
  for (std::size_t i = 0; i < reader.sheets().size(); ++i) {
    run.titles.push_back(reader.sheets()[i].name);
    Sheet sheet;
    const auto rows = reader.rows(i);
    while (rows->next(cells)) {
      std::vector<std::string> row;
      for (const CellValue& cell : cells) row.push_back(safe_cell_text(cell));
      sheet.push_back(row);
    }
    run.sheets.push_back(sheet);
  }
  return run;
}

// Runs one source through the adapter and reads the output back in the same call, so an exception
// from either half reaches the caller. The item is declared as `FileKind::TABLE` whatever its
// bytes hold, which lets the refusal cases hand over plain text or broken archives.
WorkbookRun run_workbook(TestProject& project, EntityDetector& detector, const std::string& name,
                         const std::string& bytes) {
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source(name, bytes, FileKind::TABLE);
  return read_back(TableAdapter().process(context, item));
}

std::string package_bytes(const WorkbookParts& parts) { return testing::zip_bytes(testing::workbook_members(parts)); }

// Builds the source most tests start from and then alter. The first sheet has a header in row 1,
// data in rows 2 and 4 and no row 3; the second holds a single boolean and is hidden.
WorkbookParts registry_parts() {
  WorkbookParts parts;
  // Cells with `t="s"` refer to these entries by zero-based position, so `<v>3</v>` in A2 means
  // 张三. Reordering the entries changes the text of the cells below.
  parts.shared_strings = "<si><t>Name</t></si><si><t>MRN</t></si><si><t>Visit</t></si><si><t>张三</t></si>";
  // The second `xf` carries the built-in date format 14. C2 selects it with `s="1"`, which is why
  // the number 45366 is expected back as 2024-03-15 and not as digits.
  parts.styles = "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs>";
  parts.sheets = {
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>2</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>3</v></c><c r=\"B2\" t=\"inlineStr\"><is><t>MR001</t></is></c>"
      "<c r=\"C2\" s=\"1\"><v>45366</v></c></row>"
      "<row r=\"4\"><c r=\"B4\"><v>-12</v></c><c r=\"E4\" t=\"str\"><f>SUM(1)</f><v>=cmd</v></c></row>",
      "<row r=\"1\"><c r=\"A1\" t=\"b\"><v>0</v></c></row>",
  };
  // Entries match `sheets` by position, so the second sheet is the hidden one.
  parts.sheet_states = {"", "hidden"};
  return parts;
}

// Typed cells come back as text under the row trace, sheets are renamed by position, the hidden
// sheet is named in the metadata sheet, and the source's sheet names appear nowhere.
TEST(WorkbookTable, RebuildsEverySheetFromCellValues) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}, {"MR001", EntityType::PATIENT_ID}});
  const WorkbookRun run = run_workbook(project, detector, "registry.xlsm", package_bytes(registry_parts()));
  ASSERT_EQ(run.result.status, SafetyStatus::PASS);
  EXPECT_EQ(run.result.safe_relative_paths, std::vector<std::string>{"data/table/table_ABCDEFGHIJKL.xlsx"});
  // Two source sheets plus the metadata sheet make three titles. The hidden sheet keeps its place
  // in the numbering.
  EXPECT_EQ(run.titles, (std::vector<std::string>{"Sheet_001", "Sheet_002", "LarkSpan_Metadata"}));
  ASSERT_EQ(run.sheets.size(), 3u);

  const Sheet& first = run.sheets[0];
  // Four rows for source rows 1 to 4: the missing row 3 still takes a place, so output row numbers
  // match those of the source.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], (std::vector<std::string>{std::string(TRACE_HEADER), "Name", "MRN", "Visit"}));
  // The expected tokens are asked of the project's own factory, so the test relies on the same
  // type and text giving the same pseudonym, and no token is written out here.
  const std::string person = project.trace_factory.pseudonym(EntityType::PERSON, "张三");
  const std::string mrn = project.trace_factory.pseudonym(EntityType::PATIENT_ID, "MR001");
  // The range starts at `begin() + 1` to leave out the trace in column A, which is checked by its
  // prefix further down.
  EXPECT_EQ(std::vector<std::string>(first[1].begin() + 1, first[1].end()),
            (std::vector<std::string>{person, mrn, "2024-03-15"}));
  EXPECT_EQ(first[2].size(), 1u);  // an empty row keeps its trace; its empty cells are not written
  // Source cells move one column to the right: B4 is at index 2 of the row and E4 at index 5. The
  // gaps at A4, C4 and D4 are kept as empty strings because a later cell has a value. The text of
  // -12 starts with a minus sign and gets a marker, and E4 shows both its formula and its cached
  // value.
  EXPECT_EQ(std::vector<std::string>(first[3].begin() + 1, first[3].end()),
            (std::vector<std::string>{"", "FORMULA_OR_ACTIVE_TEXT_REMOVED: -12", "", "",
                                      "FORMULA_TEXT: =SUM(1); CACHED_VALUE: =cmd"}));
  // Starts at 1 because row 0 holds the header text in the trace column.
  for (std::size_t row = 1; row < first.size(); ++row) EXPECT_TRUE(first[row][0].starts_with("LK-R-"));
  // The sheet's only row is taken as its header, so the boolean 0 becomes the column name FALSE
  // and no data row follows.
  EXPECT_EQ(run.sheets[1], (Sheet{{std::string(TRACE_HEADER), "FALSE"}}));
  EXPECT_EQ(run.sheets[2], (Sheet{{"Surface", "Location", "TraceID", "Sanitized content"},
                                  {"visibility", "workbook", "", "Surfaced: hidden-sheet:Sheet_002, sheet:2"}}));

  const Json& facts = run.result.metadata;
  EXPECT_EQ(facts["sheet_count"], 3);
  EXPECT_EQ(facts["macros_removed"], true);
  // Header rows are not counted: the first sheet gives rows 2 to 4, the empty one included, and
  // the second gives none. The column count is the widest source extent, A to E, without the trace
  // column.
  EXPECT_EQ(facts["row_count"], 3);
  EXPECT_EQ(facts["column_count"], 5);
  EXPECT_EQ(facts["hidden_surfaces_surfaced"], Json::array({"hidden-sheet:Sheet_002", "sheet:2"}));
  EXPECT_EQ(facts["formula_count"], 1);
  EXPECT_EQ(facts["trace_granularity"], "row");
  const std::string bytes = testing::read_file(run.result.staged_paths.front());
  EXPECT_EQ(bytes.find("Sheet1"), std::string::npos);
}

// Each refusal is a named issue with no output and nothing left in the staging folder.
TEST(WorkbookTable, FailsClosedOnWorkbooksItCannotReadSafely) {
  WorkbookParts slip = registry_parts();
  slip.extra.emplace_back("../../outside.xml", "<x/>");
  WorkbookParts doctype = registry_parts();
  // The generated content of this sheet does not matter, because the loop below replaces the whole
  // part. `package_bytes` would build the members anew from the parts, so the altered list is
  // zipped separately through a scratch file.
  doctype.sheets[1] = "";
  std::vector<std::pair<std::string, std::string>> doctype_members = testing::workbook_members(doctype);
  for (auto& [name, content] : doctype_members) {
    if (name == "xl/worksheets/sheet2.xml") {
      content = "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x \"y\">]><worksheet><sheetData/></worksheet>";
    }
  }
  testing::TemporaryFolder scratch;
  testing::write_zip(scratch.path() / "doctype.xlsx", doctype_members);
  WorkbookParts empty = registry_parts();
  empty.sheets.clear();
  const std::string whole = package_bytes(registry_parts());
  // Imitates an encrypted Office file with the container signature, filler and the stream name
  // `EncryptedPackage` in UTF-16LE. The explicit length of 32 (16 letters of two bytes each) is
  // needed because the literal contains zero bytes, at which a plain C string would end.
  std::string encrypted(OLE_SIGNATURE);
  encrypted += std::string(512, '\0') + std::string("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);

  const struct {
    const char* name;
    std::string bytes;
    IssueCode code;
    std::string detail;
  } cases[] = {
      {"csv.xlsx", "Name,MRN\n张三,MR001\n", IssueCode::WORKBOOK_PARSE_FAILED, "ParserSafetyError"},
      {"truncated.xlsx", whole.substr(0, whole.size() / 2), IssueCode::WORKBOOK_PARSE_FAILED, "ParserSafetyError"},
      {"slip.xlsx", package_bytes(slip), IssueCode::WORKBOOK_PARSE_FAILED, "ParserSafetyError"},
      {"doctype.xlsx", testing::read_file(scratch.path() / "doctype.xlsx"), IssueCode::WORKBOOK_PARSE_FAILED,
       "ParserSafetyError"},
      {"locked.xlsx", encrypted, IssueCode::WORKBOOK_PARSE_FAILED, "EncryptedContainerError"},
      {"empty.xlsx", package_bytes(empty), IssueCode::WORKBOOK_HAS_NO_SHEETS, ""},
  };
  for (const auto& c : cases) {
    // A new project for each case gives it an empty staging folder, so the check at the end of the
    // loop cannot see files from the case before.
    TestProject project;
    LiteralDetector detector({{"张三", EntityType::PERSON}});
    const WorkbookRun run = run_workbook(project, detector, c.name, c.bytes);
    EXPECT_EQ(run.result.status, SafetyStatus::BLOCKED) << c.name;
    // A part the cell reader refuses is refused by the surface inspection too, which says so first.
    const auto named = std::find_if(run.result.issues.begin(), run.result.issues.end(),
                                    [&c](const Issue& issue) { return issue.code == c.code; });
    ASSERT_NE(named, run.result.issues.end()) << c.name;
    // `value_or` lets an issue without a detail match the empty string that the no-sheets case
    // expects.
    EXPECT_EQ(named->technical_detail.value_or(""), c.detail) << c.name;
    EXPECT_TRUE(run.result.staged_paths.empty()) << c.name;
    const fs::path tables = project.folder.path() / "stage" / "data" / "table";
    // Either outcome is accepted: the folder was never created because the refusal came early, or
    // it was created and holds nothing.
    EXPECT_TRUE(!fs::exists(tables) || fs::is_empty(tables)) << c.name;
  }
}

// The trace takes column A, so a sheet may use every column but the last one. A sheet that uses
// the last one, in its header or in a row after whole chunks were already written, withholds the
// workbook with an issue naming the limit and the sheet, and leaves nothing in the staging folder.
TEST(WorkbookTable, RefusesSheetsWithNoColumnLeftForTheTrace) {
  // Writes just two cells, one in A and one in the given column, so a row can span the sheet
  // without thousands of cells. For example, `wide_row(2, "XFC")` puts "Name" in A2 and "MRN" in
  // XFC2.
  const auto wide_row = [](int number, const char* last_column) {
    const std::string n = std::to_string(number);
    return "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>0</v></c><c r=\"" + last_column + n +
           "\" t=\"s\"><v>1</v></c></row>";
  };
  WorkbookParts widest = registry_parts();
  // XFC is column 16383 of the 16384 that the format allows. Moved right by one for the trace, it
  // lands in XFD, the last column.
  widest.sheets[1] = wide_row(1, "XFC") + wide_row(2, "XFC");
  {
    TestProject project;
    LiteralDetector detector({});
    const WorkbookRun run = run_workbook(project, detector, "widest.xlsx", package_bytes(widest));
    ASSERT_EQ(run.result.status, SafetyStatus::PASS);
    ASSERT_EQ(run.sheets.size(), 3u);
    const Sheet& sheet = run.sheets[1];
    ASSERT_EQ(sheet.size(), 2u);
    ASSERT_EQ(sheet[0].size(), 16384u);
    EXPECT_EQ(sheet[0][16383], "MRN");  // source column XFC under output column XFD
    // With the trace at index 0, an index equals the one-based number of the source column. Source
    // column 16382 has no header cell, so its name is made from that number.
    EXPECT_EQ(sheet[0][16382], "Column_16382");
    ASSERT_EQ(sheet[1].size(), 16384u);
    EXPECT_TRUE(sheet[1][0].starts_with("LK-R-"));
    EXPECT_EQ(sheet[1][16383], "MRN");
    // The count covers source columns only, one fewer than the 16384 cells in the output row.
    EXPECT_EQ(run.result.metadata["column_count"], 16383);
  }

  std::string late_rows = wide_row(1, "B");
  // Fills rows 2 to `TABLE_BATCH_ROWS` + 9 with narrow rows, so more than a full batch of data
  // precedes the row that reaches XFD. The refusal then has to undo output that was already
  // started.
  for (int r = 2; r < static_cast<int>(TABLE_BATCH_ROWS) + 10; ++r) late_rows += wide_row(r, "B");
  late_rows += wide_row(static_cast<int>(TABLE_BATCH_ROWS) + 10, "XFD");
  WorkbookParts late = registry_parts();
  late.sheets[0] = late_rows;
  WorkbookParts header = registry_parts();
  header.sheets[1] = wide_row(1, "XFD");
  const struct {
    const char* name;
    WorkbookParts parts;
    // One-based, as the locator reports it: `sheets[0]` is expected as 1 and `sheets[1]` as 2.
    std::int64_t sheet;
  } cases[] = {{"late.xlsx", late, 1}, {"header.xlsx", header, 2}};
  for (const auto& c : cases) {
    TestProject project;
    LiteralDetector detector({});
    const WorkbookRun run = run_workbook(project, detector, c.name, package_bytes(c.parts));
    EXPECT_EQ(run.result.status, SafetyStatus::BLOCKED) << c.name;
    const auto named = std::find_if(run.result.issues.begin(), run.result.issues.end(), [](const Issue& issue) {
      return issue.code == IssueCode::WORKBOOK_PARSE_FAILED;
    });
    ASSERT_NE(named, run.result.issues.end()) << c.name;
    EXPECT_EQ(named->technical_detail.value_or(""), "SheetColumnLimitError") << c.name;
    // Compares the whole object, so an additional key in the locator fails the test as well.
    EXPECT_EQ(named->locator, (Json{{"sheet_index", c.sheet}})) << c.name;
    EXPECT_TRUE(run.result.staged_paths.empty()) << c.name;
    const fs::path tables = project.folder.path() / "stage" / "data" / "table";
    EXPECT_TRUE(!fs::exists(tables) || fs::is_empty(tables)) << c.name;
  }
}

// The generated workbook as two programs that share no code with ours read it: openpyxl for the
// values, styles, panes and the absence of formulas, comments, links and names; LibreOffice for
// a clean conversion.
TEST(WorkbookTable, OutputReadsCleanlyInOtherSpreadsheetPrograms) {
  // `fs::exists` comes first, so no shell is started when the interpreter is missing. A failing
  // import gives a nonzero status, and the test is skipped.
  if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed";
  }
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  const WorkbookRun run = run_workbook(project, detector, "registry.xlsx", package_bytes(registry_parts()));
  ASSERT_EQ(run.result.status, SafetyStatus::PASS);
  const fs::path workbook = run.result.staged_paths.front();
  const fs::path script = project.folder.path() / "check.py";
  // A failed `assert` ends the script with a nonzero status, which the caller checks. The slices
  // `[:2]` leave out the metadata sheet, which has no leading trace column. Panes frozen at B2
  // keep the header row and the trace column in view. The data type test demands that each filled
  // cell be stored as text, and F4 is the source's E4 after the shift by one column.
  testing::write_file(script, R"(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
assert wb.sheetnames == ["Sheet_001", "Sheet_002", "LarkSpan_Metadata"], wb.sheetnames
assert len(wb.defined_names.definedName) == 0
for ws in wb.worksheets[:2]:
    assert ws.freeze_panes == "B2", (ws.title, ws.freeze_panes)
    assert ws["A1"].value == "LarkSpan_TraceID"
    for cell in ws[1]:
        if cell.value is None:
            continue
        assert cell.font.b and cell.font.color.rgb.endswith("FFFFFF"), cell.coordinate
        assert cell.fill.fill_type == "solid" and cell.fill.fgColor.rgb.endswith("315B7D"), cell.coordinate
for ws in wb.worksheets:
    assert not ws._hyperlinks
    for row in ws.iter_rows():
        for cell in row:
            assert cell.comment is None and cell.hyperlink is None
            assert cell.value is None or cell.data_type == "s", (cell.coordinate, cell.data_type)
for ws in wb.worksheets[:2]:
    for row in ws.iter_rows(min_row=2, max_col=1):
        assert row[0].value.startswith("LK-R-")
assert wb.worksheets[0]["F4"].value == "FORMULA_TEXT: =SUM(1); CACHED_VALUE: =cmd"
)");
  const fs::path log = project.folder.path() / "check.log";
  // Both output streams go to the log, so a failure can print the Python traceback. Paths are put
  // in single quotes because `std::system` hands the line to a shell.
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + workbook.string() + "' > '" + log.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << testing::read_file(log);

  // Skipping here comes after the openpyxl expectations have run, so a failure among them still
  // counts.
  if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  const fs::path converted = project.folder.path() / "converted";
  // A profile inside the project folder keeps the conversion apart from the user's own LibreOffice
  // settings and from an instance that is already running.
  const std::string convert = "cd '" + project.folder.path().string() + "' && /usr/bin/soffice -env:UserInstallation=file://" +
                              (project.folder.path() / "profile").string() +
                              " --headless --norestore --convert-to csv --outdir '" + converted.string() + "' '" +
                              workbook.string() + "' > '" + log.string() + "' 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0) << testing::read_file(log);
  const std::string csv = testing::read_file(converted / (workbook.stem().string() + ".csv"));
  // Only the beginning is compared, since row 4 is wider than the header and the CSV may pad the
  // header line with further separators.
  EXPECT_TRUE(csv.starts_with("LarkSpan_TraceID,Name,MRN,Visit")) << csv;
  EXPECT_NE(csv.find(project.trace_factory.pseudonym(EntityType::PERSON, "张三")), std::string::npos) << csv;
  EXPECT_EQ(csv.find("张三"), std::string::npos);
}

// Every workbook of a public stress corpus is either rebuilt into a workbook our own reader
// reads back, or withheld with a named issue; none throws out of the adapter.
TEST(WorkbookTable, EveryCorpusWorkbookIsReleasedOrFailsClosed) {
  const fs::path corpus = testing::corpus_path() / "xlsx_sheetjs";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus not present: " << corpus;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string suffix = entry.path().extension().string();
    if (suffix == ".xlsx" || suffix == ".xlsm" || suffix == ".xls" || suffix == ".xlsb") files.push_back(entry.path());
  }
  // `directory_iterator` promises no order; sorting makes runs visit the files in the same
  // sequence.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t rebuilt = 0;
  for (const fs::path& file : files) {
    TestProject project;
    LiteralDetector detector({});
    WorkbookRun run;
    // Reading back happens inside `run_workbook`, so staged output that our reader throws on fails
    // here too.
    ASSERT_NO_THROW(run = run_workbook(project, detector, file.filename().string(), testing::read_file(file)))
        << file.filename();
    // Nothing staged is acceptable only with a status other than PASS and at least one issue that
    // says why.
    if (run.result.staged_paths.empty()) {
      EXPECT_NE(run.result.status, SafetyStatus::PASS) << file.filename();
      EXPECT_FALSE(run.result.issues.empty()) << file.filename();
      continue;
    }
    ++rebuilt;
    ASSERT_FALSE(run.sheets.empty()) << file.filename();
    for (const Sheet& sheet : run.sheets) {
      // The metadata sheet has its own header, so it is exempt from the trace check. It is
      // recognised by being last and by its title; comparing addresses works because `sheet` is a
      // reference into `run.sheets`.
      if (run.titles.size() > 1 && &sheet == &run.sheets.back() && run.titles.back() == METADATA_SHEET) continue;
      ASSERT_FALSE(sheet.empty()) << file.filename();
      EXPECT_EQ(sheet.front().front(), TRACE_HEADER) << file.filename();
    }
  }
  // Guards against an adapter that passes by refusing everything. The division rounds down, so
  // with 10 files the limit is 2 and at least 3 must be rebuilt.
  EXPECT_GT(rebuilt, files.size() / 4);
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// Legacy .xls sources are rebuilt from their cell values and flagged for the surfaces their
// container hides; a password-protected one says it is encrypted.
TEST(WorkbookTable, LegacyWorkbooksAreRebuiltAndFlagged) {
  const fs::path corpus = testing::corpus_path() / "xlsx_sheetjs";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus not present: " << corpus;
  TestProject project;
  LiteralDetector detector({});
  const WorkbookRun legacy =
      run_workbook(project, detector, "numbers.xls", testing::read_file(corpus / "text_and_numbers.xls"));
  EXPECT_EQ(legacy.result.status, SafetyStatus::PARTIAL);
  // Exactly one issue is expected, and the assertion also protects the index on the next line.
  ASSERT_EQ(legacy.result.issues.size(), 1u);
  EXPECT_EQ(legacy.result.issues[0].code, IssueCode::LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION);
  ASSERT_FALSE(legacy.sheets.empty());
  EXPECT_EQ(legacy.titles.front(), "Sheet_001");
  EXPECT_EQ(legacy.sheets.front().front().front(), TRACE_HEADER);
  // The same cells as the OpenXML copy of the same workbook.
  TestProject other;
  const WorkbookRun modern =
      run_workbook(other, detector, "numbers.xlsx", testing::read_file(corpus / "text_and_numbers.xlsx"));
  ASSERT_EQ(modern.sheets.size(), legacy.sheets.size());
  for (std::size_t sheet = 0; sheet < modern.sheets.size(); ++sheet) {
    ASSERT_EQ(modern.sheets[sheet].size(), legacy.sheets[sheet].size());
    for (std::size_t row = 0; row < modern.sheets[sheet].size(); ++row) {
      // Traces are left out on both sides, since only the source's cells have to agree between the
      // two formats.
      EXPECT_EQ(std::vector<std::string>(modern.sheets[sheet][row].begin() + 1, modern.sheets[sheet][row].end()),
                std::vector<std::string>(legacy.sheets[sheet][row].begin() + 1, legacy.sheets[sheet][row].end()))
          << "sheet " << sheet << " row " << row;
    }
  }

  TestProject locked_project;
  const WorkbookRun locked = run_workbook(locked_project, detector, "locked.xls",
                                          testing::read_file(corpus / "password_2002_40_xor.xls"));
  EXPECT_EQ(locked.result.status, SafetyStatus::BLOCKED);
  EXPECT_TRUE(locked.result.staged_paths.empty());
  const auto parse_failed = std::find_if(locked.result.issues.begin(), locked.result.issues.end(), [](const Issue& issue) {
    return issue.code == IssueCode::WORKBOOK_PARSE_FAILED;
  });
  ASSERT_NE(parse_failed, locked.result.issues.end());
  // Compares the optional itself with the text, so a missing detail fails the expectation and
  // nothing empty is dereferenced.
  EXPECT_EQ(parse_failed->technical_detail, "EncryptedContainerError");
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// The data cells of a generated row as they would read without formulas: a cell the OpenXML
// inspection showed with its formula becomes its cached value as the binary twin writes it, and
// trailing empty cells are dropped.
std::vector<std::string> cell_values(const std::vector<std::string>& row) {
  // Must match the separator the adapter writes between formula and cached value, as in
  // `FORMULA_TEXT: =SUM(1); CACHED_VALUE: =cmd`. If the two differ, formula cells stay whole and
  // no longer equal their binary twins.
  const std::string marker = "; CACHED_VALUE: ";
  std::vector<std::string> values;
  // Skips the trace, so the row must have at least one cell; `begin() + 1` on an empty row would
  // run past the end.
  for (auto cell = row.begin() + 1; cell != row.end(); ++cell) {
    const std::size_t at = cell->find(marker);
    // Both the prefix and the separator are required, so ordinary text that contains just one of
    // them is kept as it is. From the example above, `=cmd` is cut out and passed through
    // `neutralize_formula`, because the binary side has had the same treatment.
    values.push_back(cell->starts_with("FORMULA_TEXT: ") && at != std::string::npos
                         ? neutralize_formula(cell->substr(at + marker.size()))
                         : *cell);
  }
  while (!values.empty() && values.back().empty()) values.pop_back();
  return values;
}

// Every binary workbook of the corpus that has an OpenXML twin yields the same cells as the twin
// (whose formulas the inspection shows; the binary container's are not enumerated).
TEST(WorkbookTable, BinaryWorkbooksReadLikeTheirOpenXmlTwins) {
  const fs::path corpus = testing::corpus_path() / "xlsx_sheetjs";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus not present: " << corpus;
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() != ".xlsb") continue;
    // `replace_extension` changes the path in place, so it works on a copy of the entry's path.
    const fs::path twin = fs::path(entry.path()).replace_extension(".xlsx");
    if (!fs::exists(twin)) continue;
    LiteralDetector detector({});
    TestProject binary_project;
    const WorkbookRun binary = run_workbook(binary_project, detector, "b.xlsb", testing::read_file(entry.path()));
    TestProject twin_project;
    const WorkbookRun open = run_workbook(twin_project, detector, "t.xlsx", testing::read_file(twin));
    // A twin that was withheld offers nothing to compare. The reverse is a failure: once the twin
    // is rebuilt, the binary workbook must be too.
    if (open.result.staged_paths.empty()) continue;
    ASSERT_FALSE(binary.result.staged_paths.empty()) << entry.path().filename();
    EXPECT_EQ(binary.result.issues.front().code, IssueCode::LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION);
    // Data sheets only: the metadata sheets differ by what the inspection of the twin adds.
    const auto data_sheets = [](const WorkbookRun& run) {
      // Drops the metadata sheet from the count when it is there: three sheets ending in it give
      // 2. `back()` needs at least one title, which holds because both runs are known to have
      // staged a file.
      return run.titles.back() == METADATA_SHEET ? run.sheets.size() - 1 : run.sheets.size();
    };
    const std::size_t sheets = data_sheets(open);
    ASSERT_EQ(data_sheets(binary), sheets) << entry.path().filename();
    for (std::size_t sheet = 0; sheet < sheets; ++sheet) {
      ASSERT_EQ(binary.sheets[sheet].size(), open.sheets[sheet].size()) << entry.path().filename() << " " << sheet;
      for (std::size_t row = 0; row < open.sheets[sheet].size(); ++row) {
        const std::vector<std::string> a = cell_values(binary.sheets[sheet][row]);
        // The two files were saved at different times; these functions cache the moment of saving.
        if (!a.empty() && (a.front() == "NOW" || a.front() == "TODAY" || a.front() == "RAND")) continue;
        EXPECT_EQ(a, cell_values(open.sheets[sheet][row]))
            << entry.path().filename() << " sheet " << sheet << " row " << row;
      }
    }
    ++compared;
  }
  // Without a minimum, a corpus with no twins, or one whose twins were all withheld, would pass
  // with nothing compared.
  EXPECT_GE(compared, 10u);
}

}  // namespace
}  // namespace larkspan
