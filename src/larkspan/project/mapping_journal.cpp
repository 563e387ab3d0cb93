#include "larkspan/project/mapping_journal.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "larkspan/base/file_io.hpp"
#include "larkspan/project/sqlite_database.hpp"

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
std::exception_ptr journal_error(std::string_view step, std::string_view reason) {
  std::string message = "mapping journal ";
  message += step;
  message += " failed: ";
  message += reason;
  return std::make_exception_ptr(std::runtime_error(message));
}

// A read-only connection for the duration of one query, so an export never holds the write
// connection or a write lock.
class ReadOnlyQuery {
 public:
  ReadOnlyQuery(const fs::path& file, const std::string& sql)
      : db_(SqliteDatabase::open(file.string(), SQLITE_OPEN_READONLY, journal_error)),
        statement_(db_.prepare(sql.c_str(), 0, "query")),
        use_(statement_, "query") {}

  SqliteStatementUse& rows() { return use_; }

 private:
  SqliteDatabase db_;
  SqliteStatement statement_;
  SqliteStatementUse use_;
};

std::int64_t count_query(const fs::path& file, const std::string& sql) {
  if (!fs::exists(file)) return 0;
  ReadOnlyQuery query(fs::absolute(file), sql);
  return query.rows().step() ? query.rows().integer(0) : 0;
}

}  // namespace

struct MappingJournal::Connection {
  SqliteDatabase db;
  SqliteStatement insert_mapping;
  SqliteStatement insert_mapping_trace;
  SqliteStatement insert_case_trace;
};

MappingJournal::MappingJournal(fs::path journal_path) : path_(std::move(journal_path)) {}

MappingJournal::~MappingJournal() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor cannot report; callers that need the final commit call close().
  }
}

MappingJournal::Connection& MappingJournal::connect() {
  if (connection_) return *connection_;
  // Absolute, so that no relative name is ever read as an SQLite URI.
  const fs::path file = fs::absolute(path_);
  fs::create_directories(file.parent_path());
  auto connection = std::make_unique<Connection>();
  connection->db = SqliteDatabase::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, journal_error);
  connection->db.execute("PRAGMA journal_mode = DELETE", "open");
  connection->db.execute("PRAGMA synchronous = NORMAL", "open");
  connection->db.execute(SCHEMA_SQL, "schema creation");
  restrict_private_file(file);
  connection->insert_mapping = connection->db.prepare(INSERT_MAPPING_SQL, SQLITE_PREPARE_PERSISTENT, "prepare");
  connection->insert_mapping_trace =
      connection->db.prepare(INSERT_MAPPING_TRACE_SQL, SQLITE_PREPARE_PERSISTENT, "prepare");
  connection->insert_case_trace = connection->db.prepare(INSERT_CASE_TRACE_SQL, SQLITE_PREPARE_PERSISTENT, "prepare");
  connection_ = std::move(connection);
  pending_writes_ = 0;
  return *connection_;
}

void MappingJournal::run_write(SqliteStatement& statement, std::initializer_list<std::string_view> values) {
  SqliteDatabase& db = connection_->db;
  if (!db.in_transaction()) db.execute("BEGIN", "begin");
  {
    SqliteStatementUse write(statement, "write");
    for (std::string_view value : values) write.bind(value);
    write.run();
  }
  if (++pending_writes_ >= MAPPING_BATCH_SIZE) {
    db.execute("COMMIT", "commit");
    pending_writes_ = 0;
  }
}

void MappingJournal::record(EntityType entity_type, std::string_view original_hash, std::string_view original_value,
                            std::string_view replacement, std::string_view case_id) {
  Connection& connection = connect();
  const std::string created_at = utc_now_iso();
  run_write(connection.insert_mapping,
            {to_string(entity_type), original_hash, original_value, replacement, case_id, created_at});
}

void MappingJournal::bind_mapping_trace(EntityType entity_type, std::string_view original_value,
                                        std::string_view replacement, std::string_view case_id,
                                        std::string_view trace_id) {
  if (original_value.empty() || replacement.empty() || trace_id.empty()) return;
  Connection& connection = connect();
  run_write(connection.insert_mapping_trace, {to_string(entity_type), original_value, replacement, case_id, trace_id});
}

void MappingJournal::bind_case_trace(std::string_view case_id, std::string_view trace_id) {
  if (case_id.empty() || trace_id.empty()) return;
  Connection& connection = connect();
  run_write(connection.insert_case_trace, {case_id, trace_id});
}

void MappingJournal::close() {
  if (!connection_) return;
  // Statements and connection go whether or not the final commit succeeds.
  const std::unique_ptr<Connection> closing = std::move(connection_);
  pending_writes_ = 0;
  if (closing->db.in_transaction()) closing->db.execute("COMMIT", "commit");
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
  SqliteStatementUse& rows = query.rows();
  MappingExportRow row;
  while (rows.step()) {
    row.entity_type = rows.text(0);
    row.original_value = rows.text(1);
    row.replacement = rows.text(2);
    row.case_id = rows.text(3);
    row.trace_id = rows.text(4);
    visit(row);
  }
}

}  // namespace larkspan
