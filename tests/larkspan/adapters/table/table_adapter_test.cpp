/*
 * Checks how delimited text files are rebuilt as new tables with a trace column in front. Each
 * test passes raw bytes to run_table, which runs TableAdapter and parses the staged file again, so
 * expectations can be set on the output bytes, the parsed rows and the result's metadata. The
 * cases cover cell replacement, encodings, sources that cannot be decoded, date shifts grouped by
 * patient, and tables large enough to be processed in several batches.
 */
#include "larkspan/adapters/table/table_adapter.hpp"

#include <gtest/gtest.h>

#include "larkspan/adapters/table/row_transformation.hpp"
#include "larkspan/base/delimited_records.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;

struct TableRun {
  ArtifactResult result;
  std::string output;  // the generated file's bytes
  // Row 0 is the header, and column 0 of every row is the trace column, so source column n is
  // found at n + 1.
  std::vector<DelimitedRecord> rows;
};

TableRun run_table(TestProject& project, EntityDetector& detector, const std::string& name, const std::string& bytes) {
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source(name, bytes, FileKind::TABLE);
  TableAdapter adapter;
  TableRun run{adapter.process(context, item), "", {}};
  // A withheld source stages nothing; output and rows then stay empty and only the result can be
  // examined.
  if (!run.result.staged_paths.empty()) {
    const fs::path output = run.result.staged_paths.front();
    run.output = testing::read_file(output);
    // The delimiter follows the extension of the generated file, and each record is copied because
    // the callback receives it by reference.
    read_delimited_utf8_file(output, output.extension() == ".tsv" ? '\t' : ',',
                             [&run](DelimitedRecord& record) { run.rows.push_back(record); });
  }
  return run;
}

// The generated cells without the trace column.
std::vector<DelimitedRecord> cells_of(const TableRun& run) {
  std::vector<DelimitedRecord> cells;
  // begin() + 1 needs at least one field in each row, which the trace column provides.
  for (const DelimitedRecord& row : run.rows) cells.emplace_back(row.begin() + 1, row.end());
  return cells;
}

TEST(TableAdapter, RebuildsADelimitedTableCellByCell) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}, {"MR001", EntityType::PATIENT_ID}});
  // The rows cover a line break inside quotes, a row that is too short, an empty line, a row with
  // a fourth cell, and cells that begin with =, - or @.
  const std::string source =
      "Name,MRN,Note\r\n"
      "张三,MR001,\"line one\nline two, with 张三\"\r\n"
      "short\r\n"
      "\r\n"
      "a,b,c,extra 张三\r\n"
      "=HYPERLINK(\"x\"),-12.5,@SUM\r\n";
  const TableRun run = run_table(project, detector, "registry.csv", source);
  ASSERT_EQ(run.result.status, SafetyStatus::PASS);
  const std::string person = project.trace_factory.pseudonym(EntityType::PERSON, "张三");
  const std::string mrn = project.trace_factory.pseudonym(EntityType::PATIENT_ID, "MR001");
  EXPECT_EQ(run.result.safe_relative_paths, std::vector<std::string>{"data/table/table_ABCDEFGHIJKL.csv"});
  EXPECT_TRUE(run.output.starts_with("\xEF\xBB\xBFLarkSpan_TraceID,Name,MRN,Note\n"));
  EXPECT_EQ(run.output.find('\r'), std::string::npos);
  // Short and empty rows are padded to the three header columns, while a surplus cell is kept and
  // still de-identified. A leading minus is enough for the formula marker, so the plain number
  // -12.5 gets it too.
  const std::vector<DelimitedRecord> expected = {
      {"Name", "MRN", "Note"},
      {person, mrn, "line one\nline two, with " + person},
      {"short", "", ""},
      {"", "", ""},
      {"a", "b", "c", "extra " + person},
      {"FORMULA_OR_ACTIVE_TEXT_REMOVED: =HYPERLINK(\"x\")", "FORMULA_OR_ACTIVE_TEXT_REMOVED: -12.5",
       "FORMULA_OR_ACTIVE_TEXT_REMOVED: @SUM"},
  };
  EXPECT_EQ(cells_of(run), expected);
  EXPECT_EQ(run.rows.front().front(), TRACE_HEADER);
  // One row trace per data row, after the three header traces; no trace of a header is written.
  ASSERT_EQ(run.result.trace_ids.size(), 3u + 5u);
  for (std::size_t row = 1; row < run.rows.size(); ++row) {
    // Three header traces occupy indexes 0 to 2, so data row 1 matches trace_ids[3].
    EXPECT_EQ(run.rows[row].front(), run.result.trace_ids[2 + row]);
    EXPECT_TRUE(run.rows[row].front().starts_with("LK-R-"));
  }
  EXPECT_EQ(run.result.metadata["row_count"], 5);
  // The count follows the header, not the row with four cells.
  EXPECT_EQ(run.result.metadata["column_count"], 3);
  EXPECT_EQ(run.result.metadata["source_encoding"], "utf-8");
  EXPECT_EQ(run.result.metadata["output_encoding"], "utf-8-sig");
}

