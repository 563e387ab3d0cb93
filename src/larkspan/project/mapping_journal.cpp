#include "larkspan/project/mapping_journal.hpp"

#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "larkspan/base/crypto.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/project/payload_codec.hpp"
#include "larkspan/project/private_temp_vfs.hpp"
#include "larkspan/project/sqlite_database.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

// `value_lookup` is the keyed hash of the exact original, `original_sealed` the original sealed
// under the journal's key: nonce, ciphertext, tag.
constexpr const char* MAPPINGS_COLUMNS_SQL = R"sql(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_type TEXT NOT NULL,
  original_hash TEXT NOT NULL,
  value_lookup TEXT NOT NULL,
  original_sealed BLOB NOT NULL,
  replacement TEXT NOT NULL,
  case_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL)sql";

// Journals of earlier versions hold `mappings` with its uniqueness as a constraint of the table,
// whose index cannot be dropped: they are written as before, each row looked up as it comes.
const std::string CONSTRAINED_MAPPINGS_COLUMNS_SQL =
    std::string(MAPPINGS_COLUMNS_SQL) + ",\n  UNIQUE (entity_type, original_hash, replacement, case_id)\n";

// New journals keep no index on `mappings`: rows keyed by random-looking hashes make every insert
// into such an index touch a page of its own, which stops fitting in any cache after a few
// hundred thousand values. A run only appends; at close, one sort finds the rows recorded again
// and removes them, and the trace bindings made meanwhile are bound to their mappings.
const std::string SCHEMA_SQL = std::string("CREATE TABLE IF NOT EXISTS mappings (") + MAPPINGS_COLUMNS_SQL + R"sql(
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
-- Trace bindings waiting for the close. `recorded_through` is the last mapping id at the time:
-- a binding applies only to a mapping recorded before it.
CREATE TABLE IF NOT EXISTS pending_traces (
  entity_type TEXT NOT NULL,
  value_lookup TEXT NOT NULL,
  replacement TEXT NOT NULL,
  case_id TEXT NOT NULL,
  trace_id TEXT NOT NULL,
  recorded_through INTEGER NOT NULL
);
)sql";

// Journals of earlier versions: bind_mapping_trace finds its mapping by value at once.
constexpr const char* VALUE_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS mappings_by_value ON mappings (entity_type, value_lookup, replacement, case_id)";
constexpr const char* HAS_CONSTRAINT_INDEX_SQL =
    "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'sqlite_autoindex_mappings_1'";

// The database header's user version, set in the transaction of a session's first write and
// cleared in the one that settles it: a journal left by a crash is settled when next opened.
constexpr const char* READ_UNSETTLED_SQL = "PRAGMA user_version";
constexpr const char* MARK_UNSETTLED_SQL = "PRAGMA user_version = 1";

// Each (type, hash, replacement, case) recorded more than once, by one sort: its first id and all
// its ids. The first recording stays.
constexpr const char* REPEATED_MAPPINGS_SQL =
    "SELECT MIN(id), group_concat(id) FROM mappings"
    " GROUP BY original_hash, entity_type, replacement, case_id HAVING COUNT(*) > 1";
constexpr const char* DELETE_MAPPING_SQL = "DELETE FROM mappings WHERE id = ?1";

// The bindings made meanwhile go to the mappings that existed when they were made, in the order
// of the mapping_traces index.
constexpr const char* BIND_PENDING_SQL = R"sql(
CREATE INDEX pending_traces_by_value ON pending_traces (entity_type, value_lookup, replacement, case_id);
INSERT OR IGNORE INTO mapping_traces (mapping_id, trace_id)
  SELECT m.id, p.trace_id FROM mappings AS m CROSS JOIN pending_traces AS p
    ON p.entity_type = m.entity_type AND p.value_lookup = m.value_lookup AND p.replacement = m.replacement
       AND p.case_id = m.case_id
  WHERE m.id <= p.recorded_through
  ORDER BY m.id, p.trace_id;
DROP INDEX pending_traces_by_value;
DELETE FROM pending_traces;
PRAGMA user_version = 0;
)sql";

