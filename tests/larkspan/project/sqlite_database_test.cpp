/*
 * Exercises a thin SQLite layer on in-memory databases: errors become the owner's exception,
 * values are bound and read back, and statements are left clean. A database is opened with a
 * callback that builds the exception, and prepared statements then pass through short-lived use
 * objects that bind, step and reset. One prepared statement serves several uses in turn, so
 * anything left behind by one use would show in the next.
 */
#include "larkspan/project/sqlite_database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace larkspan {
namespace {

// Builds the exception without throwing it. The step name comes from the calling code and the
// reason from SQLite, which gives messages such as "query: no such table: missing".
std::exception_ptr step_and_reason(std::string_view step, std::string_view reason) {
  return std::make_exception_ptr(std::runtime_error(std::string(step) + ": " + std::string(reason)));
}

// Each call opens a separate database that lives as long as its connection. Column x refuses NULL,
// which the constraint case needs, while o accepts it.
SqliteDatabase memory_database() {
  SqliteDatabase db = SqliteDatabase::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, step_and_reason);
  db.execute("CREATE TABLE t (x TEXT NOT NULL, n INTEGER, o TEXT)", "schema");
  return db;
}

TEST(SqliteDatabase, EveryFailureIsTheOwnersExceptionForItsStep) {
  const testing::TemporaryFolder folder;
  SqliteDatabase db = memory_database();
  // Shared by two failing cases below. The first fails while running, and the second can bind from
  // parameter one again only if that use cleaned up.
  SqliteStatement insert = db.prepare("INSERT INTO t (x) VALUES (?)", 0, "prepare");
  const struct {
    std::function<void()> action;
    std::string message;
  } cases[] = {
      {[&] {
         // The call names no step, so "open" is supplied by the wrapper itself.
         SqliteDatabase::open((folder.path() / "missing" / "db").string(), SQLITE_OPEN_READWRITE, step_and_reason);
       },
       "open: unable to open database file"},
      {[&] { db.execute("NOT SQL", "schema creation"); }, "schema creation: near \"NOT\": syntax error"},
      {[&] { db.prepare("SELECT * FROM missing", 0, "query"); }, "query: no such table: missing"},
      {[&] { SqliteStatementUse(insert, "write").bind_optional(std::nullopt).run(); },
       "write: NOT NULL constraint failed: t.x"},
      {[&] { SqliteStatementUse(insert, "write").bind("a").bind("b"); }, "write: column index out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_of<std::runtime_error>(c.action), c.message);
}

TEST(SqliteStatementUse, BindsInOrderAndReadsValuesBack) {
  SqliteDatabase db = memory_database();
  SqliteStatement insert = db.prepare("INSERT INTO t (x, n, o) VALUES (?, ?, ?)", 0, "prepare");
  const std::string with_nul("a\0b", 3);
  // A default view carries no pointer; it must still be stored as text, not NULL.
  SqliteStatementUse(insert, "write").bind(std::string_view()).bind(std::int64_t{-7}).bind_optional("kept").run();
  // The string has a NUL in the middle and must keep its full length of 3. The number 1 << 40 does
  // not fit in 32 bits, so a narrowed bind or read would change it.
  SqliteStatementUse(insert, "write").bind(with_nul).bind(std::int64_t{1} << 40).bind_optional(std::nullopt).run();

  SqliteStatement select = db.prepare("SELECT x, n, o FROM t ORDER BY rowid", 0, "prepare");
  SqliteStatementUse rows(select, "query");
  ASSERT_TRUE(rows.step());
  EXPECT_FALSE(rows.is_null(0));
  EXPECT_EQ(rows.text(0), "");
  EXPECT_EQ(rows.integer(1), -7);
  EXPECT_EQ(rows.text(2), "kept");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.text(0), with_nul);
  EXPECT_EQ(rows.integer(1), std::int64_t{1} << 40);
  EXPECT_TRUE(rows.is_null(2));
  // A NULL column reads as empty text, just like the stored empty string in the first row, so
  // is_null is needed to tell them apart.
  EXPECT_EQ(rows.text(2), "");
  EXPECT_FALSE(rows.step());
}

// A use left early, or by an exception, leaves neither a half-read cursor nor old bindings.
TEST(SqliteStatementUse, LeavesTheStatementResetAndUnboundOnEveryExit) {
  SqliteDatabase db = memory_database();
  db.execute("INSERT INTO t (x) VALUES ('a'), ('b'), ('c')", "fill");
  SqliteStatement select = db.prepare("SELECT x FROM t WHERE x >= ? ORDER BY x", SQLITE_PREPARE_PERSISTENT, "prepare");
  // Binds through the caller's function, then steps to the end. An exception from that function
  // leaves through the destructor of the use.
  const auto all_rows = [&select](const std::function<void(SqliteStatementUse&)>& bind) {
    SqliteStatementUse rows(select, "query");
    bind(rows);
    std::vector<std::string> found;
    while (rows.step()) found.push_back(rows.text(0));
    return found;
  };
  {
    // Stops after one of three rows. Without a reset, the next run would carry on from this
    // position instead of starting over.
    SqliteStatementUse rows(select, "query");
    rows.bind("a");
    ASSERT_TRUE(rows.step());
  }
  EXPECT_EQ(all_rows([](SqliteStatementUse& rows) { rows.bind("b"); }), (std::vector<std::string>{"b", "c"}));
  // Fails after binding "c" but before any step. Were the binding kept, the unbound run that
  // follows would find "c".
  EXPECT_THROW(all_rows([](SqliteStatementUse& rows) {
                 rows.bind("c");
                 throw std::runtime_error("caller failed");
               }),
               std::runtime_error);
  // Unbound, the parameter is NULL and no row compares greater or equal.
  EXPECT_TRUE(all_rows([](SqliteStatementUse&) {}).empty());
  EXPECT_EQ(all_rows([](SqliteStatementUse& rows) { rows.bind("a"); }), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace larkspan