TEST(TableAdapter, DelimitedEdgesOfShapeAndEncoding) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string encoding;
    std::vector<DelimitedRecord> rows;  // with the trace column's header, cells only after it
  };
  // An empty file still yields a header with the trace column, and a blank header cell is named by
  // its position, Column_2. The comma in the tab-separated file is ordinary text. The UTF-16 case
  // passes its length of 10 because its zero bytes would otherwise end the string early.
  const std::vector<Case> cases = {
      {"empty.csv", "", "utf-8", {{"LarkSpan_TraceID"}}},
      {"header.tsv", "a\t\tc,d\n", "utf-8", {{"LarkSpan_TraceID", "a", "Column_2", "c,d"}}},
      {"gb.csv", "\xD0\xD5\xC3\xFB\n\xBB\xBC\xD5\xDF\n", "gb18030", {{"LarkSpan_TraceID", "姓名"}, {"", "患者"}}},
      {"wide.csv", std::string("\xFF\xFE" "a\0,\0b\0\n\0", 10), "utf-16", {{"LarkSpan_TraceID", "a", "b"}}},
      {"bom.csv", "\xEF\xBB\xBFx\n", "utf-8-sig", {{"LarkSpan_TraceID", "x"}}},
  };
  for (const Case& c : cases) {
    TestProject project;
    LiteralDetector detector({});
    TableRun run = run_table(project, detector, c.name, c.bytes);
    EXPECT_EQ(run.result.status, SafetyStatus::PASS) << c.name;
    EXPECT_EQ(run.result.metadata["source_encoding"], c.encoding) << c.name;
    // Trace ids are blanked in the data rows so that they compare equal to the expected empty
    // cells; the header in row 0 is kept.
    for (std::size_t row = 1; row < run.rows.size(); ++row) run.rows[row].front().clear();
    EXPECT_EQ(run.rows, c.rows) << c.name;
  }
  TestProject project;
  LiteralDetector detector({});
  const TableRun tsv = run_table(project, detector, "header.tsv", "a\tb\n");
  EXPECT_EQ(tsv.result.safe_relative_paths.front(), "data/table/table_ABCDEFGHIJKL.tsv");
  EXPECT_EQ(tsv.output, "\xEF\xBB\xBFLarkSpan_TraceID\ta\tb\n");
}

TEST(TableAdapter, UndecodableOrUnenumerableSourcesAreWithheldWithoutOutput) {
  // The first source holds a zero byte, so its length is given explicitly; the second holds bytes
  // that none of the accepted encodings can decode.
  const struct {
    std::string name;
    std::string bytes;
    IssueCode code;
    SafetyStatus status;
  } cases[] = {
      {"binary.csv", std::string("a,b\0c\n", 6), IssueCode::TABLE_DECODE_FAILED, SafetyStatus::BLOCKED},
      {"broken.tsv", "\x80\x80\xFF\n", IssueCode::TABLE_DECODE_FAILED, SafetyStatus::BLOCKED},
  };
  for (const auto& c : cases) {
    TestProject project;
    LiteralDetector detector({});
    const TableRun run = run_table(project, detector, c.name, c.bytes);
    EXPECT_EQ(run.result.status, c.status) << c.name;
    ASSERT_EQ(run.result.issues.size(), 1u) << c.name;
    EXPECT_EQ(run.result.issues.front().code, c.code) << c.name;
    EXPECT_TRUE(run.result.staged_paths.empty()) << c.name;
    // Not even the output folder may exist, so the refusal has to come before anything is staged.
    EXPECT_FALSE(fs::exists(project.folder.path() / "stage" / "data" / "table")) << c.name;
  }
}

// Rows of one patient share a case and so a date shift; a row without an identifier is its own
// case, named after its row.
TEST(TableAdapter, TheIdentityColumnGroupsDatesByPatient) {
  TestProject project;
  LiteralDetector detector({{"2023-04-15", EntityType::DATE}});
  const TableRun run = run_table(project, detector, "visits.csv",
                                 "Visit,Patient ID,Date\n1,P-7,2023-04-15\n2,P-7,2023-04-15\n3,,2023-04-15\n");
  ASSERT_EQ(run.rows.size(), 4u);
  const auto shifted = [&project](const std::string& case_key) {
    // The expected date is computed by the project's own pseudonymizer, so the test depends on the
    // case key and not on a fixed shift.
    return project.pseudonymizer._shift_date("2023-04-15", case_key).value();
  };
  EXPECT_EQ(run.rows[1][3], shifted("P-7"));
  EXPECT_EQ(run.rows[2][3], shifted("P-7"));
  // Rows are numbered with the header as row 1, so the third data row is row 4.
  EXPECT_EQ(run.rows[3][3], shifted("LK-F-ABCDEFGHIJKL:row:4"));
  EXPECT_NE(run.rows[3][3], run.rows[1][3]);
  // The two rows of P-7 share one shifted date, and the row without an identifier adds the second.
  EXPECT_EQ(run.result.approved_shifted_dates.size(), 2u);
}

// Detection runs once per chunk of rows, and a table larger than the decoder's pieces streams
// through with quoted line breaks intact across them.
TEST(TableAdapter, LargeTablesStreamInBatches) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  std::string source = "Name,Remark\n";
  const std::string remark(700, 'r');
  // Each record holds a quoted line break followed by its row number, so a record that is split or
  // lost at a batch boundary changes the row count or the last cell.
  for (int row = 0; row < 2500; ++row) source += "张三,\"" + remark + "\n" + std::to_string(row) + "\"\n";
  const TableRun run = run_table(project, detector, "big.csv", source);
  ASSERT_EQ(run.result.status, SafetyStatus::PASS);
  EXPECT_EQ(detector.detect_many_calls, 3);  // 1024 + 1024 + 452 rows
  ASSERT_EQ(run.rows.size(), 2501u);
  // Index 2500 is the last data row because the header takes index 0, and its source number is
  // 2499 because the loop starts at 0.
  EXPECT_EQ(run.rows[2500][2], remark + "\n2499");
  EXPECT_EQ(run.output.find("张三"), std::string::npos);
  EXPECT_EQ(run.result.metadata["row_count"], 2500);
}

}  // namespace
}  // namespace larkspan