constexpr const char* INSERT_PENDING_TRACE_SQL =
    "INSERT INTO pending_traces (entity_type, value_lookup, replacement, case_id, trace_id, recorded_through)"
    " VALUES (?1, ?2, ?3, ?4, ?5, (SELECT COALESCE(MAX(id), 0) FROM mappings))";

// A repeated mapping is dropped by the UNIQUE rule, so the first row keeps its id and created_at.
// That rule cannot use original_sealed, because a random nonce makes each sealing of the same text
// different.
constexpr const char* INSERT_MAPPING_SQL =
    "INSERT OR IGNORE INTO mappings"
    " (entity_type, original_hash, value_lookup, original_sealed, replacement, case_id, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The SELECT supplies the mapping id, so a value that was never recorded inserts no row and raises
// no error. The case is part of the match, which keeps the same shifted date in two cases apart.
constexpr const char* INSERT_MAPPING_TRACE_SQL =
    "INSERT OR IGNORE INTO mapping_traces (mapping_id, trace_id) "
    "SELECT id, ?5 FROM mappings "
    "WHERE entity_type = ?1 AND value_lookup = ?2 AND replacement = ?3 AND case_id = ?4";

// Journals of earlier versions kept the original in this column, in plain form.
constexpr const char* HAS_PLAIN_COLUMN_SQL = "SELECT 1 FROM pragma_table_info('mappings') WHERE name = 'original_value'";
// seal_plain_journal reads these columns by position, 0 to 6, so their order must not change
// without it.
constexpr const char* READ_PLAIN_SQL =
    "SELECT id, entity_type, original_hash, original_value, replacement, case_id, created_at FROM mappings";
// The id is inserted explicitly: mapping_traces refers to it and the export is ordered by it, so
// renumbering would attach traces to the wrong mappings.
constexpr const char* INSERT_SEALED_COPY_SQL =
    "INSERT INTO mappings_sealed"
    " (id, entity_type, original_hash, value_lookup, original_sealed, replacement, case_id, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::size_t NONCE_SIZE = 12;
// Different labels turn one project key into two unrelated keys. Changing a label makes existing
// journals unreadable or their mappings impossible to find.
constexpr std::string_view SEALING_KEY_LABEL = "LarkSpan mapping journal sealing key 1";
constexpr std::string_view LOOKUP_KEY_LABEL = "LarkSpan mapping journal lookup key 1";

// Computes HMAC-SHA-256 of the label under the project key; its 32-byte digest fills the derived
// key exactly. The intermediate digest is wiped because it is a second copy of that key.
SecretBytes<32> derive_key(std::span<const unsigned char, 32> project_key, std::string_view label) {
  Sha256Digest digest = hmac_sha256(project_key, label);
  SecretBytes<32> key;
  std::copy(digest.begin(), digest.end(), key.begin());
  wipe_bytes(digest.data(), digest.size());
  return key;
}

// Deterministic, so equal inputs can be matched by an SQL comparison, which the sealed column does
// not allow. The zero byte separates the parts: type "AB" with original "C" gives another message
// than type "A" with "BC".
std::string value_lookup(const SecretBytes<32>& lookup_key, std::string_view entity_type, std::string_view original) {
  std::string message(entity_type);
  message.push_back('\0');
  message.append(original);
  return to_hex(hmac_sha256(lookup_key, message));
}

// The sealed value is bound to its row's type and lookup, so no value can be moved to another
// row unnoticed.
std::string sealing_context(std::string_view entity_type, std::string_view lookup) {
  // Sealing and opening must build exactly these bytes; any change to the prefix, the order or the
  // separators makes stored values fail authentication.
  std::string aad = "mapping-journal/2";
  aad.push_back('\0');
  aad.append(entity_type);
  aad.push_back('\0');
  aad.append(lookup);
  return aad;
}

