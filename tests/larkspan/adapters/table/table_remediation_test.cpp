/*
 * Exercises the repair of a table output in which a sensitive name was left behind. TableAdapter
 * processes a source with a detector that misses the name, and remediate_residuals then replaces
 * the flagged cells in the staged file. In the two repair tests a ResidualIntegrityScanner with a
 * fuller detector supplies the issues and must find nothing on its second pass; the refusal test
 * builds its issues by hand. One ArtifactResult is carried through all steps, so process, verify,
 * remediate and verify have to run in that order.
 */
#include "larkspan/adapters/table/table_remediation.hpp"

#include <gtest/gtest.h>

#include "larkspan/adapters/table/row_transformation.hpp"
#include "larkspan/adapters/table/table_adapter.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "larkspan/verify/residual_scanner.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;

// The adapter's detector misses "李四" (as a batch pass can miss a name that only stands out once
// its neighbours are replaced); the independent scan, with a detector that knows it, flags the
// cell, and repair in place lets the rescan pass while every trace identifier stays.
TEST(TableRemediation, RepairsWhatTheIndependentScanFindsAndKeepsTraces) {
  TestProject project;
  LiteralDetector adapter_detector({{"张三", EntityType::PERSON}});
  LiteralDetector scan_detector({{"张三", EntityType::PERSON}, {"李四", EntityType::PERSON}});
  AdapterContext context = project.context(adapter_detector);
  // The Contact cell reads as 家属 李四, "mobile". Its comma and inner quotes mean the repair has to
  // quote the field again when it writes the cell back.
  const InventoryItem item =
      project.source("t.csv", "Name,Contact\n张三,\"家属 李四, \"\"mobile\"\"\"\n王五,none\n", FileKind::TABLE);
  TableAdapter adapter;
  ArtifactResult result = adapter.process(context, item);
  ASSERT_EQ(result.status, SafetyStatus::PASS);
  const std::string before = testing::read_file(result.staged_paths.front());

  ResidualIntegrityScanner scanner(scan_detector);
  const std::vector<Issue> issues = scanner.verify(result);
  ASSERT_EQ(issues.size(), 1u);
  // Locators count from 1 in output coordinates: the header is row 1, and the trace column moves
  // Contact from source column 2 to column 3.
  EXPECT_EQ(issues.front().locator["surface"], "row:2/column:3");

  // The repair gets the detector that found the name, since the adapter's own does not know 李四.
  AdapterContext repair_context = project.context(scan_detector);
  ASSERT_TRUE(adapter.remediate_residuals(repair_context, item, result, issues));
  EXPECT_TRUE(scanner.verify(result).empty());
  const std::string after = testing::read_file(result.staged_paths.front());
  EXPECT_EQ(after.find("李四"), std::string::npos);
  // The expected text ends in the CSV spelling of the cell, with two quotes for an inner one and a
  // third to close the field. A match therefore shows both the right pseudonym and intact quoting.
  EXPECT_NE(after.find(project.trace_factory.pseudonym(EntityType::PERSON, "李四") + ", \"\"mobile\"\"\""),
            std::string::npos);
  for (const std::string& trace : result.trace_ids) {
    // Row traces must still stand in the file; ids with another prefix are passed over.
    if (trace.starts_with("LK-R-")) {
      EXPECT_NE(after.find(trace), std::string::npos);
    }
  }
  EXPECT_EQ(result.metadata["integrity_remediation_count"], 1);
  EXPECT_NE(before, after);
  // Nothing but the output is left in its folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(result.staged_paths.front().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"table_ABCDEFGHIJKL.csv"});
}

