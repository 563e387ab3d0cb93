#include "larkspan/project/mapping_journal.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "larkspan/base/file_io.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS mappings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_type TEXT NOT NULL,
  original_hash TEXT NOT NULL,
  original_value TEXT NOT NULL,
  replacement TEXT NOT NULL,
  case_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE (entity_type, original_hash, replacement, case_id)
);
CREATE TABLE IF NOT EXISTS mapping_traces (
  mapping_id INTEGER NOT NULL,
  trace_id TEXT NOT NULL,
  UNIQUE (mapping_id, trace_id)
);
CREATE TABLE IF NOT EXISTS case_traces (
  case_id TEXT NOT NULL,
  trace_id TEXT NOT NULL,
  UNIQUE (case_id, trace_id)
);
-- bind_mapping_trace finds its mapping by value; without this every date a run shifts would
-- scan the whole table.
CREATE INDEX IF NOT EXISTS mappings_by_value ON mappings (entity_type, original_value, replacement, case_id);
)sql";

constexpr const char* INSERT_MAPPING_SQL =
    "INSERT OR IGNORE INTO mappings (entity_type, original_hash, original_value, replacement, case_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr const char* INSERT_MAPPING_TRACE_SQL =
    "INSERT OR IGNORE INTO mapping_traces (mapping_id, trace_id) "
    "SELECT id, ?5 FROM mappings "
    "WHERE entity_type = ?1 AND original_value = ?2 AND replacement = ?3 AND case_id = ?4";

constexpr const char* INSERT_CASE_TRACE_SQL = "INSERT OR IGNORE INTO case_traces (case_id, trace_id) VALUES (?1, ?2)";

// The legacy case-wide binding applies only to a dated mapping without any direct binding.
constexpr const char* EXPORT_JOINS_SQL =
    " FROM mappings AS m"
    " LEFT JOIN mapping_traces AS direct ON direct.mapping_id = m.id"
    " LEFT JOIN case_traces AS legacy"
    "   ON direct.mapping_id IS NULL AND m.case_id <> '' AND legacy.case_id = m.case_id";

const std::string EXPORT_ROWS_SQL =
    std::string("SELECT m.entity_type, m.original_value, m.replacement, m.case_id,"
                " COALESCE(direct.trace_id, legacy.trace_id, '')") +
    EXPORT_JOINS_SQL + " ORDER BY m.id, direct.trace_id, legacy.trace_id";

const std::string EXPORT_COUNT_SQL = std::string("SELECT COUNT(*)") + EXPORT_JOINS_SQL;

// Messages name the step and SQLite's reason, which never quotes a bound value.
[[noreturn]] void throw_sqlite(sqlite3* db, std::string_view step) {
  std::string message = "mapping journal ";
  message += step;
  message += " failed: ";
  message += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  throw std::runtime_error(message);
}

void execute(sqlite3* db, const char* sql, std::string_view step) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(db, step);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    throw_sqlite(db, "prepare");
  }
  return statement;
}

// The bound text must outlive the next step; every caller steps before returning. An empty view
// may carry no pointer, which SQLite would bind as NULL (and INSERT OR IGNORE would then drop the
// row silently), so it is bound as "".
void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  const char* data = text.empty() ? "" : text.data();
  sqlite3_bind_text(statement, index, data, static_cast<int>(text.size()), SQLITE_STATIC);
}

// Reads by length, so a value holding U+0000 comes back whole.
std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// A read-only connection for the duration of one query, so an export never holds the write
// connection or a write lock.
class ReadOnlyQuery {
 public:
  ReadOnlyQuery(const fs::path& file, const std::string& sql) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("mapping journal open failed: " + reason);
    }
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
      const std::string reason = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("mapping journal query failed: " + reason);
    }
  }
  ReadOnlyQuery(const ReadOnlyQuery&) = delete;
  ReadOnlyQuery& operator=(const ReadOnlyQuery&) = delete;
  ~ReadOnlyQuery() {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }

  // False once the rows are exhausted.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw_sqlite(db_, "query");
  }
  sqlite3_stmt* statement() const { return statement_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

std::int64_t count_query(const fs::path& file, const std::string& sql) {
  if (!fs::exists(file)) return 0;
  ReadOnlyQuery query(fs::absolute(file), sql);
  return query.step() ? sqlite3_column_int64(query.statement(), 0) : 0;
}

}  // namespace

void MappingJournal::StatementDeleter::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

MappingJournal::MappingJournal(fs::path journal_path) : path_(std::move(journal_path)) {}

