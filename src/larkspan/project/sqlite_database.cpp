/*
 * Wraps SQLite's C calls so that a failure while opening, preparing, binding or stepping leaves as
 * the exception built by the owner's factory, which passes from the connection to each statement
 * it prepares and on to each use of that statement. A use binds its parameters left to right, then
 * steps and reads columns, and its destructor makes the statement ready for the next use. Bound
 * text and bytes are passed by pointer, so the caller's buffers have to outlive the last step.
 */
#include "larkspan/project/sqlite_database.hpp"

#include <utility>

namespace larkspan {
namespace {

// sqlite3_open_v2 may fail before it has a connection to hold the reason.
std::string reason_of(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

// Reset repeats the error of a failed step, which step() has already reported, so its result is
// dropped. The bindings go too because they point into the caller's memory, which may be gone
// before the next use.
SqliteStatementUse::~SqliteStatementUse() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

SqliteStatementUse& SqliteStatementUse::bind(std::string_view text) {
  // A view may be empty without a pointer, which SQLite would bind as NULL.
  const char* data = text.empty() ? "" : text.data();
  // SQLite numbers parameters from 1, so raising index_ first puts the first bind at 1 and the
  // second at 2.
  check(sqlite3_bind_text64(statement_, ++index_, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

SqliteStatementUse& SqliteStatementUse::bind(std::int64_t number) {
  check(sqlite3_bind_int64(statement_, ++index_, number));
  return *this;
}

SqliteStatementUse& SqliteStatementUse::bind_optional(const std::optional<std::string>& text) {
  if (text) return bind(std::string_view(*text));
  check(sqlite3_bind_null(statement_, ++index_));
  return *this;
}

SqliteStatementUse& SqliteStatementUse::bind_blob(std::string_view bytes) {
  const char* data = bytes.empty() ? "" : bytes.data();
  check(sqlite3_bind_blob64(statement_, ++index_, data, bytes.size(), SQLITE_STATIC));
  return *this;
}

bool SqliteStatementUse::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result != SQLITE_DONE) fail();
  return false;
}

bool SqliteStatementUse::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string SqliteStatementUse::text(int column) const {
  // The text call comes before the byte count: it settles the value as UTF-8, and the count is
  // then the length of that form.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string SqliteStatementUse::blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t SqliteStatementUse::integer(int column) const { return sqlite3_column_int64(statement_, column); }

void SqliteStatementUse::check(int result) const {
  if (result != SQLITE_OK) fail();
}

void SqliteStatementUse::fail() const {
  std::rethrow_exception(errors_(step_, reason_of(sqlite3_db_handle(statement_))));
}

SqliteDatabase SqliteDatabase::open(const std::string& filename, int flags, SqliteErrorFactory errors,
                                    const char* vfs) {
  sqlite3* raw = nullptr;
  const int result = sqlite3_open_v2(filename.c_str(), &raw, flags, vfs);
  // Owned at once: a failed open still leaves a connection to close.
  SqliteDatabase database(raw, errors);
  if (result != SQLITE_OK) database.fail("open");
  return database;
}

void SqliteDatabase::execute(const char* sql, std::string_view step) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(step);
}

SqliteStatement SqliteDatabase::prepare(const char* sql, unsigned int flags, std::string_view step) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_.get(), sql, -1, flags, &statement, nullptr) != SQLITE_OK) fail(step);
  return SqliteStatement(statement, errors_);
}

void SqliteDatabase::fail(std::string_view step) const { std::rethrow_exception(errors_(step, reason_of(db_.get()))); }

}  // namespace larkspan