// Anything the repair does not understand or cannot find leaves every output as it was.
TEST(TableRemediation, DeclinesWithoutTouchingTheOutput) {
  TestProject project;
  LiteralDetector detector({{"李四", EntityType::PERSON}});
  LiteralDetector blind({});
  AdapterContext blind_context = project.context(blind);
  const InventoryItem item = project.source("t.csv", "Name\n李四\n", FileKind::TABLE);
  TableAdapter adapter;
  ArtifactResult result = adapter.process(blind_context, item);
  const std::string before = testing::read_file(result.staged_paths.front());
  // Builds an issue with the code and source id that the repair accepts and leaves the locator
  // open, so that a case can differ from a repairable one in its locator alone.
  const auto residual = [&result](Json locator) {
    return Issue::from_code(IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED, result.source_file_id, std::nullopt, locator);
  };
  // Points at the cell with 李四: output row 2 and, behind the trace column, column 2. output_index
  // counts from 1, so the single output is 1 and the value 2 below is out of range.
  const Issue good = residual(Json{{"surface", "row:2/column:2"}, {"output_index", 1}});
  // Two cases put the repairable issue first. A repair that applied it before meeting the bad one
  // would change the file and fail the comparison with before.
  const struct {
    const char* why;
    std::vector<Issue> issues;
  } cases[] = {
      {"another code among them", {good, Issue::from_code(IssueCode::OUTPUT_REOPEN_FAILED, result.source_file_id)}},
      {"no output index", {residual(Json{{"surface", "row:2/column:2"}})}},
      {"output index out of range", {residual(Json{{"surface", "row:2/column:2"}, {"output_index", 2}})}},
      {"a text line surface", {residual(Json{{"surface", "line:2"}, {"output_index", 1}})}},
      {"beyond the row's last column", {good, residual(Json{{"surface", "row:2/column:3"}, {"output_index", 1}})}},
      {"no such row", {residual(Json{{"surface", "row:9/column:2"}, {"output_index", 1}})}},
  };
  for (const auto& c : cases) {
    // The cases share one result and one output file, so each also relies on the earlier ones
    // having changed nothing.
    AdapterContext context = project.context(detector);
    EXPECT_FALSE(adapter.remediate_residuals(context, item, result, c.issues)) << c.why;
    EXPECT_EQ(testing::read_file(result.staged_paths.front()), before) << c.why;
  }
  // A value that stays sensitive however often it is replaced is not repaired.
  detector.always_residual = true;
  AdapterContext context = project.context(detector);
  EXPECT_FALSE(adapter.remediate_residuals(context, item, result, {good}));
  EXPECT_EQ(testing::read_file(result.staged_paths.front()), before);
  // The same cell reported twice is repaired once.
  detector.always_residual = false;
  EXPECT_TRUE(adapter.remediate_residuals(context, item, result, {good, good}));
  // One cell named by two issues counts once, and the refused attempts above have added nothing to
  // the count.
  EXPECT_EQ(result.metadata["integrity_remediation_count"], 1);
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// The same repair for a generated workbook: the flagged cell is replaced, every other value and
// trace stays, row 1 of each sheet keeps the header style, and only the first sheet keeps the
// trace column frozen.
TEST(TableRemediation, RepairsAGeneratedWorkbook) {
  TestProject project;
  LiteralDetector adapter_detector({{"张三", EntityType::PERSON}});
  LiteralDetector scan_detector({{"张三", EntityType::PERSON}, {"李四", EntityType::PERSON}});
  testing::WorkbookParts parts;
  // Cells with t="s" hold an index into this list, counted from 0: 2 is 张三 and 3 is 家属 李四. Index 3
  // is used in both sheets, so the missed name has to be repaired twice.
  parts.shared_strings = "<si><t>Name</t></si><si><t>Contact</t></si><si><t>张三</t></si><si><t>家属 李四</t></si>";
  parts.sheets = {"<row r=\"1\"><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>"
                  "<row r=\"2\"><c t=\"s\"><v>2</v></c><c t=\"s\"><v>3</v></c></row>",
                  "<row r=\"1\"><c t=\"s\"><v>1</v></c></row><row r=\"2\"><c t=\"s\"><v>3</v></c></row>"};
  testing::TemporaryFolder scratch;
  testing::write_zip(scratch.path() / "w.xlsx", testing::workbook_members(parts));
  AdapterContext context = project.context(adapter_detector);
  const InventoryItem item = project.source("w.xlsx", testing::read_file(scratch.path() / "w.xlsx"), FileKind::TABLE);
  TableAdapter adapter;
  ArtifactResult result = adapter.process(context, item);
  ASSERT_EQ(result.status, SafetyStatus::PASS);

  ResidualIntegrityScanner scanner(scan_detector);
  const std::vector<Issue> issues = scanner.verify(result);
  ASSERT_EQ(issues.size(), 2u);
  // Contact is the second source column in sheet 1 and the first in sheet 2; the trace column
  // moves each one to the right, giving columns 3 and 2.
  EXPECT_EQ(issues[0].locator["surface"], "sheet:1/row:2/column:3");
  EXPECT_EQ(issues[1].locator["surface"], "sheet:2/row:2/column:2");
  AdapterContext repair_context = project.context(scan_detector);
  ASSERT_TRUE(adapter.remediate_residuals(repair_context, item, result, issues));
  EXPECT_TRUE(scanner.verify(result).empty());
  EXPECT_EQ(result.metadata["integrity_remediation_count"], 2);

  const XlsxReader reader(result.staged_paths.front());
  ASSERT_EQ(reader.sheets().size(), 2u);
  EXPECT_EQ(reader.sheets()[0].name, "Sheet_001");
  std::vector<CellValue> cells;
  // rows counts sheets from 0, unlike the locators. next refills the same vector, so the header
  // has to be checked before the second call replaces it with row 2.
  const auto rows = reader.rows(0);
  ASSERT_TRUE(rows->next(cells));
  EXPECT_EQ(safe_cell_text(cells[0]), TRACE_HEADER);
  ASSERT_TRUE(rows->next(cells));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_TRUE(safe_cell_text(cells[0]).starts_with("LK-R-"));
  EXPECT_EQ(safe_cell_text(cells[1]), project.trace_factory.pseudonym(EntityType::PERSON, "张三"));
  EXPECT_EQ(safe_cell_text(cells[2]), "家属 " + project.trace_factory.pseudonym(EntityType::PERSON, "李四"));

  // GTEST_SKIP returns from the test, so the checks through our own reader stand above it and run
  // with or without openpyxl.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "no openpyxl";
  const fs::path script = project.folder.path() / "panes.py";
  // A pane at B2 holds row 1 and column A in place, one at A2 holds row 1 alone. The last
  // assertion demands string cells throughout, so the repair must not turn a value into a number
  // or a formula.
  testing::write_file(script, "import sys, openpyxl\n"
                              "wb = openpyxl.load_workbook(sys.argv[1])\n"
                              "assert [ws.freeze_panes for ws in wb.worksheets] == ['B2', 'A2']\n"
                              "for ws in wb.worksheets:\n"
                              "    assert all(c.fill.fgColor.rgb.endswith('315B7D') and c.font.b for c in ws[1] if c.value)\n"
                              "    assert all(c.data_type == 's' for row in ws.iter_rows() for c in row if c.value)\n");
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + result.staged_paths.front().string() + "'";
  // A failed Python assertion ends the script with a non-zero exit status, which makes system
  // return something other than 0.
  EXPECT_EQ(std::system(command.c_str()), 0);
  // Nothing but the output is left in its folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(result.staged_paths.front().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"table_ABCDEFGHIJKL.xlsx"});
}

}  // namespace
}  // namespace larkspan