MappingJournal::~MappingJournal() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor cannot report; callers that need the final commit call close().
  }
}

void MappingJournal::connect() {
  if (db_ != nullptr) return;
  // Absolute, so that no relative name is ever read as an SQLite URI.
  const fs::path file = fs::absolute(path_);
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string reason = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("mapping journal open failed: " + reason);
  }
  try {
    execute(db, "PRAGMA journal_mode = DELETE", "open");
    execute(db, "PRAGMA synchronous = NORMAL", "open");
    execute(db, SCHEMA_SQL, "schema creation");
    restrict_private_file(file);
    insert_mapping_.reset(prepare(db, INSERT_MAPPING_SQL));
    insert_mapping_trace_.reset(prepare(db, INSERT_MAPPING_TRACE_SQL));
    insert_case_trace_.reset(prepare(db, INSERT_CASE_TRACE_SQL));
  } catch (...) {
    insert_mapping_.reset();
    insert_mapping_trace_.reset();
    insert_case_trace_.reset();
    sqlite3_close(db);
    throw;
  }
  db_ = db;
  pending_writes_ = 0;
}

void MappingJournal::run_write(sqlite3_stmt* statement) {
  if (sqlite3_get_autocommit(db_) != 0) execute(db_, "BEGIN", "begin");
  const int result = sqlite3_step(statement);
  if (result != SQLITE_DONE) {
    const std::string reason = sqlite3_errmsg(db_);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    throw std::runtime_error("mapping journal write failed: " + reason);
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (++pending_writes_ >= MAPPING_BATCH_SIZE) {
    execute(db_, "COMMIT", "commit");
    pending_writes_ = 0;
  }
}

void MappingJournal::record(EntityType entity_type, std::string_view original_hash, std::string_view original_value,
                            std::string_view replacement, std::string_view case_id) {
  connect();
  const std::string created_at = utc_now_iso();
  sqlite3_stmt* statement = insert_mapping_.get();
  bind_text(statement, 1, to_string(entity_type));
  bind_text(statement, 2, original_hash);
  bind_text(statement, 3, original_value);
  bind_text(statement, 4, replacement);
  bind_text(statement, 5, case_id);
  bind_text(statement, 6, created_at);
  run_write(statement);
}

void MappingJournal::bind_mapping_trace(EntityType entity_type, std::string_view original_value,
                                        std::string_view replacement, std::string_view case_id,
                                        std::string_view trace_id) {
  if (original_value.empty() || replacement.empty() || trace_id.empty()) return;
  connect();
  sqlite3_stmt* statement = insert_mapping_trace_.get();
  bind_text(statement, 1, to_string(entity_type));
  bind_text(statement, 2, original_value);
  bind_text(statement, 3, replacement);
  bind_text(statement, 4, case_id);
  bind_text(statement, 5, trace_id);
  run_write(statement);
}

void MappingJournal::bind_case_trace(std::string_view case_id, std::string_view trace_id) {
  if (case_id.empty() || trace_id.empty()) return;
  connect();
  sqlite3_stmt* statement = insert_case_trace_.get();
  bind_text(statement, 1, case_id);
  bind_text(statement, 2, trace_id);
  run_write(statement);
}

void MappingJournal::close() {
  if (db_ == nullptr) return;
  std::string failure;
  if (sqlite3_get_autocommit(db_) == 0 && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    failure = sqlite3_errmsg(db_);
  }
  insert_mapping_.reset();
  insert_mapping_trace_.reset();
  insert_case_trace_.reset();
  sqlite3_close(std::exchange(db_, nullptr));
  pending_writes_ = 0;
  if (!failure.empty()) throw std::runtime_error("mapping journal commit failed: " + failure);
}

std::int64_t MappingJournal::count() {
  close();
  return count_query(path_, "SELECT COUNT(*) FROM mappings");
}

std::int64_t MappingJournal::export_count() {
  close();
  return count_query(path_, EXPORT_COUNT_SQL);
}

void MappingJournal::iter_export_rows(const std::function<void(const MappingExportRow&)>& visit) {
  close();
  if (!fs::exists(path_)) return;
  ReadOnlyQuery query(fs::absolute(path_), EXPORT_ROWS_SQL);
  MappingExportRow row;
  while (query.step()) {
    sqlite3_stmt* statement = query.statement();
    row.entity_type = column_text(statement, 0);
    row.original_value = column_text(statement, 1);
    row.replacement = column_text(statement, 2);
    row.case_id = column_text(statement, 3);
    row.trace_id = column_text(statement, 4);
    visit(row);
  }
}

}  // namespace larkspan
