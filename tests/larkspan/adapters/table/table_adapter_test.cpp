/*
 * Feeds tables as bytes through the table adapter and compares the delivered file with expected
 * cells. run_table is the common path: it registers the bytes as a source, processes them and
 * reads the staged file back, raw and as parsed records, so encoding and line ends can be checked
 * apart from cell contents. Expected pseudonyms and shifted dates come from the same TestProject
 * that processed the table. The last test brings its own detector and delivers one table twice,
 * without and with helpers, to compare the results.
 */
#include "larkspan/adapters/table/table_adapter.hpp"

#include <gtest/gtest.h>

#include "larkspan/adapters/table/row_transformation.hpp"
#include "larkspan/base/delimited_records.hpp"
#include "larkspan/base/worker_group.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;

struct TableRun {
  ArtifactResult result;
  std::string output;  // the generated file's bytes
  std::vector<DelimitedRecord> rows;
};

// The project and detector belong to the caller because tests ask them afterwards for pseudonyms
// and call counts. A withheld table has no staged path, so output and rows then stay empty.
TableRun run_table(TestProject& project, EntityDetector& detector, const std::string& name, const std::string& bytes) {
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source(name, bytes, FileKind::TABLE);
  TableAdapter adapter;
  TableRun run{adapter.process(context, item), "", {}};
  if (!run.result.staged_paths.empty()) {
    const fs::path output = run.result.staged_paths.front();
    run.output = testing::read_file(output);
    read_delimited_utf8_file(output, output.extension() == ".tsv" ? '\t' : ',',
                             [&run](DelimitedRecord& record) { run.rows.push_back(record); });
  }
  return run;
}

// The generated cells without the trace column.
std::vector<DelimitedRecord> cells_of(const TableRun& run) {
  std::vector<DelimitedRecord> cells;
  // Skipping the first cell needs non-empty rows; generated rows, the header included, begin with
  // the trace column.
  for (const DelimitedRecord& row : run.rows) cells.emplace_back(row.begin() + 1, row.end());
  return cells;
}

TEST(TableAdapter, RebuildsADelimitedTableCellByCell) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}, {"MR001", EntityType::PATIENT_ID}});
  // The rows bring in turn a quoted line break, a short row, a blank line, a row wider than the
  // header, and cells starting with =, - and @. The blank line counts as a data row.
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
  // The output has a UTF-8 byte order mark and bare line feeds, although the source has no mark
  // and ends its records with CRLF.
  EXPECT_TRUE(run.output.starts_with("\xEF\xBB\xBFLarkSpan_TraceID,Name,MRN,Note\n"));
  EXPECT_EQ(run.output.find('\r'), std::string::npos);
  // Short rows are padded to the header's 3 cells, while the fourth cell of the wide row is kept
  // and de-identified too. The quotes around x survive parsing because that field does not begin
  // with one. Even the plain number -12.5 is marked, on account of its leading minus.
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
    // Ids 0..2 belong to the headers, so row 1 uses index 3 and row 5 uses index 7, the last of
    // the eight.
    EXPECT_EQ(run.rows[row].front(), run.result.trace_ids[2 + row]);
    EXPECT_TRUE(run.rows[row].front().starts_with("LK-R-"));
  }
  EXPECT_EQ(run.result.metadata["row_count"], 5);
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
  // An unnamed second header becomes Column_2, and a comma in a .tsv cell is plain text. The
  // UTF-16 source contains zero bytes, so its string needs the explicit length of 10; its byte
  // order mark is a separate literal because the letter a after it would otherwise be read as part
  // of the hex escape. An empty file still yields the trace header.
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
    // Trace ids are blanked so that the cases can list cells alone; starting at 1 keeps the
    // header's first cell under test.
    for (std::size_t row = 1; row < run.rows.size(); ++row) run.rows[row].front().clear();
    EXPECT_EQ(run.rows, c.rows) << c.name;
  }
  TestProject project;
  LiteralDetector detector({});
  const TableRun tsv = run_table(project, detector, "header.tsv", "a\tb\n");
  EXPECT_EQ(tsv.result.safe_relative_paths.front(), "data/table/table_ABCDEFGHIJKL.tsv");
  EXPECT_EQ(tsv.output, "\xEF\xBB\xBFLarkSpan_TraceID\ta\tb\n");
}

// The first source holds a zero byte, hence its explicit length of 6, and the second has bytes
// that cannot be decoded. Both must end with a single issue, and the absent table folder shows
// that not even an empty file was left behind.
TEST(TableAdapter, UndecodableOrUnenumerableSourcesAreWithheldWithoutOutput) {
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
  // Computes the expected date from an explicit case key; value() throws if the date could not be
  // shifted.
  const auto shifted = [&project](const std::string& case_key) {
    return project.pseudonymizer._shift_date("2023-04-15", case_key).value();
  };
  EXPECT_EQ(run.rows[1][3], shifted("P-7"));
  EXPECT_EQ(run.rows[2][3], shifted("P-7"));
  // The header is row 1, so the third data row is row 4, as its case key says. Index 3 is the Date
  // cell, after the trace, Visit and Patient ID.
  EXPECT_EQ(run.rows[3][3], shifted("LK-F-ABCDEFGHIJKL:row:4"));
  EXPECT_NE(run.rows[3][3], run.rows[1][3]);
  EXPECT_EQ(run.result.approved_shifted_dates.size(), 2u);
}