// Counted up in every forked child: a pool drawn before the fork is never used after it. Asking
// for the process id instead is a system call per sealed value.
std::atomic<unsigned> forks_seen{0};
void count_fork() { forks_seen.fetch_add(1, std::memory_order_relaxed); }
const bool forks_counted = ::pthread_atfork(nullptr, nullptr, count_fork) == 0;

// Random nonces drawn from the system's generator a thousand at a time: one call per row cost
// more than the sealing. A forked child draws its own, never the parent's.
class NonceSource {
 public:
  std::span<const unsigned char> next() {
    const unsigned forks = forks_seen.load(std::memory_order_relaxed);
    if (used_ == pool_.size() || forks != forks_ || (!forks_counted && owner_ != ::getpid())) {
      pool_ = secure_random_bytes(NONCE_SIZE * 1024);
      owner_ = ::getpid();
      forks_ = forks;
      used_ = 0;
    }
    const std::span<const unsigned char> nonce(pool_.data() + used_, NONCE_SIZE);
    used_ += NONCE_SIZE;
    return nonce;
  }

 private:
  std::vector<unsigned char> pool_;
  std::size_t used_ = 0;
  pid_t owner_ = 0;
  unsigned forks_ = 0;
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Largest piece handed to OpenSSL at once (its lengths are int).
constexpr std::size_t CIPHER_PIECE = std::size_t{1} << 30;

}  // namespace

// AES-256-GCM under the sealing key, whose schedule is computed once: a run seals and the export
// opens millions of values, and setting up the key each time cost more than the sealing.
struct MappingJournal::Sealer {
  Cipher seal{EVP_CIPHER_CTX_new()};
  Cipher open{EVP_CIPHER_CTX_new()};

