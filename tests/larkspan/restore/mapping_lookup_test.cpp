/*
 * Follows a correspondence workbook from import to restored text: a MappingLookup is opened on a
 * database path in a temporary folder, import_workbook fills it, and candidates or restore_text
 * then answers from the imported rows. Several tests share the sample workbook, in which one
 * shifted date stands for two originals, so a trace identifier decides whether that date can be
 * restored. Others write small workbooks by hand or export one from a MappingJournal. Two further
 * tests tie the token patterns to what TraceFactory generates and the date prefilter to the date
 * pattern, so a change on one side shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/adapters/dicom/dicom_attribute_rules.hpp"
#include "larkspan/base/pcre_pattern.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/trace_kind.hpp"
#include "larkspan/restore/mapping_lookup.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"
#include "larkspan/restore/restore_fixtures.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Each occurrence the lookup reports, as "locator original status".
MappingHitSink hit_statuses(std::vector<std::string>& statuses) {
  // The sink holds a reference to the caller's vector, so the vector must outlive the lookup that
  // was given the sink. The fields are copied into one string while the callback runs, so nothing
  // of the hit itself is kept.
  return [&statuses](const MappingHit& hit) {
    statuses.push_back(std::string(hit.locator) + " " + std::string(hit.original_value) + " " + std::string(hit.status));
  };
}

TEST(MappingLookup, LoadsWhatTheRunExportedAndCountsOnlyInsertedRows) {
  TemporaryFolder folder;
  const fs::path workbook = write_sample_mapping(folder.path());
  MappingLookup lookup(folder.path() / "lookup.sqlite3");
  std::vector<std::string> messages;
  const std::int64_t rows = lookup.import_workbook(
      workbook, [&](std::string_view message, double) { messages.emplace_back(message); });
  EXPECT_EQ(rows, 6);  // the date bound to two traces gives two rows
  EXPECT_EQ(lookup.mapping_rows(), 6);
  EXPECT_EQ(messages, std::vector<std::string>{"读取对应表 1/1 / Loading mapping"});
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() / "lookup.sqlite3").c_str(), &info), 0);
  // The mask drops the file-type bits that stat also puts in st_mode. 0600 leaves the database,
  // which holds original values, readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // The checks on this reference end before candidates is called again, so they do not depend on
  // how long an earlier result stays valid. The same holds for dates below.
  const std::vector<MappingCandidate>& person = lookup.candidates(SAMPLE_PERSON_PSEUDONYM);
  ASSERT_EQ(person.size(), 1u);
  EXPECT_EQ(person[0], (MappingCandidate{"PERSON", "张伟", std::string(SAMPLE_PERSON_PSEUDONYM), "", ""}));
  // Two cases shifted different original dates onto the same text: ordered by original value.
  const std::vector<MappingCandidate>& dates = lookup.candidates(SAMPLE_SHIFTED_DATE);
  // There are three rows but two distinct originals: 2023-01-05 once and 2023-02-11 twice, because
  // the second is bound to two traces. Index 2 therefore checks the end of the ordering.
  ASSERT_EQ(dates.size(), 3u);
  EXPECT_EQ(dates[0].original, "2023-01-05");
  EXPECT_EQ(dates[2].original, "2023-02-11");
  // A matching trace narrows; one that matches nothing does not.
  EXPECT_EQ(lookup.candidates(SAMPLE_SHIFTED_DATE, SAMPLE_TRACE_B).size(), 1u);
  // Falling back to the full list keeps the date ambiguous. An empty result would make a known
  // value look as if it had no mapping.
  EXPECT_EQ(lookup.candidates(SAMPLE_SHIFTED_DATE, "LK-R-NOTBOUNDANYWHERE").size(), 3u);
  EXPECT_TRUE(lookup.candidates("nothing").empty());
}

TEST(MappingLookup, RestoresWholeValuesAndTokensAndLeavesAmbiguityVisible) {
  TemporaryFolder folder;
  MappingLookup lookup(folder.path() / "lookup.sqlite3");
  lookup.import_workbook(write_sample_mapping(folder.path()));
  const std::string person(SAMPLE_PERSON_PSEUDONYM);
  const std::string phone(SAMPLE_PHONE_PSEUDONYM);
  const std::string date(SAMPLE_SHIFTED_DATE);
  const std::string uid(SAMPLE_UID);

  // The two counts are occurrences in one text, not candidates: a lone shifted date with three
  // candidate rows adds 1 to ambiguous.
  struct Case {
    std::string text;
    std::string trace;
    std::string expected;
    std::int64_t restored;
    std::int64_t ambiguous;
  };
  // The first row shows that surrounding blanks do not stop a match and are kept in the result. In
  // the second, trace A settles the date, so person, phone and date make 3 restored; the same date
  // without a trace stays as written and counts as ambiguous. A date with no mapping counts as
  // neither. In the changed-case row, substr(10) drops as many characters as "lk_person_" has, so
  // the rest of the pseudonym stays intact.
  const std::vector<Case> cases = {
      {"  " + person + "\t", "", "  张伟\t", 1, 0},
      {person + " 电话 " + phone + "，随访 " + date, std::string(SAMPLE_TRACE_A), "张伟 电话 13800138000，随访 2023-01-05", 3, 0},
      {"随访 " + date, "", "随访 " + date, 0, 1},
      {date, "", date, 0, 1},
      // The row's trace names the case; a trace identifier in the text does the same.
      {date, std::string(SAMPLE_TRACE_B), "2023-02-11", 1, 0},
      {std::string(SAMPLE_TRACE_B) + " 随访 " + date, "", std::string(SAMPLE_TRACE_B) + " 随访 2023-02-11", 1, 0},
      {"Study " + uid + ", done", "", "Study 1.2.840.113619.2.55.3.1234, done", 1, 0},
      {"no token here 2024-01-01", "", "no token here 2024-01-01", 0, 0},
      // What an agent changed no longer matches: case, a glued letter, a split.
      {"lk_person_" + person.substr(10), "", "lk_person_" + person.substr(10), 0, 0},
      {person + "X", "", person + "X", 0, 0},
      {person.substr(0, 8) + "\n" + person.substr(8), "", person.substr(0, 8) + "\n" + person.substr(8), 0, 0},
      {"", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    // One lookup serves the whole table, so the counts in the result must belong to this call.
    // Running totals would already fail at the third row, which expects 0 restored after the 3
    // before it.
    const RestoredText result = lookup.restore_text(c.text, "r.txt", "line:1", c.trace);
    EXPECT_EQ(result.text, c.expected) << c.text;
    EXPECT_EQ(result.restored, c.restored) << c.text;
    EXPECT_EQ(result.ambiguous, c.ambiguous) << c.text;
  }
}

TEST(MappingLookup, JournalsEachOccurrenceAndEveryCandidateOfAnAmbiguousOne) {
  TemporaryFolder folder;
  std::vector<std::string> statuses;
  // The sink is handed over at construction, before the import, yet the expected list holds
  // entries from restore_text alone: importing reports no hits.
  MappingLookup lookup(folder.path() / "lookup.sqlite3", hit_statuses(statuses));
  lookup.import_workbook(write_sample_mapping(folder.path()));
  lookup.restore_text(std::string(SAMPLE_PERSON_PSEUDONYM), "a.csv", "row:2/column:3");
  lookup.restore_text(std::string("on ") + std::string(SAMPLE_SHIFTED_DATE), "a.csv", "row:3/column:1");
  // The lookup's own counters add up over calls and count occurrences. The ambiguous date is 1
  // here although it sends three hits to the sink.
  EXPECT_EQ(lookup.restored_occurrences(), 1);
  EXPECT_EQ(lookup.ambiguous_occurrences(), 1);
  // The candidates of one occurrence share its locator and arrive in the order that candidates
  // returns them. The last two look alike because the string leaves out the trace, which is where
  // those rows differ.
  EXPECT_EQ(statuses, (std::vector<std::string>{"row:2/column:3 张伟 RESTORED",
                                                            "row:3/column:1 2023-01-05 AMBIGUOUS_CANDIDATE",
                                                            "row:3/column:1 2023-02-11 AMBIGUOUS_CANDIDATE",
                                                            "row:3/column:1 2023-02-11 AMBIGUOUS_CANDIDATE"}));
  lookup.close();
  // Even a text without a token must throw after close, so a closed lookup cannot pass text
  // through as if it had been checked.
  EXPECT_THROW(lookup.restore_text("x", "a", "b"), std::logic_error);
}

TEST(MappingLookup, RefusesWorkbooksThatAreNotUsableMappingTables) {
  TemporaryFolder folder;
  using Sheets = std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>;
  const std::vector<std::string> headers(MAPPING_HEADERS.begin(), MAPPING_HEADERS.end());
  // A complete row, reused so that a case fails for its named reason and not because of its data.
  const std::vector<std::string> row = {"1", "姓名 / PERSON", "张伟", std::string(SAMPLE_PERSON_PSEUDONYM), "", ""};
  // The exact messages also fix the order of checks: the first workbook has neither a guide nor a
  // mapping sheet, and the missing guide is what gets reported. In the header case the fault is 原值
  // in place of 脱敏前原值（敏感）; the missing trace column alone is accepted, as the test of the earlier
  // schema shows.
  const std::vector<std::tuple<std::string, Sheets, std::string>> cases = {
      {"no guide sheet", {{"Sheet1", {headers, row}}}, "the selected workbook is not a LarkSpan correspondence table"},
      {"unknown schema",
       {{"请先阅读", {{"映射格式", "io.larkspan.plaintext-mapping/9"}}}, {"对应表_1", {headers, row}}},
       "unsupported LarkSpan correspondence-table schema"},
      {"no mapping sheet", {{"请先阅读", {{"映射格式", std::string(MAPPING_SCHEMA)}}}, {"Data", {headers, row}}},
       "the correspondence workbook has no mapping sheets"},
      {"a header missing",
       {{"请先阅读", {}}, {"对应表_1", {{"序号", "敏感类型", "原值", "脱敏后值", "关联病例ID"}, row}}},
       "the correspondence workbook headers are invalid"},
      {"only rows without an original", {{"请先阅读", {}}, {"对应表_1", {headers, {"1", "PERSON", "", "LK_X"}}}},
       "the correspondence workbook contains no usable mappings"},
  };
  // The case name becomes the file name of both workbook and database, so names must be unique and
  // valid in a path. A fresh lookup for each case keeps rows from one from hiding an error in the
  // next.
  for (const auto& [name, sheets, message] : cases) {
    const fs::path workbook = folder.path() / (name + ".xlsx");
    write_plain_workbook(workbook, sheets);
    MappingLookup lookup(folder.path() / (name + ".sqlite3"));
    EXPECT_EQ(testing::error_of<std::runtime_error>([&] { lookup.import_workbook(workbook); }), message) << name;
  }
  // A file that is no workbook fails with the reader's own error.
  testing::write_file(folder.path() / "text.xlsx", "Name,Phone\n");
  MappingLookup lookup(folder.path() / "text.sqlite3");
  EXPECT_THROW(lookup.import_workbook(folder.path() / "text.xlsx"), std::exception);
}

TEST(MappingLookup, ReadsEarlierSchemaWithoutTraceColumnAndHeadersInAnyOrder) {
  TemporaryFolder folder;
  const fs::path workbook = folder.path() / "v1.xlsx";
  write_plain_workbook(workbook, {{"请先阅读", {{"文件性质", "x"}}},
                                  {"对应表_1",
                                   {{"脱敏后值", "敏感类型", "序号", "关联病例ID", "脱敏前原值（敏感）"},
                                    {"LK_PERSON_ABCDEFGHJK", "PERSON", "1", "", "李娜"},
                                    {"LK_PERSON_ABCDEFGHJK", "PERSON", "2", "", "李娜"}}}});
  MappingLookup lookup(folder.path() / "lookup.sqlite3");
  // The two data rows differ in their serial number alone, so the import counts them as one
  // mapping. Stored as two, they would inflate the row count.
  EXPECT_EQ(lookup.import_workbook(workbook), 1);
  EXPECT_EQ(lookup.restore_text("LK_PERSON_ABCDEFGHJK", "r", "l").text, "李娜");
}

// The patterns must keep matching what the run writes: every trace kind that reaches a data
// row (the project's own identifier never does), every pseudonym and every remapped UID.
TEST(MappingLookup, PatternsMatchEveryTokenTheRunGenerates) {
  // A fixed key makes the generated identifiers the same on each run, so a failure can be
  // repeated.
  ProjectKey key{};
  key.fill(9);
  const TraceFactory factory(key);
  const std::string file_id = factory.source_file_id(std::string(64, 'a'), "/data/a.txt");
  const PcrePattern trace(TRACE_PATTERN);
  // The loop relies on the kinds being numbered without gaps from 0 and on RESULT being the last.
  // A kind added after RESULT would not be tested until this bound moves.
  for (int index = 0; index <= static_cast<int>(TraceKind::RESULT); ++index) {
    const auto kind = static_cast<TraceKind>(index);
    if (kind == TraceKind::PROJECT) continue;
    const std::string id = factory.trace_id(kind, file_id, Json{{"unit_index", 3}});
    EXPECT_TRUE(trace.full_match(id)) << id;
  }
  // File and case identifiers come from their own factory methods, outside the loop, but have to
  // fit the same trace pattern. full_match matters throughout: a pattern that covered just part of
  // a token would still find something in it.
  EXPECT_TRUE(trace.full_match(file_id)) << file_id;
  EXPECT_TRUE(trace.full_match(factory.case_id("MRN AB12345")));
  const PcrePattern pseudonym(PSEUDONYM_PATTERN);
  for (EntityType type : ENTITY_TYPE_ENUMERATION) {
    const std::string token = factory.pseudonym(type, "张三");
    EXPECT_TRUE(pseudonym.full_match(token)) << token;
  }
  const PcrePattern uid(DICOM_UID_PATTERN);
  const std::string remapped = project_scoped_uid(key, "1.2.840.113619.2.55.3.1234");
  EXPECT_TRUE(uid.full_match(remapped)) << remapped;
}

// A shifted date shared by many cases is narrowed by a binary search over its rows ordered by
// trace: each trace must give exactly the rows a pass over all of them gives, in the same order.
TEST(MappingLookup, ManyCasesOfOneShiftedDateNarrowByTraceAsAPassWould) {
  TemporaryFolder folder;
  const std::string shifted = "2030-06-15";
  // The letter repeats after 26 cases: k = 0 and k = 26 both give LK-R-CASEAAAAA, while k = 5
  // gives LK-R-CASEAAAFA.
  const auto trace_of_case = [](int k) { return "LK-R-CASEAAA" + std::string(1, static_cast<char>('A' + k % 26)) + "A"; };
  {
    std::array<unsigned char, 32> key{};
    key.fill(4);
    MappingJournal journal(folder.path() / "journal.sqlite3", key);
    // Cases 26 to 29 reuse the traces of cases 0 to 3. Their case identifiers still differ, since
    // k / 26 adds a 0 or a 1 at the end.
    for (int k = 0; k < 30; ++k) {
      const std::string case_id = "LK-C-CASEAAAA" + std::string(1, static_cast<char>('A' + k % 26)) + std::to_string(k / 26);
      // Starting at 10 keeps two digits up to k = 29, so text order equals case order. The value
      // need not be a real date: the last one is 2020-01-39.
      const std::string original = "2020-01-" + std::to_string(10 + k);
      journal.record(EntityType::DATE, "d" + std::to_string(k), original, shifted, case_id);
      // Cases 0 and 26 share a trace with two originals; case 5 has a second original of its own.
      journal.bind_mapping_trace(EntityType::DATE, original, shifted, case_id, trace_of_case(k));
      if (k == 5) {
        journal.record(EntityType::DATE, "e5", "2019-12-31", shifted, case_id);
        journal.bind_mapping_trace(EntityType::DATE, "2019-12-31", shifted, case_id, trace_of_case(k));
      }
    }
    MappingWorkbookFacts facts;
    facts.project_id = "LK-PROJ-ABCDEFGHJKMN";
    facts.project_name = "Restore test";
    facts.data_manifest_sha256 = std::string(64, 'a');
    export_mapping_workbook(journal, folder.path() / std::string(MAPPING_FILENAME), facts);
    // The export reads from the journal, so closing has to come after it. The block then ends the
    // journal's life before the lookup starts.
    journal.close();
  }
  MappingLookup lookup(folder.path() / "lookup.sqlite3");
  lookup.import_workbook(folder.path() / std::string(MAPPING_FILENAME));
  // A copy, because it stays the reference for later calls. It holds 30 rows, one for each case,
  // plus the second original of case 5.
  const std::vector<MappingCandidate> all = lookup.candidates(shifted);
  ASSERT_EQ(all.size(), 31u);
  for (int k = 0; k < 26; ++k) {
    std::vector<MappingCandidate> expected;
    // copy_if keeps the order of its input, so the comparison checks the order of the narrowed
    // rows as well as their content.
    std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
                 [&](const MappingCandidate& c) { return c.trace_id == trace_of_case(k); });
    EXPECT_EQ(lookup.candidates(shifted, trace_of_case(k)), expected) << k;
    // Traces 0 to 3 and 5 have two rows and the other 21 have one: 5 * 2 + 21 = 31, which accounts
    // for the full list.
    EXPECT_EQ(expected.size(), k < 4 || k == 5 ? 2u : 1u) << k;
  }
  // Case 7 has one original, 10 + 7 = 17, so its date is restored. Case 5 has two under the same
  // trace, so narrowing leaves it ambiguous.
  EXPECT_EQ(lookup.restore_text(shifted, "r.csv", "row:2/column:2", trace_of_case(7)).text, "2020-01-17");
  EXPECT_EQ(lookup.restore_text(shifted, "r.csv", "row:2/column:2", trace_of_case(5)).ambiguous, 1);
  EXPECT_EQ(lookup.candidates(shifted, "LK-R-UNKNOWNAAAA"), all);
}

// The prefilter may only spare the date pattern texts it cannot match: a table of cells with
// dates in every written form, glued to text, in Chinese, quoted, across line breaks, and texts
// that come close; then random texts over the characters that matter.
TEST(MappingLookup, DatePrefilterNeverHidesAMatch) {
  const PcrePattern date(DATE_PATTERN);
  const std::vector<std::string> cells = {
      "2023-01-05", "2023/1/5", "2023.01.05", "x2023-01-05y", "随访2023-01-05复查", "\"2023-01-05\"",
      "line\n2023-01-05\r\n", "2023-01-05 08:30", "2023-01-05T08:30:15.250", "2023年1月5日", "2023年1月5日 8时30分",
      "1/5/23", "01-05-2023", "20230105", "20230105083015.5+0800", "ID 20230105", "２０２３-01-05", "12/31",
      "45.25", "3", "cohort 3", "1234567", "2023.1", "12.5.2023", "v1.2.3", "-5", "a-b/c", "", "患者 3 例",
      "LK_PERSON_ABCDEFGHIJ", "LK-R-ABCDEFGHAA"};
  // The check runs one way. Where the pattern finds a date the prefilter must say yes; a yes
  // without a date costs time but loses nothing, so it is not a failure.
  const auto check = [&](const std::string& text) {
    if (!date.find_all(text).empty()) {
      EXPECT_TRUE(may_hold_date(text)) << text;
    }
  };
  for (const std::string& cell : cells) check(cell);
  // Without these three refusals, a prefilter that said yes to everything would pass the whole
  // test.
  EXPECT_FALSE(may_hold_date("45.25"));
  EXPECT_FALSE(may_hold_date("cohort 3"));
  EXPECT_FALSE(may_hold_date("1234567"));

  const std::string alphabet = "0123456789-/.: Tx";
  // The fixed seed gives the same 20000 texts on each run. The state carries on from one text to
  // the next; resetting it would make texts share their beginnings.
  std::uint32_t state = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Lengths cycle from 1 to 16, which gives 1250 texts of each length.
    const std::size_t length = 1 + n % 16;
    for (std::size_t i = 0; i < length; ++i) {
      // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
      // platform. The character is taken from the upper half because the low bits of such a
      // generator repeat after short cycles.
      state = state * 1103515245u + 12345u;
      text.push_back(alphabet[(state >> 16) % alphabet.size()]);
    }
    check(text);
  }
}

}  // namespace
}  // namespace larkspan