// Detection runs once per chunk of rows, and a table larger than the decoder's pieces streams
// through with quoted line breaks intact across them.
TEST(TableAdapter, LargeTablesStreamInBatches) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  // A record takes a little over 700 bytes, about 1.8 MB for the table, with a line break inside
  // quotes. The row number after that break lets the last row prove that none were lost or merged.
  std::string source = "Name,Remark\n";
  const std::string remark(700, 'r');
  for (int row = 0; row < 2500; ++row) source += "张三,\"" + remark + "\n" + std::to_string(row) + "\"\n";
  const TableRun run = run_table(project, detector, "big.csv", source);
  ASSERT_EQ(run.result.status, SafetyStatus::PASS);
  EXPECT_EQ(detector.detect_many_calls, 3);  // 1024 + 1024 + 452 rows
  ASSERT_EQ(run.rows.size(), 2501u);
  EXPECT_EQ(run.rows[2500][2], remark + "\n2499");
  EXPECT_EQ(run.output.find("张三"), std::string::npos);
  EXPECT_EQ(run.result.metadata["row_count"], 2500);
}

// Finds, in code points, patient numbers ("MR" and digits), phones (11 digits), ISO dates and the
// names it is given; the residual checks read the text with approved values and generated
// tokens masked, as the ensemble does.
class RegistryDetector : public EntityDetector {
 public:
  explicit RegistryDetector(std::vector<std::string> names) : names_(std::move(names)) {}
  bool model_available() const override { return true; }
  std::optional<std::string> model_error() const override { return std::nullopt; }
  Json routing_metrics() const override { return Json::object(); }
  void reset_routing_metrics() override {}
  void release_runtime() override {}

 private:
  std::vector<Entity> do_detect(std::string_view text, const std::optional<std::string>&,
                                const AllowedEntityTypes&) override {
    return find(text);
  }
  std::vector<std::vector<Entity>> do_detect_many(const std::vector<std::string>& texts, const HeaderList*, double,
                                                  const AllowedEntityTypes&) override {
    std::vector<std::vector<Entity>> all;
    for (const std::string& text : texts) all.push_back(find(text));
    return all;
  }
  std::vector<Entity> do_residual_detect(std::string_view text, const ProtectedValueMatcher& approved,
                                         const AllowedEntityTypes&) override {
    // Masking comes first because a shifted date may still match the date pattern; without it,
    // approved output would be reported as left over.
    return find(mask_protected_values(text, approved));
  }
  std::vector<std::vector<Entity>> do_residual_detect_many(const std::vector<std::string>& texts,
                                                           const ProtectedValueMatcher& approved,
                                                           const AllowedEntityTypes& allowed) override {
    std::vector<std::vector<Entity>> all;
    for (const std::string& text : texts) all.push_back(do_residual_detect(text, approved, allowed));
    return all;
  }

  std::vector<Entity> find(std::string_view text) const {
    // Offsets must count characters, not UTF-8 bytes: 王建国 is 3 code points but 9 bytes. A match
    // moves the position past itself, so entities come out in ascending order and without overlap.
    const std::u32string characters = to_utf32(text);
    std::vector<Entity> found;
    const auto add = [&](EntityType type, std::size_t start, std::size_t end) {
      found.push_back(Entity{type, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end),
                             to_utf8(std::u32string_view(characters).substr(start, end - start)), 0.99,
                             Severity::CRITICAL, "test", "pattern"});
    };
    const auto digits = [&](std::size_t at) {
      std::size_t end = at;
      while (end < characters.size() && characters[end] >= U'0' && characters[end] <= U'9') ++end;
      return end - at;
    };
    for (std::size_t at = 0; at < characters.size();) {
      // A number has to begin the text or follow a space. With the exact run lengths below this
      // rejects longer numbers: in 12 digits the first position sees a run of 12, and the second,
      // with a run of 11, follows a digit.
      const bool word_start = at == 0 || characters[at - 1] == U' ';
      // At least one digit must follow MR, so the word MRN is not taken for a patient number.
      if (word_start && characters.compare(at, 2, U"MR") == 0 && digits(at + 2) > 0) {
        add(EntityType::PATIENT_ID, at, at + 2 + digits(at + 2));
        at += 2 + digits(at + 2);
      } else if (word_start && digits(at) == 11) {
        add(EntityType::PHONE, at, at + 11);
        at += 11;
      } else if (word_start && digits(at) == 4 && characters.size() >= at + 10 && characters[at + 4] == U'-' &&
                 digits(at + 5) == 2 && characters[at + 7] == U'-' && digits(at + 8) == 2) {
        // The condition tests the length before it reads the separators, which keeps at + 4 and at
        // + 7 inside the text. A date such as 2024-01-10 has 10 characters.
        add(EntityType::DATE, at, at + 10);
        at += 10;
      } else {
        // Names may start anywhere, since Chinese text has no spaces, and the first match in list
        // order wins. They must not be empty, because the position advances by the name's length.
        const auto name = std::find_if(names_.begin(), names_.end(), [&](const std::string& candidate) {
          return characters.compare(at, to_utf32(candidate).size(), to_utf32(candidate)) == 0;
        });
        if (name == names_.end()) {
          ++at;
          continue;
        }
        add(EntityType::PERSON, at, at + to_utf32(*name).size());
        at += to_utf32(*name).size();
      }
    }
    return found;
  }

  std::vector<std::string> names_;
};