  explicit Sealer(const SecretBytes<32>& key) {
    const auto nonce_size = static_cast<int>(NONCE_SIZE);
    const bool ok =
        seal && open && EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_EncryptInit_ex(seal.get(), nullptr, nullptr, key.data(), nullptr) == 1 &&
        EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(open.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_DecryptInit_ex(open.get(), nullptr, nullptr, key.data(), nullptr) == 1;
    if (!ok) throw std::runtime_error("mapping journal sealing failed: the cipher cannot be set up");
  }

  // Nonce, ciphertext, tag.
  std::string seal_original(std::string_view entity_type, std::string_view lookup, std::string_view original) {
    thread_local NonceSource nonces;
    const std::span<const unsigned char> nonce = nonces.next();
    std::string sealed(nonce.begin(), nonce.end());
    sealed.append(original);
    auto* data = reinterpret_cast<unsigned char*>(sealed.data()) + NONCE_SIZE;
    const std::string aad = sealing_context(entity_type, lookup);
    int length = 0;
    bool ok = EVP_EncryptInit_ex(seal.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(seal.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1;
    for (std::size_t offset = 0; ok && offset < original.size(); offset += CIPHER_PIECE) {
      const int part = static_cast<int>(std::min(CIPHER_PIECE, original.size() - offset));
      ok = EVP_EncryptUpdate(seal.get(), data + offset, &length, data + offset, part) == 1;
    }
    std::array<unsigned char, GCM_TAG_SIZE> tag{};
    ok = ok && EVP_EncryptFinal_ex(seal.get(), nullptr, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, tag.data()) == 1;
    if (!ok) throw std::runtime_error("mapping journal sealing failed");
    sealed.append(tag.begin(), tag.end());
    return sealed;
  }

  std::string open_original(std::string_view entity_type, std::string_view lookup, const std::string& sealed) {
    if (sealed.size() < NONCE_SIZE + GCM_TAG_SIZE) {
      throw std::runtime_error("mapping journal export failed: a stored value is damaged");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string original(sealed, NONCE_SIZE, sealed.size() - NONCE_SIZE - GCM_TAG_SIZE);
    auto* data = reinterpret_cast<unsigned char*>(original.data());
    const std::string aad = sealing_context(entity_type, lookup);
    std::array<unsigned char, GCM_TAG_SIZE> tag{};
    std::memcpy(tag.data(), bytes + sealed.size() - GCM_TAG_SIZE, GCM_TAG_SIZE);
    int length = 0;
    bool ok = EVP_DecryptInit_ex(open.get(), nullptr, nullptr, nullptr, bytes) == 1 &&
              EVP_DecryptUpdate(open.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1;
    for (std::size_t offset = 0; ok && offset < original.size(); offset += CIPHER_PIECE) {
      const int part = static_cast<int>(std::min(CIPHER_PIECE, original.size() - offset));
      ok = EVP_DecryptUpdate(open.get(), data + offset, &length, data + offset, part) == 1;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(open.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(open.get(), nullptr, &length) == 1;
    if (!ok) {
      wipe_bytes(original.data(), original.size());
      throw std::runtime_error(
          "mapping journal export failed: a stored value does not authenticate (another project's key, or an "
          "altered file)");
    }
    return original;
  }
};

namespace {

constexpr const char* INSERT_CASE_TRACE_SQL = "INSERT OR IGNORE INTO case_traces (case_id, trace_id) VALUES (?1, ?2)";

// The legacy case-wide binding applies only to a dated mapping without any direct binding.
constexpr const char* EXPORT_JOINS_SQL =
    " FROM mappings AS m"
    " LEFT JOIN mapping_traces AS direct ON direct.mapping_id = m.id"
    " LEFT JOIN case_traces AS legacy"
    "   ON direct.mapping_id IS NULL AND m.case_id <> '' AND legacy.case_id = m.case_id";

// One row per mapping and trace: a mapping with two direct traces gives two rows, one without any
// trace gives a single row with an empty trace_id. A mapping with a case but no direct trace gives
// one row for each trace bound to that case.
const std::string EXPORT_ROWS_SQL =
    std::string("SELECT m.entity_type, m.value_lookup, m.original_sealed, m.replacement, m.case_id,"
                " COALESCE(direct.trace_id, legacy.trace_id, '')") +
    EXPORT_JOINS_SQL + " ORDER BY m.id, direct.trace_id, legacy.trace_id";

// Uses the same joins as the export, so the count matches the rows visited rather than the number
// of mappings.
const std::string EXPORT_COUNT_SQL = std::string("SELECT COUNT(*)") + EXPORT_JOINS_SQL;

// Messages name the step and SQLite's reason, which never quotes a bound value.
std::exception_ptr journal_error(std::string_view step, std::string_view reason) {
  // Step "write" gives "mapping journal write failed: " and then the reason. The exception is
  // returned, not thrown, because the function is handed to SqliteDatabase::open as its error
  // factory.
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
  ReadOnlyQuery(const fs::path& file, const std::string& sql, const char* vfs)
      : db_(SqliteDatabase::open(file.string(), SQLITE_OPEN_READONLY, journal_error, vfs)),
        statement_(db_.prepare(sql.c_str(), 0, "query")),
        use_(statement_, "query") {}

  SqliteStatementUse& rows() { return use_; }

 private:
  // The order of these members matters: each is built from the one before, and destruction in
  // reverse ends the use, then the statement, then the connection.
  SqliteDatabase db_;
  SqliteStatement statement_;
  SqliteStatementUse use_;
};

std::int64_t count_query(const fs::path& file, const std::string& sql, const char* vfs) {
  if (!fs::exists(file)) return 0;
  ReadOnlyQuery query(fs::absolute(file), sql, vfs);
  return query.rows().step() ? query.rows().integer(0) : 0;
}

// Rows handed from the export's reading thread to its writing one, at most two batches waiting.
constexpr std::size_t EXPORT_BATCH_ROWS = 1024;

class ExportChannel {
 public:
  // False once the writer has given up: the reader stops.
  bool put(std::vector<MappingExportRow> batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || waiting_.size() < 2; });
    if (cancelled_) return false;
    waiting_.push_back(std::move(batch));
    changed_.notify_all();
    return true;
  }
  // The reader is done, with its failure if it failed.
  void finish(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }
  // The next batch, or none once the reader is done and everything was taken.
  std::optional<std::vector<MappingExportRow>> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || !waiting_.empty(); });
    if (waiting_.empty()) return std::nullopt;
    std::vector<MappingExportRow> batch = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    return batch;
  }
  void cancel() {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<MappingExportRow>> waiting_;
  bool finished_ = false;
  bool cancelled_ = false;
  std::exception_ptr failure_;
};

bool has_row(SqliteDatabase& db, const char* sql) {
  SqliteStatement probe = db.prepare(sql, 0, "open");
  return SqliteStatementUse(probe, "open").step();
}

}  // namespace

struct MappingJournal::Connection {
  SqliteDatabase db;
  // A journal of an earlier version, whose table's constraint keeps it unique as it is written.
  bool constrained = false;
  // Rows were appended since the journal was last settled (new journals only).
  bool unsettled = false;
  SqliteStatement insert_mapping;
  SqliteStatement insert_mapping_trace;
  SqliteStatement insert_pending_trace;
  SqliteStatement insert_case_trace;
};

MappingJournal::MappingJournal(fs::path journal_path, std::span<const unsigned char, 32> project_key)
    : path_(std::move(journal_path)),
      sealer_(std::make_unique<Sealer>(derive_key(project_key, SEALING_KEY_LABEL))),
      lookup_key_(derive_key(project_key, LOOKUP_KEY_LABEL)) {}

// Writes waiting for the journal's thread, taken a batch at a time.
struct MappingJournal::Behind {
  // How far the caller may run ahead: a few MB of values.
  static constexpr std::size_t MAX_QUEUED = 16384;
  enum Kind { RECORD, BINDING, SETTLE };
  struct Write {
    Kind kind = RECORD;
    EntityType entity_type = EntityType::UNKNOWN_SENSITIVE;
    std::string original_hash;
    std::string original_value;
    std::string replacement;
    std::string case_id;
    std::string trace_id;
  };

  std::mutex lock;
  std::condition_variable work;  // the thread waits here for writes or the stop
  std::condition_variable room;  // callers wait here for room or for the queue to empty
  std::vector<Write> queue;
  bool writing = false;  // the thread holds a batch taken from the queue
  bool stopping = false;
  std::exception_ptr failure;
  std::thread thread;

  // Waits for room, then queues; throws an earlier failure instead.
  void put(Write write) {
    std::unique_lock<std::mutex> guard(lock);
    room.wait(guard, [&] { return failure || queue.size() < MAX_QUEUED; });
    if (failure) std::rethrow_exception(failure);
    queue.push_back(std::move(write));
    if (queue.size() == 1) work.notify_one();
  }
  void wait_empty() {
    std::unique_lock<std::mutex> guard(lock);
    room.wait(guard, [&] { return failure || (queue.empty() && !writing); });
    if (failure) std::rethrow_exception(failure);
  }
};

void MappingJournal::write_behind(bool enabled) {
  if (enabled == static_cast<bool>(behind_)) return;
  if (!enabled) {
    // Stops the thread whatever the queue's fate, then reports it.
    std::exception_ptr failure;
    try {
      flush();
    } catch (...) {
      failure = std::current_exception();
    }
    stop_writing_behind();
    if (failure) std::rethrow_exception(failure);
    return;
  }
  behind_ = std::make_unique<Behind>();
  Behind& behind = *behind_;
  behind.thread = std::thread([this, &behind] {
    std::vector<Behind::Write> batch;
    std::unique_lock<std::mutex> guard(behind.lock);
    for (;;) {
      behind.work.wait(guard, [&] { return behind.stopping || !behind.queue.empty(); });
      if (behind.queue.empty()) return;  // stopping, nothing left
      batch.swap(behind.queue);
      behind.writing = true;
      guard.unlock();
      behind.room.notify_all();
      std::exception_ptr failure;
      try {
        for (const Behind::Write& write : batch) {
          switch (write.kind) {
            case Behind::RECORD:
              record_now(write.entity_type, write.original_hash, write.original_value, write.replacement,
                         write.case_id);
              break;
            case Behind::BINDING:
              bind_mapping_trace_now(write.entity_type, write.original_value, write.replacement, write.case_id,
                                     write.trace_id);
              break;
            case Behind::SETTLE: close_now(); break;
          }
        }
      } catch (...) {
        failure = std::current_exception();
      }
      batch.clear();
      guard.lock();
      behind.writing = false;
      if (failure) {
        behind.failure = failure;
        // Nothing after a failed write is made: the journal would not hold what the run did.
        behind.queue.clear();
      }
      behind.room.notify_all();
    }
  });
}

void MappingJournal::flush() {
  if (behind_) behind_->wait_empty();
}

void MappingJournal::stop_writing_behind() noexcept {
  if (!behind_) return;
  {
    const std::lock_guard<std::mutex> guard(behind_->lock);
    behind_->stopping = true;
  }
  behind_->work.notify_all();
  behind_->thread.join();
  behind_.reset();
}

MappingJournal::~MappingJournal() {
  try {
    stop_writing_behind();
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
  connection->db = SqliteDatabase::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, journal_error,
                                        temp_vfs().name());
  connection->db.execute("PRAGMA journal_mode = DELETE", "open");
  connection->db.execute("PRAGMA synchronous = NORMAL", "open");
  connection->db.execute("PRAGMA cache_size = -65536", "open");
  seal_plain_journal(*connection);
  connection->db.execute(SCHEMA_SQL.c_str(), "schema creation");
  connection->constrained = has_row(connection->db, HAS_CONSTRAINT_INDEX_SQL);
  if (connection->constrained) connection->db.execute(VALUE_INDEX_SQL, "schema creation");
  if (!connection->constrained) {
    SqliteStatement version = connection->db.prepare(READ_UNSETTLED_SQL, 0, "open");
    SqliteStatementUse read(version, "open");
    connection->unsettled = read.step() && read.integer(0) != 0;
  }
  restrict_private_file(file);
  connection->insert_mapping = connection->db.prepare(INSERT_MAPPING_SQL, SQLITE_PREPARE_PERSISTENT, "prepare");
  connection->insert_mapping_trace =
      connection->db.prepare(INSERT_MAPPING_TRACE_SQL, SQLITE_PREPARE_PERSISTENT, "prepare");
  connection->insert_pending_trace =
      connection->db.prepare(INSERT_PENDING_TRACE_SQL, SQLITE_PREPARE_PERSISTENT, "prepare");
  connection->insert_case_trace = connection->db.prepare(INSERT_CASE_TRACE_SQL, SQLITE_PREPARE_PERSISTENT, "prepare");
  connection_ = std::move(connection);
  pending_writes_ = 0;
  return *connection_;
}

void MappingJournal::seal_plain_journal(Connection& connection) {
  SqliteDatabase& db = connection.db;
  if (!has_row(db, HAS_PLAIN_COLUMN_SQL)) return;
  db.execute("BEGIN IMMEDIATE", "sealing");
  try {
    db.execute((std::string("CREATE TABLE mappings_sealed (") + CONSTRAINED_MAPPINGS_COLUMNS_SQL + ")").c_str(),
               "sealing");
    SqliteStatement read = db.prepare(READ_PLAIN_SQL, 0, "sealing");
    SqliteStatement insert = db.prepare(INSERT_SEALED_COPY_SQL, 0, "sealing");
    SqliteStatementUse rows(read, "sealing");
    while (rows.step()) {
      SqliteStatementUse copy(insert, "sealing");
      copy.bind(rows.integer(0));
      write_mapping(copy, rows.text(1), rows.text(2), rows.text(3), rows.text(4), rows.text(5), rows.text(6));
    }
  } catch (...) {
    db.execute("ROLLBACK", "sealing");
    throw;
  }
  db.execute("DROP TABLE mappings; ALTER TABLE mappings_sealed RENAME TO mappings; COMMIT", "sealing");
  // The plain values stay in free pages until the file is rewritten.
  db.execute("VACUUM", "sealing");
}

void MappingJournal::write_mapping(SqliteStatementUse& write, std::string_view entity_type,
                                   std::string_view original_hash, std::string_view original_value,
                                   std::string_view replacement, std::string_view case_id,
                                   std::string_view created_at) const {
  const std::string lookup = value_lookup(lookup_key_, entity_type, original_value);
  const std::string sealed = sealer_->seal_original(entity_type, lookup, original_value);
  write.bind(entity_type)
      .bind(original_hash)
      .bind(lookup)
      .bind_blob(sealed)
      .bind(replacement)
      .bind(case_id)
      .bind(created_at)
      .run();
}

void MappingJournal::settle() {
  flush();
  if (!connection_ && fs::exists(path_)) connect();
  close();
}

// Requires an open connection, so callers run connect() first. The inner block ends the use of the
// statement before count_write may commit.
void MappingJournal::run_write(SqliteStatement& statement, std::initializer_list<std::string_view> values) {
  SqliteDatabase& db = begin_write(*connection_);
  {
    SqliteStatementUse write(statement, "write");
    for (std::string_view value : values) write.bind(value);
    write.run();
  }
  count_write(db);
}

SqliteDatabase& MappingJournal::begin_write(Connection& connection) {
  if (!connection.db.in_transaction()) connection.db.execute("BEGIN", "begin");
  if (!connection.constrained && !connection.unsettled) {
    // With the first rows, in their transaction.
    connection.db.execute(MARK_UNSETTLED_SQL, "write");
    connection.unsettled = true;
  }
  return connection.db;
}

// Counts calls, not new rows, so ignored duplicates count too. Write 65536 commits, and write
// 65537 finds no transaction and begins the next one.
void MappingJournal::count_write(SqliteDatabase& db) {
  if (++pending_writes_ >= MAPPING_BATCH_SIZE) {
    db.execute("COMMIT", "commit");
    pending_writes_ = 0;
  }
}

void MappingJournal::record(EntityType entity_type, std::string_view original_hash, std::string_view original_value,
                            std::string_view replacement, std::string_view case_id) {
  if (behind_) {
    behind_->put({Behind::RECORD,
                  entity_type,
                  std::string(original_hash),
                  std::string(original_value),
                  std::string(replacement),
                  std::string(case_id),
                  {}});
    return;
  }
  record_now(entity_type, original_hash, original_value, replacement, case_id);
}

void MappingJournal::record_now(EntityType entity_type, std::string_view original_hash, std::string_view original_value,
                                std::string_view replacement, std::string_view case_id) {
  Connection& connection = connect();
  const std::string created_at = utc_now_iso();
  SqliteDatabase& db = begin_write(connection);
  {
    SqliteStatementUse write(connection.insert_mapping, "write");
    write_mapping(write, to_string(entity_type), original_hash, original_value, replacement, case_id, created_at);
  }
  count_write(db);
}

void MappingJournal::bind_mapping_trace(EntityType entity_type, std::string_view original_value,
                                        std::string_view replacement, std::string_view case_id,
                                        std::string_view trace_id) {
  if (original_value.empty() || replacement.empty() || trace_id.empty()) return;
  if (behind_) {
    behind_->put({Behind::BINDING,
                  entity_type,
                  {},
                  std::string(original_value),
                  std::string(replacement),
                  std::string(case_id),
                  std::string(trace_id)});
    return;
  }
  bind_mapping_trace_now(entity_type, original_value, replacement, case_id, trace_id);
}

void MappingJournal::bind_mapping_trace_now(EntityType entity_type, std::string_view original_value,
                                            std::string_view replacement, std::string_view case_id,
                                            std::string_view trace_id) {
  Connection& connection = connect();
  const std::string_view type = to_string(entity_type);
  run_write(connection.constrained ? connection.insert_mapping_trace : connection.insert_pending_trace,
            {type, value_lookup(lookup_key_, type, original_value), replacement, case_id, trace_id});
}

void MappingJournal::bind_case_trace(std::string_view case_id, std::string_view trace_id) {
  if (case_id.empty() || trace_id.empty()) return;
  flush();
  Connection& connection = connect();
  run_write(connection.insert_case_trace, {case_id, trace_id});
}

void MappingJournal::close() {
  flush();
  close_now();
}

void MappingJournal::settle_behind() {
  if (behind_) behind_->put({Behind::SETTLE, EntityType::UNKNOWN_SENSITIVE, {}, {}, {}, {}, {}});
}

void MappingJournal::close_now() {
  if (!connection_) return;
  // Statements and connection go whether or not the final commit succeeds.
  const std::unique_ptr<Connection> closing = std::move(connection_);
  pending_writes_ = 0;
  if (closing->db.in_transaction()) closing->db.execute("COMMIT", "commit");
  if (closing->unsettled) settle_appended(closing->db);
}

void MappingJournal::settle_appended(SqliteDatabase& db) {
  db.execute("BEGIN IMMEDIATE", "settling");
  try {
    std::vector<std::int64_t> repeated;
    {
      SqliteStatement groups = db.prepare(REPEATED_MAPPINGS_SQL, 0, "settling");
      SqliteStatementUse rows(groups, "settling");
      while (rows.step()) {
        const std::int64_t first = rows.integer(0);
        const std::string ids = rows.text(1);
        for (std::size_t at = 0; at < ids.size();) {
          std::size_t end = ids.find(',', at);
          if (end == std::string::npos) end = ids.size();
          const std::int64_t id = std::stoll(ids.substr(at, end - at));
          if (id != first) repeated.push_back(id);
          at = end + 1;
        }
      }
    }
    SqliteStatement remove = db.prepare(DELETE_MAPPING_SQL, 0, "settling");
    for (const std::int64_t id : repeated) SqliteStatementUse(remove, "settling").bind(id).run();
    db.execute(BIND_PENDING_SQL, "settling");
  } catch (...) {
    db.execute("ROLLBACK", "settling");
    throw;
  }
  db.execute("COMMIT", "settling");
}

PrivateTempVfs& MappingJournal::temp_vfs() {
  if (!temp_vfs_) temp_vfs_ = std::make_unique<PrivateTempVfs>(fs::absolute(path_).parent_path());
  return *temp_vfs_;
}

std::int64_t MappingJournal::count() {
  settle();
  return count_query(path_, "SELECT COUNT(*) FROM mappings", temp_vfs().name());
}

std::int64_t MappingJournal::export_count() {
  settle();
  return count_query(path_, EXPORT_COUNT_SQL, temp_vfs().name());
}

void MappingJournal::iter_export_rows(const std::function<void(const MappingExportRow&)>& visit) {
  settle();
  if (!fs::exists(path_)) return;
  // The query and the opening of sealed values run on a thread of their own, a batch or two ahead
  // of `visit` (the workbook writer): the two halves of an export take about as long.
  const fs::path file = fs::absolute(path_);
  const char* vfs = temp_vfs().name();
  ExportChannel channel;
  std::thread reader([&] {
    try {
      ReadOnlyQuery query(file, EXPORT_ROWS_SQL, vfs);
      SqliteStatementUse& rows = query.rows();
      std::vector<MappingExportRow> batch;
      while (rows.step()) {
        MappingExportRow& row = batch.emplace_back();
        row.entity_type = rows.text(0);
        row.original_value = sealer_->open_original(row.entity_type, rows.text(1), rows.blob(2));
        row.replacement = rows.text(3);
        row.case_id = rows.text(4);
        row.trace_id = rows.text(5);
        if (batch.size() == EXPORT_BATCH_ROWS && !channel.put(std::exchange(batch, {}))) return;
      }
      if (!batch.empty() && !channel.put(std::move(batch))) return;
      channel.finish(nullptr);
    } catch (...) {
      channel.finish(std::current_exception());
    }
  });
  try {
    while (std::optional<std::vector<MappingExportRow>> batch = channel.take()) {
      for (const MappingExportRow& row : *batch) visit(row);
    }
  } catch (...) {
    channel.cancel();
    reader.join();
    throw;
  }
  reader.join();
  channel.rethrow_failure();
}

}  // namespace larkspan
