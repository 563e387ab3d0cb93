/*
 * Exercises MappingJournal, an SQLite-backed store that records which original value was replaced
 * by what, binds trace ids to those mappings and exports both as rows. Writes collect in batches,
 * so the tests look from two sides: through the journal's own calls, and through separate SQLite
 * connections or raw file bytes that show what has reached the disk. Originals are sealed under a
 * key and must be readable again only with that key and in their own row. Further tests cover
 * older table layouts, writes made by a background thread, crashes and forks.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "larkspan/project/mapping_journal.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

// Any project key: the journal seals under keys derived from it.
constexpr std::array<unsigned char, 32> KEY{7, 7, 7};

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Copies the rows out of the visitor callback, so that tests can index and compare them after the
// export has ended.
std::vector<MappingExportRow> export_rows(MappingJournal& journal) {
  std::vector<MappingExportRow> rows;
  journal.iter_export_rows([&rows](const MappingExportRow& row) { rows.push_back(row); });
  return rows;
}

// Reduces an export to its trace ids in row order, so that one comparison checks the order, the
// duplicates and the rows without a trace.
std::vector<std::string> trace_column(const std::vector<MappingExportRow>& rows) {
  std::vector<std::string> traces;
  for (const MappingExportRow& row : rows) traces.push_back(row.trace_id);
  return traces;
}

// Each row as "type|original|replacement|case|trace".
std::vector<std::string> row_texts(MappingJournal& journal) {
  // Two adjacent bars mean an empty case, and a bar at the end means that no trace is bound.
  std::vector<std::string> texts;
  for (const MappingExportRow& row : export_rows(journal)) {
    texts.push_back(row.entity_type + "|" + row.original_value + "|" + row.replacement + "|" + row.case_id + "|" +
                    row.trace_id);
  }
  return texts;
}

// Rows visible to another connection, i.e. committed.
std::int64_t committed_mappings(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // Stays -1 if the table cannot be queried, which keeps a missing table apart from an existing
  // one with no committed rows.
  std::int64_t count = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM mappings", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  // The statement has to be finalized before the connection is closed, since sqlite3_close refuses
  // to close while statements are open. Finalizing a null statement does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

TEST(MappingJournal, CreatesNothingUntilTheFirstWriteAndThenAnOwnerOnlyFile) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "project" / "mapping_journal.sqlite3";
  MappingJournal journal(file, KEY);
  // Reads on a journal without a file answer as if it were empty and must not create the file, nor
  // open it in a way that would.
  EXPECT_EQ(journal.count(), 0);
  EXPECT_EQ(journal.export_count(), 0);
  EXPECT_TRUE(export_rows(journal).empty());
  EXPECT_FALSE(fs::exists(file));

  journal.record(EntityType::PERSON, "hash-a", "张三", "LK_PERSON_AAAAAAAAAA");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(MappingJournal, KeepsOneRowPerTypeHashReplacementAndCase) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  // Five recordings leave three rows, as the second and the last repeat the type, hash,
  // replacement and case of earlier ones. The two dates share their hash but differ in replacement
  // and case, so both stay.
  journal.record(EntityType::PERSON, "h1", "张三", "LK_PERSON_AAAAAAAAAA");
  journal.record(EntityType::PERSON, "h1", "张三", "LK_PERSON_AAAAAAAAAA");
  journal.record(EntityType::DATE, "h2", "2020-01-02", "2020-03-05", "LK-C-ONE");
  journal.record(EntityType::DATE, "h2", "2020-01-02", "2019-11-02", "LK-C-TWO");
  journal.record(EntityType::DATE, "h2", "2020-01-02", "2020-03-05", "LK-C-ONE");
  EXPECT_EQ(journal.count(), 3);

  const std::vector<MappingExportRow> rows = export_rows(journal);
  ASSERT_EQ(rows.size(), 3u);
  // Rows come out in the order of first recording, and a mapping recorded without a case has an
  // empty one.
  EXPECT_EQ(rows[0].entity_type, "PERSON");
  EXPECT_EQ(rows[0].original_value, "张三");
  EXPECT_EQ(rows[0].case_id, "");
  EXPECT_EQ(rows[1].case_id, "LK-C-ONE");
  EXPECT_EQ(rows[2].replacement, "2019-11-02");
}

TEST(MappingJournal, ExportsDirectBindingsInTraceOrderAndLegacyBindingsOnlyAsFallback) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  journal.record(EntityType::DATE, "h1", "2020-01-02", "2020-03-05", "LK-C-ONE");
  journal.record(EntityType::PHONE, "h2", "13800138000", "LK_PHONE_BBBBBBBBBB");
  journal.record(EntityType::DATE, "h3", "2021-05-06", "2021-07-08", "LK-C-TWO");
  journal.record(EntityType::DATE, "h4", "2022-01-01", "2022-02-02", "LK-C-ONE");
  // Bound out of order and with LK-R-AAA twice: the export has to sort the traces and list the
  // repeated one once.
  for (const char* trace : {"LK-R-CCC", "LK-R-AAA", "LK-R-BBB", "LK-R-AAA"}) {
    journal.bind_mapping_trace(EntityType::DATE, "2020-01-02", "2020-03-05", "LK-C-ONE", trace);
  }
  // Ignored: an empty part, no such mapping, another case.
  journal.bind_mapping_trace(EntityType::DATE, "", "2020-03-05", "LK-C-ONE", "LK-R-X");
  // Each of these calls is a silent no-op. If one took effect, LK-R-X or an empty trace would turn
  // up in the expected column below.
  journal.bind_mapping_trace(EntityType::DATE, "2020-01-02", "", "LK-C-ONE", "LK-R-X");
  journal.bind_mapping_trace(EntityType::DATE, "2020-01-02", "2020-03-05", "LK-C-ONE", "");
  journal.bind_mapping_trace(EntityType::DATE, "2020-01-02", "2020-03-05", "LK-C-TWO", "LK-R-X");
  journal.bind_mapping_trace(EntityType::PERSON, "2020-01-02", "2020-03-05", "LK-C-ONE", "LK-R-X");
  journal.bind_case_trace("", "LK-R-X");
  journal.bind_case_trace("LK-C-TWO", "");
  // Legacy bindings: used by the second date (no direct binding), not by the first.
  journal.bind_case_trace("LK-C-TWO", "LK-R-LEG2");
  journal.bind_case_trace("LK-C-TWO", "LK-R-LEG1");
  journal.bind_case_trace("LK-C-ONE", "LK-R-LEGONE");

  const std::vector<MappingExportRow> rows = export_rows(journal);
  // Four mappings give seven rows: the first date has three direct traces, the phone number has
  // none and gets one row with an empty trace, the second date has two case traces, and the last
  // date falls back to the trace of LK-C-ONE, because it has no direct binding itself.
  EXPECT_EQ(trace_column(rows), (std::vector<std::string>{"LK-R-AAA", "LK-R-BBB", "LK-R-CCC", "", "LK-R-LEG1",
                                                          "LK-R-LEG2", "LK-R-LEGONE"}));
  EXPECT_EQ(rows[3].entity_type, "PHONE");
  EXPECT_EQ(rows[6].original_value, "2022-01-01");
  // export_count() counts rows as exported, one for each mapping and trace, while count() counts
  // the mappings alone.
  EXPECT_EQ(journal.export_count(), static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(journal.count(), 4);
}

TEST(MappingJournal, CommitsEveryBatchAndEverythingOnClose) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  MappingJournal journal(file, KEY);
  // Stops one write short of a full batch, so that the next one is the write that has to trigger
  // the commit.
  for (std::size_t i = 0; i + 1 < MAPPING_BATCH_SIZE; ++i) {
    journal.record(EntityType::PHONE, "h" + std::to_string(i), "v" + std::to_string(i), "r");
  }
  // Zero and not -1: the table itself is already committed and visible to others, while the rows
  // are still pending.
  EXPECT_EQ(committed_mappings(file), 0);
  journal.record(EntityType::PHONE, "last", "last", "r");
  EXPECT_EQ(committed_mappings(file), static_cast<std::int64_t>(MAPPING_BATCH_SIZE));
  journal.record(EntityType::PHONE, "pending", "pending", "r");
  // The write after a commit starts a new batch and stays invisible until close() commits it.
  EXPECT_EQ(committed_mappings(file), static_cast<std::int64_t>(MAPPING_BATCH_SIZE));
  journal.close();
  EXPECT_EQ(committed_mappings(file), static_cast<std::int64_t>(MAPPING_BATCH_SIZE) + 1);
}

TEST(MappingJournal, ReopensForWritesAfterCloseAndAfterAnExportQuery) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  journal.record(EntityType::EMAIL, "h1", "a@example.org", "LK_EMAIL_AAAAAAAAAA");
  journal.close();
  // Closing twice must do no harm, and the next write opens the file again with the earlier row
  // still in it.
  journal.close();
  journal.record(EntityType::EMAIL, "h2", "b@example.org", "LK_EMAIL_BBBBBBBBBB");
  EXPECT_EQ(journal.count(), 2);
  // A write directly after a query, without a close in between: a journal that has just been read
  // must still take writes.
  journal.record(EntityType::EMAIL, "h3", "c@example.org", "LK_EMAIL_CCCCCCCCCC");
  EXPECT_EQ(journal.export_count(), 3);
}

TEST(MappingJournal, KeepsValuesWithNulAndLineBreaksWhole) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  // The length is passed because the constructor from a plain literal would stop at the NUL and
  // keep only "a". The five characters are a, NUL, b, line break and c.
  const std::string original("a\0b\nc", 5);
  journal.record(EntityType::ADDRESS, "h", original, "LK_ADDRESS_AAAAAAAAAA");
  journal.bind_mapping_trace(EntityType::ADDRESS, original, "LK_ADDRESS_AAAAAAAAAA", "", "LK-T-1");
  const std::vector<MappingExportRow> rows = export_rows(journal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].original_value, original);
  // The trace is present only if the binding found the mapping by its full text, including the
  // part after the NUL.
  EXPECT_EQ(rows[0].trace_id, "LK-T-1");
}

TEST(MappingJournal, ReportsUnusableFiles) {
  TemporaryFolder folder;
  testing::write_file(folder.path() / "not-a-folder", "x");
  // Constructing the journal succeeds even though its parent is a regular file; the error comes
  // with the first write, when the folder and file are needed.
  MappingJournal under_file(folder.path() / "not-a-folder" / "journal.sqlite3", KEY);
  EXPECT_THROW(under_file.record(EntityType::PERSON, "h", "v", "r"), std::filesystem::filesystem_error);

  const fs::path garbage = folder.path() / "garbage.sqlite3";
  // A whole block of bytes without an SQLite header, so the file opens at the system level but is
  // rejected by SQLite when first used.
  testing::write_file(garbage, std::string(4096, 'G'));
  MappingJournal damaged(garbage, KEY);
  const auto error_of = testing::error_of<std::runtime_error>;
  const std::string not_a_database = "file is not a database";
  EXPECT_EQ(error_of([&] { damaged.record(EntityType::PERSON, "h", "v", "r"); }),
            "mapping journal open failed: " + not_a_database);
  // Reading fails as well. Only an absent file counts as an empty journal; one that exists but
  // cannot be read must not be reported as having no mappings.
  EXPECT_EQ(error_of([&] { damaged.count(); }), "mapping journal open failed: " + not_a_database);
  EXPECT_EQ(error_of([&] { damaged.iter_export_rows([](const MappingExportRow&) {}); }),
            "mapping journal open failed: " + not_a_database);
  // The failed open leaves no connection behind: a later attempt fails the same way.
  EXPECT_EQ(error_of([&] { damaged.record(EntityType::PERSON, "h", "v", "r"); }),
            "mapping journal open failed: " + not_a_database);
  EXPECT_NO_THROW(damaged.close());
}

// Every byte the journal leaves on disk, its rollback journal included.
std::string bytes_on_disk(const fs::path& file) {
  std::string bytes = testing::read_file(file);
  // SQLite names its rollback journal after the database with "-journal" appended. It is there
  // only at times, such as during a transaction, hence the existence test.
  const fs::path rollback = file.string() + "-journal";
  if (fs::exists(rollback)) bytes += testing::read_file(rollback);
  return bytes;
}

// Works on the file through a connection of its own, creating the database if needed. The ASSERT
// leaves only this helper, so a caller goes on even if the file could not be opened.
void execute_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(result, SQLITE_OK) << (error != nullptr ? error : "");
  // The message is allocated by SQLite and has to be released by it. The pointer stays null on
  // success, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

// The order matters: the test below compares exported rows with these entries by index. Chinese
// and Latin names, a number and a date are all searched for as plain bytes.
const std::vector<std::pair<EntityType, std::string>> ORIGINALS = {
    {EntityType::PERSON, "张三丰"},
    {EntityType::PERSON, "Margaret Ellison"},
    {EntityType::PHONE, "13800138000"},
    {EntityType::DATE, "2023-04-15"},
};

TEST(MappingJournal, KeepsNoOriginalInPlainFormAndGivesEveryOneBackWithTheKey) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  MappingJournal journal(file, KEY);
  int n = 0;
  for (const auto& [type, original] : ORIGINALS) {
    const std::string replacement = "LK_R_" + std::to_string(++n);
    journal.record(type, "hash-" + std::to_string(n), original, replacement, "case");
    journal.bind_mapping_trace(type, original, replacement, "case", "LK-T-" + std::to_string(n));
    // Mid-batch, before any commit, and after it.
    for (const auto& [unused, value] : ORIGINALS) EXPECT_EQ(bytes_on_disk(file).find(value), std::string::npos);
  }
  journal.close();
  for (const auto& [unused, value] : ORIGINALS) EXPECT_EQ(bytes_on_disk(file).find(value), std::string::npos) << value;

  // A new object with the same key has nothing in memory to fall back on, so the originals must
  // come from the sealed bytes in the file.
  MappingJournal reopened(file, KEY);
  const std::vector<MappingExportRow> rows = export_rows(reopened);
  ASSERT_EQ(rows.size(), ORIGINALS.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].original_value, ORIGINALS[i].second);
    EXPECT_EQ(rows[i].trace_id, "LK-T-" + std::to_string(i + 1));  // found again by its exact text
  }
}

TEST(MappingJournal, AnotherProjectsKeyOrAValueMovedToAnotherRowFailsTheExport) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  {
    MappingJournal journal(file, KEY);
    journal.record(EntityType::PERSON, "h1", "Margaret Ellison", "LK_PERSON_AAAAAAAAAA");
    journal.record(EntityType::PERSON, "h2", "Thomas Reyes", "LK_PERSON_BBBBBBBBBB");
  }
  const std::string refused = "does not authenticate";
  // Differs from KEY in the first byte only, which must be enough to make the sealed values
  // unreadable.
  constexpr std::array<unsigned char, 32> OTHER_KEY{8, 7, 7};
  MappingJournal other(file, OTHER_KEY);
  // Building a journal with the wrong key does not fail by itself; the mismatch appears when the
  // export tries to open a sealed value.
  EXPECT_NE(testing::error_of<std::runtime_error>([&] { export_rows(other); }).find(refused), std::string::npos);

  // Puts the sealed name of row 2 into row 1. The bytes are intact and sealed under the right key,
  // so the export can refuse them only if the seal is also tied to the row it was made for.
  execute_sql(file,
              "UPDATE mappings SET original_sealed = (SELECT original_sealed FROM mappings WHERE id = 2) WHERE id = 1");
  MappingJournal moved(file, KEY);
  EXPECT_NE(testing::error_of<std::runtime_error>([&] { export_rows(moved); }).find(refused), std::string::npos);
}

TEST(MappingJournal, APlainJournalOfAnEarlierVersionIsSealedWhenFirstOpened) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  // Builds the older layout by hand, with the originals as plain text in original_value and an
  // index that holds a second copy of them.
  execute_sql(file,
              "CREATE TABLE mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, entity_type TEXT NOT NULL,"
              " original_hash TEXT NOT NULL, original_value TEXT NOT NULL, replacement TEXT NOT NULL,"
              " case_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,"
              " UNIQUE (entity_type, original_hash, replacement, case_id));"
              "CREATE TABLE mapping_traces (mapping_id INTEGER NOT NULL, trace_id TEXT NOT NULL,"
              " UNIQUE (mapping_id, trace_id));"
              "CREATE TABLE case_traces (case_id TEXT NOT NULL, trace_id TEXT NOT NULL, UNIQUE (case_id, trace_id));"
              "CREATE INDEX mappings_by_value ON mappings (entity_type, original_value, replacement, case_id);"
              "INSERT INTO mappings VALUES (1, 'PERSON', 'h1', '张三丰', 'LK_PERSON_AAAAAAAAAA', '', 't');"
              "INSERT INTO mappings VALUES (2, 'DATE', 'h2', '2023-04-15', '2023-05-02', 'LK-C-1', 't');"
              "INSERT INTO mapping_traces VALUES (2, 'LK-T-OLD');");
  // Shows that the search does find plain text in this file; without it, the checks for absence
  // after the conversion would prove nothing.
  ASSERT_NE(bytes_on_disk(file).find("张三丰"), std::string::npos);

  MappingJournal journal(file, KEY);
  // A mere read is enough to convert the file. The scan below covers the entire file, so it also
  // catches old text left behind in pages that SQLite has freed but not overwritten.
  EXPECT_EQ(journal.count(), 2);
  for (const char* value : {"张三丰", "2023-04-15"}) EXPECT_EQ(bytes_on_disk(file).find(value), std::string::npos);
  // Old rows are found by their text like new ones, and keep their ids and bindings.
  journal.bind_mapping_trace(EntityType::PERSON, "张三丰", "LK_PERSON_AAAAAAAAAA", "", "LK-T-NEW");
  // Repeats the type, hash, replacement and case of the converted row 1, so the export must still
  // have two rows.
  journal.record(EntityType::PERSON, "h1", "张三丰", "LK_PERSON_AAAAAAAAAA");
  const std::vector<MappingExportRow> rows = export_rows(journal);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].original_value, "张三丰");
  EXPECT_EQ(rows[0].trace_id, "LK-T-NEW");
  // The binding inserted by SQL refers to mapping id 2. It can still point at the date only if the
  // conversion kept the ids.
  EXPECT_EQ(rows[1].original_value, "2023-04-15");
  EXPECT_EQ(rows[1].trace_id, "LK-T-OLD");
}

// Written at once, and written behind by the journal's thread (which must keep the order: a
// binding applies only to what was recorded before it), settling once in the middle.
TEST(MappingJournal, BindsOnlyMappingsRecordedBeforeTheBindingAcrossSessions) {
  // Both modes must give the same result, so the same calls and the same expectation serve for
  // each, on a fresh folder every time.
  for (const bool behind : {false, true}) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "journal.sqlite3";
    {
      MappingJournal first(file, KEY);
      first.write_behind(behind);
      first.record(EntityType::DATE, "h-date", "2020-01-02", "2020-03-05", "LK-C-ONE");
      first.record(EntityType::PERSON, "h-zhang", "Zhang San", "LK_PERSON_AAAAAAAAAA");
    }
    MappingJournal journal(file, KEY);
    journal.write_behind(behind);
    // Recorded in the earlier session: bound.
    journal.bind_mapping_trace(EntityType::DATE, "2020-01-02", "2020-03-05", "LK-C-ONE", "LK-T-1");
    // Not recorded yet: nothing, even once it is.
    journal.bind_mapping_trace(EntityType::PHONE, "13800138000", "LK_PHONE_BBBBBBBBBB", "", "LK-T-EARLY");
    // The identical binding made just before must not catch up with this row: only LK-T-2, bound
    // afterwards, may appear in the export.
    journal.record(EntityType::PHONE, "h-phone", "13800138000", "LK_PHONE_BBBBBBBBBB");
    journal.bind_mapping_trace(EntityType::PHONE, "13800138000", "LK_PHONE_BBBBBBBBBB", "", "LK-T-2");
    journal.settle_behind();
    // Recorded again, in this session and across sessions: the first recording stays, with its
    // place and its exact text; another spelling with the same hash is no mapping of its own.
    journal.record(EntityType::PERSON, "h-zhang", "zhang san", "LK_PERSON_AAAAAAAAAA");
    journal.record(EntityType::PHONE, "h-phone", "13800138000", "LK_PHONE_BBBBBBBBBB");
    journal.record(EntityType::DATE, "h-date", "2020-01-02", "2020-03-05", "LK-C-ONE");
    // Matches nothing, because the text kept for this hash is "Zhang San" from the first session.
    // The next binding uses that spelling and takes effect.
    journal.bind_mapping_trace(EntityType::PERSON, "zhang san", "LK_PERSON_AAAAAAAAAA", "", "LK-T-SPELLING");
    journal.bind_mapping_trace(EntityType::PERSON, "Zhang San", "LK_PERSON_AAAAAAAAAA", "", "LK-T-3");
    journal.bind_mapping_trace(EntityType::DATE, "2020-01-02", "2020-03-05", "LK-C-ONE", "LK-T-0");

    // Mappings keep the order of first recording across sessions, and the traces of one mapping
    // are sorted: LK-T-0 comes before LK-T-1 although it was bound later.
    const std::vector<std::string> expected = {
        "DATE|2020-01-02|2020-03-05|LK-C-ONE|LK-T-0",
        "DATE|2020-01-02|2020-03-05|LK-C-ONE|LK-T-1",
        "PERSON|Zhang San|LK_PERSON_AAAAAAAAAA||LK-T-3",
        "PHONE|13800138000|LK_PHONE_BBBBBBBBBB||LK-T-2",
    };
    EXPECT_EQ(row_texts(journal), expected) << behind;
    EXPECT_EQ(journal.count(), 3);
    EXPECT_EQ(journal.export_count(), 4);
    // Settled once: a later session that only reads sees the same.
    MappingJournal again(file, KEY);
    // The first journal is still open at this point, so a second connection can see these rows
    // only because they were already committed.
    EXPECT_EQ(row_texts(again), expected) << behind;
  }
}

// A write behind that fails reaches the next call and every later one (what was queued after it
// was never written), switching writes behind off included; then writes are made at once again.
TEST(MappingJournal, AWriteBehindThatFailsIsThrownByEveryLaterCall) {
  TemporaryFolder folder;
  testing::write_file(folder.path() / "not-a-folder", "x");
  MappingJournal journal(folder.path() / "not-a-folder" / "journal.sqlite3", KEY);
  journal.write_behind(true);
  // Returns normally although the folder can never be created: the write is only queued here, and
  // it fails on the journal's thread.
  journal.record(EntityType::PERSON, "h", "v", "r");
  EXPECT_THROW(journal.flush(), fs::filesystem_error);
  EXPECT_THROW(journal.record(EntityType::PERSON, "h2", "v2", "r2"), fs::filesystem_error);
  EXPECT_THROW(journal.bind_mapping_trace(EntityType::PERSON, "v", "r", "", "LK-T-1"), fs::filesystem_error);
  EXPECT_THROW(journal.count(), fs::filesystem_error);
  EXPECT_THROW(journal.write_behind(false), fs::filesystem_error);
  EXPECT_THROW(journal.record(EntityType::PERSON, "h", "v", "r"), fs::filesystem_error);
  // Closing does not report the stored failure again, so cleaning up after an error cannot throw a
  // second one.
  EXPECT_NO_THROW(journal.close());
}

TEST(MappingJournal, AJournalLeftByACrashMidRunAnswersWithWhatWasCommitted) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  // The fork comes before any journal is opened, because an SQLite connection must not be carried
  // across a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through _exit, which runs no destructors. The journal is therefore not closed,
  // and its pending writes are dropped as they would be in a crash.
  if (child == 0) {
    MappingJournal journal(file, KEY);
    journal.record(EntityType::PERSON, "h1", "Margaret Ellison", "LK_PERSON_AAAAAAAAAA");
    journal.record(EntityType::DATE, "h2", "2023-04-15", "2023-05-02", "LK-C-1");
    journal.record(EntityType::PERSON, "h1", "Margaret Ellison", "LK_PERSON_AAAAAAAAAA");
    // Fourth write of the child: the repeated recording of h1 counts towards the batch as well.
    // The loop starts at 4 for this reason and adds just enough bindings to fill the batch.
    journal.bind_mapping_trace(EntityType::DATE, "2023-04-15", "2023-05-02", "LK-C-1", "LK-T-1");
    // Up to the batch's commit; these legacy bindings match no mapping.
    for (std::size_t i = 4; i < MAPPING_BATCH_SIZE; ++i) journal.bind_case_trace("LK-C-NONE", std::to_string(i));
    // After the commit, lost with the process.
    journal.record(EntityType::PHONE, "h3", "13800138000", "LK_PHONE_BBBBBBBBBB");
    journal.bind_mapping_trace(EntityType::DATE, "2023-04-15", "2023-05-02", "LK-C-1", "LK-T-2");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child has to end normally with status 0; otherwise it may have stopped before the commit,
  // and the rows below would show nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  MappingJournal journal(file, KEY);
  // The binding to LK-T-1 was part of the committed batch. LK-T-2 and the phone number came after
  // it and must be missing, and the repeated name shows up once.
  EXPECT_EQ(row_texts(journal), (std::vector<std::string>{"PERSON|Margaret Ellison|LK_PERSON_AAAAAAAAAA||",
                                                          "DATE|2023-04-15|2023-05-02|LK-C-1|LK-T-1"}));
  EXPECT_EQ(journal.count(), 2);
  // And takes the next run's writes as usual.
  journal.record(EntityType::PHONE, "h3", "13800138000", "LK_PHONE_BBBBBBBBBB");
  journal.record(EntityType::PERSON, "h1", "Margaret Ellison", "LK_PERSON_AAAAAAAAAA");
  // Only the phone number is new, as the name repeats the mapping that survived the crash.
  EXPECT_EQ(journal.count(), 3);
}

std::vector<std::string> stored_nonces(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> nonces;
  // A sealed value begins with its 12-byte nonce. On a blob, substr counts bytes and not
  // characters, so this cuts out exactly the nonce.
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT substr(original_sealed, 1, 12) FROM mappings", -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // Copied with an explicit length, because the bytes may include NUL and SQLite's pointer is
    // valid only until the next step.
    nonces.emplace_back(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return nonces;
}

// Every sealed value has a nonce of its own: past the first thousand, and in a process forked
// after values were sealed (the parent and the child both go on sealing under the same key).
TEST(MappingJournal, EverySealedValueHasANonceOfItsOwn) {
  TemporaryFolder folder;
  // Opens a journal, writes the rows and closes it on return, so no connection is open when the
  // process forks below.
  const auto fill = [](const fs::path& file, const std::string& prefix, int rows) {
    MappingJournal journal(file, KEY);
    for (int i = 0; i < rows; ++i) {
      journal.record(EntityType::PHONE, prefix + std::to_string(i), prefix + std::to_string(i), "LK_PHONE_R");
    }
  };
  fill(folder.path() / "first.sqlite3", "a", 1500);
  // The child starts with a copy of the parent's memory, including the state of whatever produces
  // nonces. If both simply carried on from it, their next 20 values would repeat each other's
  // nonces.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fill(folder.path() / "child.sqlite3", "c", 20);
    ::_exit(0);
  }
  fill(folder.path() / "parent.sqlite3", "p", 20);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> distinct;
  std::size_t total = 0;
  for (const char* name : {"first.sqlite3", "child.sqlite3", "parent.sqlite3"}) {
    for (const std::string& nonce : stored_nonces(folder.path() / name)) {
      ASSERT_EQ(nonce.size(), 12u);
      distinct.insert(nonce);
      ++total;
    }
  }
  // 1500 rows from the first file and 20 each from child and parent. The fixed total makes sure
  // that an unreadable file cannot pass as having no repeated nonces.
  EXPECT_EQ(total, 1540u);
  // The set drops repeats, so it is as large as the total only if no nonce occurs twice across the
  // three files.
  EXPECT_EQ(distinct.size(), total);
}

// Rows are read a few batches ahead of the visitor, in order; a visitor that fails stops the
// reading (however far ahead it was), and the failure reaches the caller.
TEST(MappingJournal, ExportRowsComeInOrderAndAFailingVisitorStopsTheExport) {
  TemporaryFolder folder;
  MappingJournal journal(folder.path() / "journal.sqlite3", KEY);
  constexpr int ROWS = 5000;
  for (int i = 0; i < ROWS; ++i) journal.record(EntityType::PHONE, std::to_string(i), std::to_string(i), "LK_PHONE_R");
  std::vector<MappingExportRow> rows = export_rows(journal);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(ROWS));
  // Each value is its own row number, so a batch that is lost, repeated or out of order shows at
  // the index where it begins.
  for (int i = 0; i < ROWS; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)].original_value, std::to_string(i));

  // Failing on the first row, in the middle and on the very last row covers a reader that is far
  // ahead as well as one that has already finished.
  for (const int fail_at : {0, 1500, ROWS - 1}) {
    int seen = 0;
    const auto visit = [&](const MappingExportRow&) {
      // The counter goes up before the throw, so seen ends at fail_at + 1. One more would mean
      // that the visitor was called again after it had failed.
      if (seen++ == fail_at) throw std::runtime_error("visitor failed");
    };
    EXPECT_EQ(testing::error_of<std::runtime_error>([&] { journal.iter_export_rows(visit); }), "visitor failed");
    EXPECT_EQ(seen, fail_at + 1);
  }
  // The journal stays usable after three exports that were broken off.
  EXPECT_EQ(journal.export_count(), ROWS);
}

// The layout journals had before writes were only appended: uniqueness by a constraint of the
// table, trace bindings found through an index by value.
TEST(MappingJournal, AJournalOfTheConstrainedLayoutIsReadAndWrittenAsBefore) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  {
    // The rows are written by the journal itself, because their sealed bytes cannot be produced in
    // SQL. The statements below only move them into the other table, and SELECT * relies on both
    // tables having the same column order.
    MappingJournal writer(file, KEY);
    writer.record(EntityType::PERSON, "h1", "张三丰", "LK_PERSON_AAAAAAAAAA");
    writer.record(EntityType::DATE, "h2", "2023-04-15", "2023-05-02", "LK-C-1");
  }
  // The same rows, sealed, in a table of the earlier layout.
  execute_sql(file,
              "CREATE TABLE old (id INTEGER PRIMARY KEY AUTOINCREMENT, entity_type TEXT NOT NULL,"
              " original_hash TEXT NOT NULL, value_lookup TEXT NOT NULL, original_sealed BLOB NOT NULL,"
              " replacement TEXT NOT NULL, case_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,"
              " UNIQUE (entity_type, original_hash, replacement, case_id));"
              "INSERT INTO old SELECT * FROM mappings; DROP TABLE mappings; DROP TABLE pending_traces;"
              "ALTER TABLE old RENAME TO mappings;"
              "CREATE INDEX mappings_by_value ON mappings (entity_type, value_lookup, replacement, case_id);"
              "INSERT INTO mapping_traces VALUES (2, 'LK-T-OLD');");

  MappingJournal journal(file, KEY);
  journal.record(EntityType::PERSON, "h1", "张三丰", "LK_PERSON_AAAAAAAAAA");
  journal.bind_mapping_trace(EntityType::PERSON, "张三丰", "LK_PERSON_AAAAAAAAAA", "", "LK-T-NEW");
  // Bound before the number is recorded in the next line, so it must stay without effect in this
  // layout too: the phone row ends with an empty trace.
  journal.bind_mapping_trace(EntityType::PHONE, "13800138000", "LK_PHONE_BBBBBBBBBB", "", "LK-T-NONE");
  journal.record(EntityType::PHONE, "h3", "13800138000", "LK_PHONE_BBBBBBBBBB");
  EXPECT_EQ(row_texts(journal), (std::vector<std::string>{"PERSON|张三丰|LK_PERSON_AAAAAAAAAA||LK-T-NEW",
                                                          "DATE|2023-04-15|2023-05-02|LK-C-1|LK-T-OLD",
                                                          "PHONE|13800138000|LK_PHONE_BBBBBBBBBB||"}));
  // count() is the journal's own answer, while committed_mappings() counts the rows physically in
  // the table, where a repeated recording of the name would show.
  EXPECT_EQ(journal.count(), 3);
  EXPECT_EQ(committed_mappings(file), 3);  // nothing appended twice
}

}  // namespace
}  // namespace larkspan