// The same table de-identified on one thread, and with helpers deriving its pseudonyms, hashes
// and trace tokens while the journal writes behind: the delivered file, the trace list and every
// cell of the mapping workbook come out the same, byte for byte. The table spans two batches;
// names and dates repeat across them, patient numbers and phones are each seen once, and a
// patient's dates shift by that patient's amount.
TEST(TableAdapter, HelpersAndAJournalWritingBehindChangeNothingDelivered) {
  const std::vector<std::string> names = {"王建国", "李秀英", "Margaret Ellison", "John Carter", "张伟"};
  std::string source = "Name,MRN,Visit,Phone,Remark\n";
  // The 300 rows beyond one batch force a second one. With 9 months and 10 days the dates repeat
  // after 90 rows: row 0 has 2024-01-10 and row 9 has 2024-01-19. The Phone cell is 139 plus 8
  // digits, 11 in total, and every seventh remark adds the same further number.
  for (int r = 0; r < static_cast<int>(TABLE_BATCH_ROWS) + 300; ++r) {
    const std::string date = "2024-0" + std::to_string(1 + r % 9) + "-1" + std::to_string(r % 10);
    source += names[r % names.size()] + ",MR" + std::to_string(500000 + r) + "," + date + ",139" +
              std::to_string(10000000 + r) + ",\"Seen by " + names[(r + 2) % names.size()] + " on " + date +
              (r % 7 == 0 ? "; call 13800000000" : "") + "\"\n";
  }
  struct Delivered {
    ArtifactResult result;
    std::string output;
    std::vector<std::vector<std::vector<std::string>>> workbook;  // sheet, row, cell
  };
  const auto deliver = [&](unsigned helpers) {
    // A new project for each delivery keeps the second run from reusing what the first derived, so
    // equal results must come from equal derivation.
    TestProject project;
    RegistryDetector detector(names);
    // Declared before the context that points to it, so the group is destroyed after the context.
    WorkerGroup workers(helpers);
    AdapterContext context = project.context(detector);
    if (helpers > 0) {
      context.workers = &workers;
      project.journal.write_behind(true);
    }
    Delivered delivered{
        TableAdapter().process(context, project.source("registry.csv", source, FileKind::TABLE)), "", {}};
    // Turned off before the export below reads the same journal.
    project.journal.write_behind(false);
    // Without exactly one file, output and workbook stay empty. The status assertions and the
    // final row count keep two such deliveries from passing as equal.
    if (delivered.result.staged_paths.size() != 1) return delivered;
    delivered.output = testing::read_file(delivered.result.staged_paths.front());
    const fs::path workbook = project.folder.path() / "mapping.xlsx";
    export_mapping_workbook(project.journal, workbook,
                            MappingWorkbookFacts{"LK-PROJ-TESTPROJECT1", "Study", std::string(64, '0')});
    const XlsxReader reader(workbook);
    for (std::size_t sheet = 0; sheet < reader.sheets().size(); ++sheet) {
      std::vector<std::vector<std::string>> rows = testing::rendered_rows(reader, sheet);
      // The one cell that tells when the workbook was made.
      std::erase_if(rows, [](const std::vector<std::string>& row) { return !row.empty() && row[0] == "生成时间"; });
      delivered.workbook.push_back(std::move(rows));
    }
    return delivered;
  };
  const Delivered alone = deliver(0);
  const Delivered side_by_side = deliver(2);
  ASSERT_EQ(alone.result.status, SafetyStatus::PASS);
  ASSERT_EQ(side_by_side.result.status, SafetyStatus::PASS);
  EXPECT_EQ(alone.output, side_by_side.output);
  EXPECT_EQ(alone.result.trace_ids, side_by_side.result.trace_ids);
  EXPECT_EQ(alone.result.entity_counts, side_by_side.result.entity_counts);
  EXPECT_EQ(alone.result.approved_shifted_dates, side_by_side.result.approved_shifted_dates);
  EXPECT_EQ(alone.workbook, side_by_side.workbook);
  // What was compared is a real de-identification: originals gone, every patient number mapped.
  EXPECT_EQ(alone.output.find("MR500000"), std::string::npos);
  EXPECT_EQ(alone.output.find("王建国"), std::string::npos);
  std::size_t mapping_rows = 0;
  for (const auto& sheet : alone.workbook) mapping_rows += sheet.size();
  // Each source row brings its own patient number and its own phone, which alone make two mappings
  // per row; names, dates and headings push the total above that.
  EXPECT_GT(mapping_rows, 2 * (TABLE_BATCH_ROWS + 300));
}

}  // namespace
}  // namespace larkspan
