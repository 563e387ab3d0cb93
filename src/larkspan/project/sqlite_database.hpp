// Ownership of SQLite connections and prepared statements for the project's databases (the
// vault's in-memory one and the mapping journal's file), with every failure of SQLite turned
// into its owner's exception. SQLite's reason never quotes a bound value, so a message built
// from it is safe to show.
//
// Connections close with sqlite3_close_v2: a statement that outlives its connection keeps it
// alive until finalised, so no order of destruction leaks either.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan {

// Builds the exception for a failed `step` ("open", "prepare", "write", ...) from SQLite's
// reason: each owner writes its messages once, here.
using SqliteErrorFactory = std::exception_ptr (*)(std::string_view step, std::string_view reason);

// A prepared statement; empty until SqliteDatabase::prepare fills it.
class SqliteStatement {
 public:
  SqliteStatement() = default;

  explicit operator bool() const noexcept { return statement_ != nullptr; }

 private:
  friend class SqliteDatabase;
  friend class SqliteStatementUse;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
  };

  SqliteStatement(sqlite3_stmt* statement, SqliteErrorFactory errors) : statement_(statement), errors_(errors) {}

  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
  SqliteErrorFactory errors_ = nullptr;
};

// One execution of a prepared statement: values bound in parameter order, rows stepped and read.
// On every way out, the statement is reset and its bindings cleared, ready for the next use.
// Failures of binding or stepping are reported as `step`. The statement must outlive the use.
class SqliteStatementUse {
 public:
  SqliteStatementUse(SqliteStatement& statement, std::string_view step) noexcept
      : statement_(statement.statement_.get()), errors_(statement.errors_), step_(step) {}
  SqliteStatementUse(const SqliteStatementUse&) = delete;
  SqliteStatementUse& operator=(const SqliteStatementUse&) = delete;
  ~SqliteStatementUse();

  // The text is not copied: it must stay alive until the last step. Empty text binds as "",
  // never as NULL, whatever pointer the view carries.
  SqliteStatementUse& bind(std::string_view text);
  SqliteStatementUse& bind(std::int64_t number);
  // NULL for nullopt.
  SqliteStatementUse& bind_optional(const std::optional<std::string>& text);
  // Bytes as a BLOB; not copied either.
  SqliteStatementUse& bind_blob(std::string_view bytes);

  // True while a row is available.
  bool step();
  // Steps once, for statements that return no rows.
  void run() { step(); }

  bool is_null(int column) const;
  // Read by length, so a value holding U+0000 comes back whole; NULL reads as "".
  std::string text(int column) const;
  // A BLOB's bytes; NULL reads as empty.
  std::string blob(int column) const;
  std::int64_t integer(int column) const;

 private:
  void check(int result) const;
  [[noreturn]] void fail() const;

  sqlite3_stmt* statement_;
  SqliteErrorFactory errors_;
  std::string_view step_;
  int index_ = 0;
};

// An open connection, or none (default-constructed or moved from). Used by one thread at a time.
class SqliteDatabase {
 public:
  // Opens `filename` with sqlite3_open_v2 `flags` through `vfs` (the default one when null). A
  // file name should be absolute, so that it is never read as a URI. Fails as step "open".
  static SqliteDatabase open(const std::string& filename, int flags, SqliteErrorFactory errors,
                             const char* vfs = nullptr);

  SqliteDatabase() = default;
  SqliteDatabase(SqliteDatabase&&) noexcept = default;
  SqliteDatabase& operator=(SqliteDatabase&&) noexcept = default;

  explicit operator bool() const noexcept { return db_ != nullptr; }
  // For the calls this class does not wrap; owned by this object.
  sqlite3* handle() const noexcept { return db_.get(); }
  // True between BEGIN and the end of that transaction.
  bool in_transaction() const noexcept { return sqlite3_get_autocommit(db_.get()) == 0; }

  // Runs one or more statements that take no values.
  void execute(const char* sql, std::string_view step);
  // `flags` as for sqlite3_prepare_v3 (SQLITE_PREPARE_PERSISTENT for statements kept for reuse).
  SqliteStatement prepare(const char* sql, unsigned int flags, std::string_view step);
  // Throws the owner's exception for `step` with the connection's last reason.
  [[noreturn]] void fail(std::string_view step) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };

  SqliteDatabase(sqlite3* db, SqliteErrorFactory errors) : db_(db), errors_(errors) {}

  std::unique_ptr<sqlite3, Closer> db_;
  SqliteErrorFactory errors_ = nullptr;
};

}  // namespace larkspan
