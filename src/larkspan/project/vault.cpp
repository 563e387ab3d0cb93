/*
 * Keeps a project's files, mappings, traces and audits in an SQLite working database and stores
 * them as a sealed image plus a sealed change log beside it. A recording call writes its row at
 * once and also appends it as JSON to a pending record. save_changes() seals that record onto the
 * log, or calls save() to write a new image when the log would outgrow the image. Loading goes the
 * other way: image first, then the log replayed over it. A random generation, kept in both, ties a
 * log to its image, and the size and count in the log's header say how much of it is committed.
 */
#include "larkspan/project/vault.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "larkspan/base/base64.hpp"
#include "larkspan/project/payload_codec.hpp"
#include "larkspan/project/sealed_scratch_vfs.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/secret_bytes.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = GCM_TAG_SIZE;
constexpr std::size_t SALT_SIZE = 16;
// Magic 8, version 1, salt 16 and nonce 12 bytes: 8 + 1 + 16 + 12 = 37. read_recovery() uses the
// same offsets, so the layout has to change in both places.
constexpr std::size_t RECOVERY_HEADER_SIZE = 37;
// Saves run after every file: speed matters more than a few more percent of size.
constexpr int COMPRESSION_LEVEL = 1;
constexpr unsigned char WRITTEN_VERSION = static_cast<unsigned char>(VAULT_FORMAT_VERSION);

// These costs are not stored in a recovery package. Changing one of them derives another key from
// the same passphrase, and packages already written would no longer open. The memory cost is in
// KiB: 65536 is 64 MiB.
constexpr std::uint32_t ARGON2_TIME_COST = 3;
constexpr std::uint32_t ARGON2_MEMORY_KIB = 65536;
constexpr std::uint32_t ARGON2_PARALLELISM = 2;

// A change record's text beyond this waits in sealed scratch space rather than in memory: a large
// file's changes run to hundreds of bytes a trace.
constexpr std::size_t PENDING_MEMORY_BYTES = std::size_t{1} << 20;
// The journal has to be in memory because the sealed VFS refuses journal files. The closing BEGIN
// opens the one transaction that all chunks are inserted and read in. A negative cache size counts
// KiB, so this cache is 1 MiB.
constexpr const char* SPILL_SCHEMA_SQL =
    "PRAGMA journal_mode = MEMORY; PRAGMA temp_store = MEMORY; PRAGMA locking_mode = EXCLUSIVE; "
    "PRAGMA cache_size = -1024; CREATE TABLE chunks (bytes BLOB NOT NULL); BEGIN";
constexpr const char* SPILL_INSERT_SQL = "INSERT INTO chunks (bytes) VALUES (?)";
// Rows are only ever added, so rowid order is the order in which the pieces were spilled.
constexpr const char* SPILL_SELECT_SQL = "SELECT bytes FROM chunks ORDER BY rowid";

// The working database's page cache: 32 MiB.
constexpr const char* SCRATCH_CACHE_PRAGMA = "PRAGMA cache_size = -32768";

// memdb caps a database at 1 GiB unless told otherwise; a vault may legitimately grow past it.
constexpr sqlite3_int64 DATABASE_SIZE_LIMIT = sqlite3_int64{1} << 42;

// This runs on the empty working database and again on each loaded image, so each statement has to
// accept a table or index that is already there. IF NOT EXISTS does not alter an existing table: a
// column added here would not appear in older vaults.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  source_file_id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  kind TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mappings (
  entity_type TEXT NOT NULL,
  original_hash TEXT NOT NULL,
  original_value TEXT NOT NULL,
  pseudonym TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (entity_type, original_hash)
);
CREATE TABLE IF NOT EXISTS traces (
  trace_id TEXT PRIMARY KEY,
  source_file_id TEXT NOT NULL,
  source_path TEXT NOT NULL,
  locator_type TEXT NOT NULL,
  locator_json TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  case_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS traces_file_idx ON traces(source_file_id);
CREATE TABLE IF NOT EXISTS audits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

constexpr const char* UPSERT_META_SQL = "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)";
constexpr const char* UPSERT_FILE_SQL =
    "INSERT OR REPLACE INTO files (source_file_id, source_path, source_hash, size_bytes, kind, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// IGNORE keeps the first pseudonym recorded for a type and hash; files and traces use REPLACE, so
// there the latest row wins.
constexpr const char* INSERT_MAPPING_SQL =
    "INSERT OR IGNORE INTO mappings (entity_type, original_hash, original_value, pseudonym, created_at) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* LOOKUP_MAPPING_SQL = "SELECT pseudonym FROM mappings WHERE entity_type = ? AND original_hash = ?";
constexpr const char* UPSERT_TRACE_SQL =
    "INSERT OR REPLACE INTO traces (trace_id, source_file_id, source_path, locator_type, locator_json, source_hash, "
    "case_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* RESOLVE_TRACE_SQL =
    "SELECT trace_id, source_file_id, source_path, locator_type, locator_json, source_hash, case_id "
    "FROM traces WHERE trace_id = ?";
constexpr const char* COUNT_TRACES_SQL = "SELECT count(*) FROM traces";
constexpr const char* INSERT_AUDIT_SQL = "INSERT INTO audits (event_type, payload_json, created_at) VALUES (?, ?, ?)";

// Writes the change log carries, by the name its records use.
struct LoggedStatement {
  // This name is written into log records on disk. Renaming an entry makes _replay_log() refuse
  // the logs that still carry the old name.
  std::string_view name;
  const char* sql;
};
constexpr LoggedStatement LOGGED_STATEMENTS[] = {
    {"meta", UPSERT_META_SQL},     {"file", UPSERT_FILE_SQL},   {"mapping", INSERT_MAPPING_SQL},
    {"trace", UPSERT_TRACE_SQL},   {"audit", INSERT_AUDIT_SQL},
};

const char* logged_sql(std::string_view name) {
  for (const LoggedStatement& statement : LOGGED_STATEMENTS) {
    if (statement.name == name) return statement.sql;
  }
  return nullptr;
}

// Compares pointers, not text: a caller has to pass the very constant listed in the table. An
// equal string built elsewhere would end in the logic_error.
std::string_view logged_name(const char* sql) {
  for (const LoggedStatement& statement : LOGGED_STATEMENTS) {
    if (statement.sql == sql) return statement.name;
  }
  throw std::logic_error("vault write statement without a log name");
}

// Change log: a header (magic, generation as 32 hex digits, then the committed size and record
// count with their HMAC), then records of a 4-byte big-endian ciphertext length, nonce,
// ciphertext, tag. Only the committed bytes count: a record is committed by rewriting the header
// after the record itself is on disk, so a stop between the two leaves bytes that are ignored,
// and any altered byte of what was committed fails authentication.
constexpr std::string_view LOG_MAGIC = "LRKVLOG1";
constexpr std::size_t LOG_GENERATION_SIZE = 32;
// The fields before the commit part take 8 + 32 = 40 bytes; the size, the count and the 32-byte
// HMAC then bring the header to 40 + 8 + 8 + 32 = 88.
constexpr std::size_t LOG_COMMIT_OFFSET = 8 + LOG_GENERATION_SIZE;
constexpr std::size_t LOG_HEADER_SIZE = LOG_COMMIT_OFFSET + 8 + 8 + 32;
constexpr std::size_t LOG_RECORD_OVERHEAD = 4 + 12 + GCM_TAG_SIZE;
constexpr std::uint64_t LOG_FOLD_FLOOR = 256 * 1024;
// The label derives a separate key for the header's HMAC, so the project key itself is not used
// for both AES-GCM and the commit mark. Another label would invalidate existing logs.
constexpr std::string_view LOG_COMMIT_KEY_LABEL = "LarkSpan vault change log commit key 1";
constexpr const char* READ_META_SQL = "SELECT value FROM meta WHERE key = ?";

// Fills from the last byte backwards: 258 in 4 bytes gives 0, 0, 1, 2. A value too large for
// `bytes` loses its high bytes without an error.
std::string big_endian(std::uint64_t value, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::uint64_t read_big_endian(const unsigned char* data, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | data[i];
  return value;
}

// pwrite may write less than asked or be interrupted, so the loop goes on from what was written.
// With `flush` false the bytes may still be in the system's cache on return; a later flushing call
// on the same file covers them too.
void write_at(int fd, std::string_view bytes, std::uint64_t offset, const fs::path& path, bool flush = true) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(offset + written));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw_errno("cannot write " + path.string());
    written += static_cast<std::size_t>(count);
  }
  if (flush && ::fdatasync(fd) != 0) throw_errno("cannot flush " + path.string());
}

std::exception_ptr vault_database_error(std::string_view, std::string_view reason) {
  return std::make_exception_ptr(VaultError("vault database error: " + std::string(reason)));
}

// Memory obtained from sqlite3_malloc, so that the database can adopt it.
struct SqliteFree {
  void operator()(unsigned char* data) const noexcept { sqlite3_free(data); }
};
using SqliteBuffer = std::unique_ptr<unsigned char, SqliteFree>;

struct DatabaseImage {
  SqliteBuffer data;
  sqlite3_int64 size = 0;
  sqlite3_int64 capacity = 0;
};

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// zlib_inflate asks the callback for a larger buffer as the output grows. The buffer comes from
// SQLite's allocator because sqlite3_deserialize takes it over and will resize and free it.
// Returns nullopt for data that does not inflate completely.
std::optional<DatabaseImage> inflate_image(std::span<const unsigned char> input) {
  DatabaseImage image;
  std::size_t produced = 0;
  const bool complete = zlib_inflate(input, produced, [&image](std::size_t wanted, std::size_t& capacity) {
    auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(image.data.get(), wanted));
    if (grown == nullptr) throw std::bad_alloc();
    // A successful realloc has already freed or moved the old block, so the old pointer is let go
    // without being freed again. This has to follow the null check: after a failed realloc the old
    // block is still valid and still owned here.
    static_cast<void>(image.data.release());
    image.data.reset(grown);
    capacity = wanted;
    return grown;
  });
  if (!complete) return std::nullopt;
  image.size = static_cast<sqlite3_int64>(produced);
  image.capacity = static_cast<sqlite3_int64>(sqlite3_msize(image.data.get()));
  return image;
}

std::optional<std::string> inflate_text(std::span<const unsigned char> input) {
  std::string text;
  std::size_t produced = 0;
  const bool complete = zlib_inflate(input, produced, [&text](std::size_t wanted, std::size_t& capacity) {
    text.resize(wanted);
    capacity = wanted;
    return bytes_of(text);
  });
  if (!complete) return std::nullopt;
  // The callback sizes the string to the capacity asked for, so it is cut back to the bytes really
  // produced.
  text.resize(produced);
  return text;
}

DatabaseImage copy_image(std::span<const unsigned char> bytes) {
  DatabaseImage image;
  // sqlite3_malloc64 returns null for a size of 0, which would look like a lack of memory, so at
  // least one byte is asked for.
  image.data.reset(static_cast<unsigned char*>(sqlite3_malloc64(std::max<std::size_t>(bytes.size(), 1))));
  if (!image.data) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(image.data.get(), bytes.data(), bytes.size());
  image.size = static_cast<sqlite3_int64>(bytes.size());
  image.capacity = image.size;
  return image;
}

// Makes `image` the main database; the database takes ownership of the memory.
void adopt_image(SqliteDatabase& database, DatabaseImage image) {
  sqlite3* db = database.handle();
  const int result = sqlite3_deserialize(db, "main", image.data.get(), image.size, image.capacity,
                                         SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  // sqlite3_deserialize frees the buffer itself when it fails.
  static_cast<void>(image.data.release());
  if (result != SQLITE_OK) database.fail("deserialize");
  sqlite3_int64 limit = DATABASE_SIZE_LIMIT;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
}

using RecoveryKey = SecretBytes<32>;

RecoveryKey derive_recovery_key(std::string_view passphrase, std::span<const unsigned char> salt) {
  RecoveryKey key{};
  const int result = argon2id_hash_raw(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_PARALLELISM, passphrase.data(),
                                       passphrase.size(), salt.data(), salt.size(), key.data(), key.size());
  if (result != ARGON2_OK) throw VaultError("recovery key derivation failed");
  return key;
}

// Binds the version byte to the seal: a package whose version was altered fails authentication
// instead of being read in the other format.
std::string recovery_aad(unsigned char version) {
  std::string aad(EncryptedTraceVault::RECOVERY_MAGIC);
  aad.push_back(static_cast<char>(version));
  return aad;
}

// Stored JSON columns: keys sorted, non-ASCII as itself, ", " between members and ": " after
// keys.
void append_stored_json(std::string& out, const nlohmann::json& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.append(", ");
      first = false;
      out.append(nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
      out.append(": ");
      append_stored_json(out, member);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.append(", ");
      first = false;
      append_stored_json(out, element);
    }
    out.push_back(']');
  } else {
    out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  }
}

std::string stored_json(const Json& value) {
  std::string out;
  append_stored_json(out, nlohmann::json(value));
  return out;
}

}  // namespace

// Sets up an empty working database and touches no vault file; load() fills it afterwards. The key
// is copied, so the caller may wipe its own buffer. The path is made absolute before its folder is
// taken, since a bare file name has no parent.
EncryptedTraceVault::EncryptedTraceVault(std::string project_id, std::span<const unsigned char> key,
                                         fs::path vault_path)
    : project_id_(std::move(project_id)), vault_path_(std::move(vault_path)) {
  if (key.size() != key_.size()) throw VaultError("project key must be 32 bytes");
  std::copy(key.begin(), key.end(), key_.begin());
  // The working database pages out to sealed scratch space beside the vault, so that a vault of
  // millions of traces does not live in memory; the name itself is never created.
  const fs::path scratch = fs::absolute(vault_path_).parent_path() / ".vault-scratch";
  db_ = SqliteDatabase::open(scratch.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vault_database_error,
                             sealed_scratch_vfs_name());
  _initialize_schema();
}

// The new key exists only inside the returned vault, and nothing is on disk until a save.
// save_changes() does nothing while no logged write has been made, so a vault that is still empty
// needs save() to get its file.
EncryptedTraceVault EncryptedTraceVault::create(std::string project_id, fs::path vault_path) {
  std::vector<unsigned char> key = secure_random_bytes(32);
  WipeOnExit wipe_key(key);
  return EncryptedTraceVault(std::move(project_id), key, std::move(vault_path));
}

EncryptedTraceVault EncryptedTraceVault::load(std::string project_id, std::span<const unsigned char> key,
                                              fs::path vault_path) {
  EncryptedTraceVault vault(std::move(project_id), key, std::move(vault_path));
  std::string bytes;
  try {
    bytes = read_file_bytes(vault.vault_path_);
  } catch (const std::system_error& error) {
    throw VaultError("unable to read vault: " + error.code().message());
  }
  // The size is taken before the bytes are moved away: it sets how large the log may grow. The
  // image has to be in place before the log is replayed, because the generation the log must match
  // is a row of that image.
  vault.image_size_ = bytes.size();
  vault._decrypt_vault(std::move(bytes));
  vault._replay_log();
  return vault;
}

// Changes not yet saved are lost. The cached statements belong to this connection, so they are
// finalised before it is closed; afterwards _database() throws for each call that needs it.
void EncryptedTraceVault::close() noexcept {
  _clear_pending();
  statements_.clear();
  db_ = SqliteDatabase();
}

SqliteDatabase& EncryptedTraceVault::_database() {
  if (!db_) throw VaultError("vault is closed");
  return db_;
}

// Prepares each SQL text on first use and keeps it for the life of the connection. The cache has
// to be emptied whenever the working database is closed or its content replaced.
SqliteStatement& EncryptedTraceVault::_statement(const char* sql) {
  SqliteDatabase& db = _database();
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  return statements_.emplace(sql, db.prepare(sql, SQLITE_PREPARE_PERSISTENT, "prepare")).first->second;
}

// The first write opens a transaction that stays open until save() or save_changes() commits it,
// so a run of thousands of rows does not pay for a commit each. Queries use the same connection
// and see the uncommitted rows.
void EncryptedTraceVault::_begin_write() {
  SqliteDatabase& db = _database();
  if (!db.in_transaction()) db.execute("BEGIN", "begin");
}

void EncryptedTraceVault::_initialize_schema() {
  SqliteDatabase& db = _database();
  // Sorts and temporary tables stay in memory: nothing of the vault may reach the disk in the
  // clear.
  db.execute("PRAGMA temp_store = MEMORY", "open");
  db.execute("PRAGMA journal_mode = MEMORY", "open");
  // The one connection to its scratch file: no lock to take between transactions, and a cache
  // that holds the hot part of the trace index.
  db.execute("PRAGMA locking_mode = EXCLUSIVE", "open");
  db.execute(SCRATCH_CACHE_PRAGMA, "open");
  db.execute("PRAGMA foreign_keys = ON", "open");
  _begin_write();
  db.execute(SCHEMA_SQL, "schema creation");
  _write(UPSERT_META_SQL, Json::array({"project_id", project_id_}), false);
  // Loading an older image runs this again, so its version row is raised to the current one. Both
  // rows stay out of the log because they are set anew at each load.
  _write(UPSERT_META_SQL, Json::array({"vault_format_version", std::to_string(VAULT_FORMAT_VERSION)}), false);
}

// Binds `values` in order by JSON type: string, integer or null; a boolean, a float or a nested
// value is refused. With `logged` set, the same values are then added to the pending record under
// the statement's name, so replaying them yields the same row, timestamp included. Replay and the
// vault's own meta rows pass false.
void EncryptedTraceVault::_write(const char* sql, const Json& values, bool logged) {
  _begin_write();
  {
    SqliteStatementUse use(_statement(sql), "write");
    for (const auto& value : values) {
      if (value.is_string()) {
        use.bind(std::string_view(value.get_ref<const std::string&>()));
      } else if (value.is_number_integer()) {
        use.bind(value.get<std::int64_t>());
      } else if (value.is_null()) {
        use.bind_optional(std::nullopt);
      } else {
        throw VaultError("vault change log authentication failed");
      }
    }
    use.run();
  }
  // After an overflow the next save writes the whole image, which holds this row already, so
  // collecting the record further would serve nothing.
  if (!logged || pending_overflow_) return;
  Json record = Json::array({std::string(logged_name(sql))});
  for (const auto& value : values) record.push_back(value);
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  WipeOnExit wipe_text(text);
  // The record grows as one JSON array whose closing bracket save_changes() adds. Two writes leave
  // [["mapping",...],["audit",...] here. pending_size_ counts all text since the last save,
  // spilled pieces included, while pending_ holds only the part still in memory, which is why the
  // choice of '[' looks at pending_size_.
  pending_.push_back(pending_size_ == 0 ? '[' : ',');
  pending_ += text;
  pending_size_ += 1 + text.size();
  // save_changes() writes the full image once the record would outgrow it (see there).
  const std::uint64_t record_limit = std::max<std::uint64_t>(image_size_, LOG_FOLD_FLOOR);
  // The sum is the smallest log that could hold this record: header, text, closing bracket and
  // record overhead. With an image below the floor the limit is 262144 bytes, so the record is
  // given up once its text passes 262144 - 88 - 1 - 32 = 262023 bytes.
  if (LOG_HEADER_SIZE + pending_size_ + 1 + LOG_RECORD_OVERHEAD > record_limit) {
    // Clearing also resets the overflow flag, so the flag has to be set after it.
    _clear_pending();
    pending_overflow_ = true;
    return;
  }
  // Below an image of about 1 MiB the limit above is met first, so only larger vaults come to
  // spill.
  if (pending_.size() >= PENDING_MEMORY_BYTES) _spill_pending();
}

// Moves the text collected so far into a new row of the scratch database, which is opened on the
// first spill. A piece may end at any write; the pieces make valid JSON only when joined in order,
// followed by what is still in pending_.
void EncryptedTraceVault::_spill_pending() {
  if (!pending_spill_) {
    const fs::path scratch = fs::absolute(vault_path_).parent_path() / ".vault-pending";
    pending_spill_ = SqliteDatabase::open(scratch.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                          vault_database_error, sealed_scratch_vfs_name());
    // One transaction, never committed: the pieces are read back inside it, and closing the
    // connection drops them with the scratch file.
    pending_spill_.execute(SPILL_SCHEMA_SQL, "open");
  }
  SqliteStatement insert = pending_spill_.prepare(SPILL_INSERT_SQL, 0, "write");
  SqliteStatementUse(insert, "write").bind_blob(pending_).run();
  // clear() only sets the length to 0 and leaves the characters in the buffer, so they are wiped
  // while the size is still known.
  wipe_bytes(pending_.data(), pending_.size());
  pending_.clear();
}

// Forgets the record in all its places: memory, scratch database, size and overflow flag.
// Replacing the connection closes it, and the uncommitted chunks go with it.
void EncryptedTraceVault::_clear_pending() noexcept {
  wipe_bytes(pending_.data(), pending_.size());
  pending_.clear();
  pending_size_ = 0;
  pending_spill_ = SqliteDatabase();
  pending_overflow_ = false;
}

// Authenticates the version and the project identifier along with the image, so a vault opened
// under another project's identifier fails even with the right key.
std::string EncryptedTraceVault::_aad(unsigned char version) const {
  std::string aad(VAULT_MAGIC);
  aad.push_back(static_cast<char>(version));
  aad.append(project_id_);
  return aad;
}

std::uint64_t EncryptedTraceVault::_write_image() {
  // The image is compressed and sealed a piece at a time on its way to the file: neither the
  // plain nor the sealed image is ever held whole.
  const std::vector<unsigned char> nonce = secure_random_bytes(NONCE_SIZE);
  AtomicFileWriter out(vault_path_, 0600);
  std::string header(VAULT_MAGIC);
  header.push_back(static_cast<char>(WRITTEN_VERSION));
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.write(header);
  std::uint64_t written = header.size();
  GcmSealer sealer(key_, nonce, _aad(WRITTEN_VERSION));
  ZlibDeflater deflater(COMPRESSION_LEVEL, [&](unsigned char* data, std::size_t size) {
    // Sealing works in place, so it has to run before the bytes are written out. Compression comes
    // before encryption because sealed bytes no longer compress.
    sealer.update(data, size);
    out.write(std::string_view(reinterpret_cast<const char*>(data), size));
    written += size;
  });
  read_sealed_database(_database().handle(), [&](std::span<const unsigned char> piece) { deflater.write(piece); });
  // Pushes the last compressed bytes through the sealer; the tag is valid only after them. The
  // total returned includes header and tag and becomes the new limit for the log.
  deflater.finish();
  const auto tag = sealer.finish();
  out.write(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
  out.commit();
  return written + tag.size();
}

// Takes the file's bytes, opens the seal and replaces the content of the working database with the
// image inside. The stored version picks the form: 1 holds the database as it is, 2 holds it
// compressed.
void EncryptedTraceVault::_decrypt_vault(std::string file_bytes) {
  DatabaseImage image;
  {
    // The bytes are decrypted in place: wiped on every way out, failures included.
    WipeOnExit wipe_file_bytes(file_bytes);
    if (file_bytes.size() <= VAULT_HEADER_SIZE || std::string_view(file_bytes).substr(0, 8) != VAULT_MAGIC) {
      throw VaultError("invalid vault header");
    }
    const auto version = static_cast<unsigned char>(file_bytes[8]);
    if (version != 1 && version != 2) {
      throw VaultError("unsupported vault format version: " + std::to_string(version));
    }
    if (file_bytes.size() < VAULT_HEADER_SIZE + TAG_SIZE) throw VaultError("vault authentication failed");
    unsigned char* data = bytes_of(file_bytes);
    // The size check above keeps this subtraction from wrapping below zero. The nonce starts at
    // byte 9, after the 8-byte magic and the version byte.
    const std::size_t body = file_bytes.size() - VAULT_HEADER_SIZE - TAG_SIZE;
    if (!aes_gcm_open(key_, std::span(data + 9, NONCE_SIZE), _aad(version), data + VAULT_HEADER_SIZE, body,
                      data + VAULT_HEADER_SIZE + body)) {
      throw VaultError("vault authentication failed");
    }
    const std::span<const unsigned char> plain(data + VAULT_HEADER_SIZE, body);
    if (version == 1) {
      image = copy_image(plain);
    } else {
      std::optional<DatabaseImage> inflated = inflate_image(plain);
      if (!inflated) throw VaultError("compressed vault payload is damaged");
      image = std::move(*inflated);
    }
  }
  file_bytes = std::string();

  SqliteDatabase& db = _database();
  // The constructor has left a transaction open with the schema of the empty database. It is
  // rolled back because the backup needs a destination with no transaction of its own.
  statements_.clear();
  if (db.in_transaction()) db.execute("ROLLBACK", "rollback");
  try {
    // The image is opened in memory and copied page by page into the working database.
    SqliteDatabase loaded = SqliteDatabase::open(":memory:", SQLITE_OPEN_READWRITE, vault_database_error);
    adopt_image(loaded, std::move(image));
    sqlite3_backup* backup = sqlite3_backup_init(db.handle(), "main", loaded.handle(), "main");
    if (backup == nullptr) db.fail("load");
    // A page count of -1 copies the whole database in one call. finish has to run even when the
    // step failed, as it releases the backup, so both results are kept and judged afterwards.
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) db.fail("load");
    // Reading the schema makes SQLite look at the copied pages, so content that is not a database
    // is noticed here and not at some later query.
    db.execute("SELECT count(*) FROM sqlite_schema", "open");
    _initialize_schema();
  } catch (const VaultError&) {
    throw VaultError("decrypted vault is not a valid database");
  }
}

fs::path EncryptedTraceVault::log_path() const { return fs::path(vault_path_.string() + ".log"); }

// Ties a record to its project, its log, its place and its length. Record 1 moved to place 0, or a
// record taken from a log of another generation, fails to open because replay builds this text
// from its own position.
std::string EncryptedTraceVault::_log_aad(std::uint64_t sequence, std::uint32_t length) const {
  std::string aad(LOG_MAGIC);
  aad.append(project_id_);
  aad.push_back('\0');
  aad.append(log_generation_);
  aad.append(big_endian(sequence, 8));
  aad.append(big_endian(length, 4));
  return aad;
}

// Writes the whole vault as a new image and starts an empty log. The members change only after the
// image has been written, so if that throws they still name the former image and its log, and the
// pending changes are still there.
void EncryptedTraceVault::save() {
  SqliteDatabase& db = _database();
  // A new generation for the log that will extend this image; the one before is remembered so
  // that its log, left behind if the process stops right after this write, is known as folded.
  const std::string generation = to_hex(secure_random_bytes(LOG_GENERATION_SIZE / 2));
  // The old generation has to be stored before the new one takes its place. If log_generation_
  // holds A and B is drawn, the image says current B, previous A, and _replay_log() skips a log
  // marked A.
  _write(UPSERT_META_SQL, Json::array({"previous_log_generation", log_generation_}), false);
  _write(UPSERT_META_SQL, Json::array({"log_generation", generation}), false);
  // Both rows have to be committed before the image is read, or it would lack the generation its
  // log will carry.
  if (db.in_transaction()) db.execute("COMMIT", "commit");
  image_size_ = _write_image();
  log_generation_ = generation;
  log_sequence_ = 0;
  log_size_ = 0;
  _clear_pending();
  std::error_code ignored;
  fs::remove(log_path(), ignored);
}

std::string EncryptedTraceVault::_log_header(std::uint64_t committed_size, std::uint64_t committed_count) const {
  std::string header(LOG_MAGIC);
  header.append(log_generation_);
  header.append(big_endian(committed_size, 8));
  header.append(big_endian(committed_count, 8));
  const Sha256Digest commit_key = hmac_sha256(key_, LOG_COMMIT_KEY_LABEL);
  // The HMAC covers the magic, generation, size and count together with the project identifier, so
  // none of them can be altered or taken from another project's log without a mismatch in
  // _replay_log().
  const Sha256Digest mac = hmac_sha256(commit_key, project_id_ + '\0' + header);
  header.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return header;
}

// Appends the pending record to the log, or falls back to save() when the record has overflowed,
// when no generation is known or when the log would grow too large. Without pending changes it
// only commits the open transaction.
void EncryptedTraceVault::save_changes() {
  SqliteDatabase& db = _database();
  if (db.in_transaction()) db.execute("COMMIT", "commit");
  if (pending_overflow_) {
    save();
    return;
  }
  if (pending_size_ == 0) return;
  const std::uint64_t plain_size = pending_size_ + 1;  // and the closing bracket
  // The first record follows the header at byte 88; later ones start where the last commit ended,
  // so bytes left by an uncommitted record are overwritten.
  const std::uint64_t start = log_size_ == 0 ? LOG_HEADER_SIZE : log_size_;
  // Folding costs the image's size, so the log may grow that large first (or to a floor, below
  // which rewriting the image is as cheap as appending): every save then costs, on average, a
  // constant share of the image, however large the vault grows.
  if (log_generation_.empty() ||
      start + plain_size + LOG_RECORD_OVERHEAD > std::max<std::uint64_t>(image_size_, LOG_FOLD_FLOOR)) {
    // With an image of 1,000,000 bytes, a log of 990,000 and 20,000 bytes of pending text, the sum
    // is 990,000 + 20,001 + 32 = 1,010,033, so a new image is written and the log starts over.
    save();
    return;
  }
  const auto length = static_cast<std::uint32_t>(plain_size);
  const std::vector<unsigned char> nonce = secure_random_bytes(NONCE_SIZE);
  std::string prefix = big_endian(length, 4);
  prefix.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::uint64_t record_size = prefix.size() + plain_size + TAG_SIZE;

  const fs::path path = log_path();
  // A log size of 0 means that no log of this generation has been accepted, so a file already
  // under that name is emptied rather than extended. O_NOFOLLOW makes the open fail if the name is
  // a symbolic link.
  const bool create = log_size_ == 0;
  try {
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_TRUNC : 0), 0600));
    if (file.get() < 0) throw_errno("cannot open " + path.string());
    // A new log first gets a valid header that commits nothing: size 88, count 0. A stop while the
    // first record is being written then leaves a log that replays as empty.
    if (create) write_at(file.get(), _log_header(LOG_HEADER_SIZE, 0), 0, path);
    // The record first, sealed a piece at a time as it is written (its pieces past the first
    // MiB wait in sealed scratch space), then the header that commits it: a stop in between
    // leaves it uncommitted, and the previous commit stands.
    write_at(file.get(), prefix, start, path, false);
    std::uint64_t offset = start + prefix.size();
    GcmSealer sealer(key_, nonce, _log_aad(log_sequence_, length));
    std::string piece;
    WipeOnExit wipe_piece(piece);
    const auto seal_and_write = [&](std::string_view plain) {
      // The text is copied because sealing overwrites its input and pending_ must keep its
      // content. The copy is reused from piece to piece and wiped at the end, also when a write
      // throws.
      piece.assign(plain);
      sealer.update(bytes_of(piece), piece.size());
      write_at(file.get(), piece, offset, path, false);
      offset += piece.size();
    };
    if (pending_spill_) {
      SqliteStatement chunks = pending_spill_.prepare(SPILL_SELECT_SQL, 0, "query");
      SqliteStatementUse query(chunks, "query");
      while (query.step()) {
        std::string chunk = query.blob(0);
        WipeOnExit wipe_chunk(chunk);
        seal_and_write(chunk);
      }
    }
    // The order has to be that of the writes: spilled chunks, then the text still in memory, then
    // the bracket that closes the array. Their lengths add up to the length already written in the
    // prefix.
    seal_and_write(pending_);
    seal_and_write("]");
    const auto tag = sealer.finish();
    // This call flushes, which also covers the pieces written before it without a flush. The
    // header may only follow then, as it declares the record complete.
    write_at(file.get(), std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()), offset, path);
    write_at(file.get(), _log_header(start + record_size, log_sequence_ + 1), 0, path);
    file.close();
    if (create) fsync_directory(path.parent_path());
  } catch (...) {
    // What is on disk is unknown; the next save writes a full image instead.
    log_generation_.clear();
    throw;
  }
  // The members move on only after the header is on disk. For a first record of 100 plain bytes
  // the size becomes 88 + 4 + 12 + 100 + 16 = 220 and the next sequence number is 1.
  log_size_ = start + record_size;
  ++log_sequence_;
  _clear_pending();
}

// Applies the committed records of the log to the database just loaded and leaves the sequence and
// size ready for the next append. No log file, or one shorter than a header, means that the image
// alone is the whole state.
void EncryptedTraceVault::_replay_log() {
  const auto meta = [this](const char* key) {
    SqliteStatementUse query(_statement(READ_META_SQL), "query");
    query.bind(std::string_view(key));
    return query.step() ? query.text(0) : std::string();
  };
  log_generation_ = meta("log_generation");
  log_sequence_ = 0;
  log_size_ = 0;
  // An image of an earlier version has no log; the first save_changes() writes a full image.
  if (log_generation_.empty()) return;
  std::string bytes;
  try {
    bytes = read_file_bytes(log_path());
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return;
    throw VaultError("unable to read vault: " + error.code().message());
  }
  WipeOnExit wipe_bytes(bytes);
  const auto refuse = [] { throw VaultError("vault change log authentication failed"); };
  // A log whose creation stopped before its first header was on disk never committed anything.
  if (bytes.size() < LOG_HEADER_SIZE) return;
  const std::string_view text(bytes);
  if (text.substr(0, LOG_MAGIC.size()) != LOG_MAGIC) refuse();
  if (text.substr(LOG_MAGIC.size(), LOG_GENERATION_SIZE) != log_generation_) {
    // The log of the image before this one, already folded into it.
    if (text.substr(LOG_MAGIC.size(), LOG_GENERATION_SIZE) == meta("previous_log_generation")) return;
    refuse();
  }
  unsigned char* data = bytes_of(bytes);
  const std::uint64_t committed_size = read_big_endian(data + LOG_COMMIT_OFFSET, 8);
  const std::uint64_t committed_count = read_big_endian(data + LOG_COMMIT_OFFSET + 8, 8);
  // The header is computed again from the two numbers just read and compared whole, so neither is
  // used as a limit before its HMAC has matched.
  if (text.substr(0, LOG_HEADER_SIZE) != _log_header(committed_size, committed_count)) refuse();
  if (committed_size < LOG_HEADER_SIZE || committed_size > bytes.size()) refuse();
  std::size_t offset = LOG_HEADER_SIZE;
  while (offset < committed_size) {
    const std::size_t left = committed_size - offset;
    // `left` is checked for the fixed part before the length is read, and again with the length
    // added before the body is opened, so a record cannot reach past the committed bytes.
    if (left < LOG_RECORD_OVERHEAD) refuse();
    const auto length = static_cast<std::uint32_t>(read_big_endian(data + offset, 4));
    if (left < LOG_RECORD_OVERHEAD + length) refuse();
    unsigned char* body = data + offset + 4 + NONCE_SIZE;
    if (!aes_gcm_open(key_, std::span(data + offset + 4, NONCE_SIZE), _log_aad(log_sequence_, length), body, length,
                      body + length)) {
      refuse();
    }
    // Parsing with exceptions off turns bad text into a discarded value, which is not an array and
    // is refused like the other damage.
    const Json writes = Json::parse(std::string_view(reinterpret_cast<const char*>(body), length), nullptr, false);
    if (!writes.is_array()) refuse();
    for (const auto& write : writes) {
      if (!write.is_array() || write.empty() || !write[0].is_string()) refuse();
      const char* sql = logged_sql(write[0].get_ref<const std::string&>());
      if (sql == nullptr) refuse();
      Json values = write;
      // Dropping the leading name leaves the values in the order of the statement's parameters.
      values.erase(values.begin());
      // Replayed rows are not logged again: they are in the log already, and the next save would
      // append them a second time, doubling the audits.
      _write(sql, values, false);
    }
    offset += LOG_RECORD_OVERHEAD + length;
    ++log_sequence_;
  }
  // The number of records opened has to match the count in the header as well as the byte size.
  // Bytes past the committed size are left out, and the next append starts over them.
  if (log_sequence_ != committed_count) refuse();
  log_size_ = committed_size;
}

void EncryptedTraceVault::record_file(std::string_view source_file_id, const fs::path& source_path,
                                      std::string_view source_hash, std::uint64_t size_bytes, FileKind kind) {
  // weakly_canonical resolves links and ".." as far as the path exists, so a source that has since
  // gone can still be recorded.
  const std::string resolved = fs::weakly_canonical(fs::absolute(source_path)).string();
  // SQLite integers are signed 64-bit; a larger size would turn negative in the cast below.
  if (size_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::invalid_argument("file size out of range");
  }
  _write(UPSERT_FILE_SQL, Json::array({std::string(source_file_id), resolved, std::string(source_hash),
                                       static_cast<std::int64_t>(size_bytes), std::string(to_string(kind)),
                                       utc_now_iso()}));
}

// A second call for the same type and hash leaves the stored row as it was. It is still logged,
// and replay ignores it in the same way.
void EncryptedTraceVault::record_mapping(EntityType entity_type, std::string_view original_hash,
                                         std::string_view original_value, std::string_view pseudonym) {
  _write(INSERT_MAPPING_SQL, Json::array({std::string(to_string(entity_type)), std::string(original_hash),
                                          std::string(original_value), std::string(pseudonym), utc_now_iso()}));
}

// Finds mappings recorded since the last save too, as it reads the working database. nullopt means
// that this type and hash have not been recorded.
std::optional<std::string> EncryptedTraceVault::lookup_mapping(EntityType entity_type, std::string_view original_hash) {
  SqliteStatementUse query(_statement(LOOKUP_MAPPING_SQL), "query");
  query.bind(to_string(entity_type)).bind(original_hash);
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

// A trace identifier recorded again replaces the earlier row, its time included. A missing case is
// stored as NULL, which resolve_trace() tells apart from an empty one.
void EncryptedTraceVault::record_trace(const SourceRef& reference) {
  const std::string locator_json = stored_json(reference.locator);
  _write(UPSERT_TRACE_SQL,
         Json::array({reference.trace_id, reference.source_file_id, reference.source_path, reference.locator_type,
                      locator_json, reference.source_hash,
                      reference.case_id ? Json(*reference.case_id) : Json(nullptr), utc_now_iso()}));
}

std::optional<SourceRef> EncryptedTraceVault::resolve_trace(std::string_view trace_id) {
  SqliteStatementUse query(_statement(RESOLVE_TRACE_SQL), "query");
  query.bind(trace_id);
  if (!query.step()) return std::nullopt;
  SourceRef reference;
  reference.trace_id = query.text(0);
  reference.source_file_id = query.text(1);
  reference.source_path = query.text(2);
  reference.locator_type = query.text(3);
  reference.locator = Json::parse(query.text(4));
  reference.source_hash = query.text(5);
  // text() reads NULL as "", so the column is tested first; otherwise a trace without a case would
  // come back with an empty case identifier.
  if (!query.is_null(6)) reference.case_id = query.text(6);
  return reference;
}

std::int64_t EncryptedTraceVault::trace_count() {
  SqliteStatementUse query(_statement(COUNT_TRACES_SQL), "query");
  // count(*) gives one row even for an empty table, so the result of step() needs no test.
  query.step();
  return query.integer(0);
}

// Each call adds a row, and events with the same content are kept side by side. The payload must
// be an object; the time is added here.
void EncryptedTraceVault::audit(std::string_view event_type, const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("audit payload must be a JSON object");
  const std::string payload_json = stored_json(payload);
  _write(INSERT_AUDIT_SQL, Json::array({std::string(event_type), payload_json, utc_now_iso()}));
}

// Packs the project key and the vault file into one package sealed under a key derived from the
// passphrase. The passphrase length is counted in code points, so 12 accented letters are enough
// whatever their size in bytes.
void EncryptedTraceVault::export_recovery(const fs::path& recovery_path, std::string_view passphrase,
                                          const Json& metadata) {
  if (code_point_count(passphrase) < MIN_RECOVERY_PASSPHRASE_CODE_POINTS) {
    throw VaultError("recovery passphrase must contain at least 12 characters");
  }
  if (!metadata.is_object() && !metadata.is_null()) throw std::invalid_argument("recovery metadata must be an object");
  // The package takes the vault file from disk but not its log, so a full image has to be written
  // first or the logged and pending changes would be missing.
  save();

  const std::vector<unsigned char> salt = secure_random_bytes(SALT_SIZE);
  const RecoveryKey recovery_key = derive_recovery_key(passphrase, salt);
  const std::vector<unsigned char> nonce = secure_random_bytes(NONCE_SIZE);

  std::string encoded_key = base64_encode(key_);
  WipeOnExit wipe_encoded_key(encoded_key);
  nlohmann::json document = nlohmann::json::object();
  document["metadata"] = metadata.is_null() ? nlohmann::json::object() : nlohmann::json(metadata);
  document["project_id"] = project_id_;
  document["project_key"] = encoded_key;
  document["vault"] = base64_encode(read_file_bytes(vault_path_));
  // The document holds its own copy of the encoded key, and dump() makes another in `text`; each
  // is wiped separately. This guard is declared after the document, so it runs while the string
  // still exists.
  std::string& key_in_document = document["project_key"].get_ref<std::string&>();
  WipeOnExit wipe_key_in_document(key_in_document);
  std::string text = document.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
  WipeOnExit wipe_text(text);

  std::string out(RECOVERY_MAGIC);
  out.push_back(static_cast<char>(WRITTEN_VERSION));
  out.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  zlib_deflate_append(out, bytes_of(text), text.size(), COMPRESSION_LEVEL);
  // The compressed text was appended straight after the 37 header bytes, so it is sealed in place
  // from there and the tag goes on the end.
  const auto tag = aes_gcm_seal(recovery_key, nonce, recovery_aad(WRITTEN_VERSION),
                                bytes_of(out) + RECOVERY_HEADER_SIZE, out.size() - RECOVERY_HEADER_SIZE);
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  atomic_write_bytes(recovery_path, out, 0600);
}

// Opens a package and returns its JSON document, which contains the project key and the vault in
// Base64. Nothing is written or loaded here. The caller has to guard the result as it would the
// key itself.
Json EncryptedTraceVault::read_recovery(const fs::path& recovery_path, std::string_view passphrase) {
  std::string bytes = read_file_bytes(recovery_path);
  WipeOnExit wipe_file_bytes(bytes);
  if (bytes.size() < MIN_RECOVERY_SIZE || std::string_view(bytes).substr(0, 8) != RECOVERY_MAGIC) {
    throw VaultError("invalid recovery package");
  }
  const auto version = static_cast<unsigned char>(bytes[8]);
  if (version != 1 && version != 2) throw VaultError("unsupported recovery package version");

  unsigned char* data = bytes_of(bytes);
  // The salt takes bytes 9 to 24 and the nonce 25 to 36, so the sealed body starts at 37.
  const RecoveryKey recovery_key = derive_recovery_key(passphrase, std::span(data + 9, SALT_SIZE));
  const std::size_t body = bytes.size() - RECOVERY_HEADER_SIZE - TAG_SIZE;
  // A wrong passphrase derives another key and fails on the tag exactly as altered bytes do, so
  // the message has to name both causes.
  if (!aes_gcm_open(recovery_key, std::span(data + 25, NONCE_SIZE), recovery_aad(version), data + RECOVERY_HEADER_SIZE,
                    body, data + RECOVERY_HEADER_SIZE + body)) {
    throw VaultError("incorrect recovery passphrase or damaged package");
  }
  const std::span<const unsigned char> plain(data + RECOVERY_HEADER_SIZE, body);
  std::string text;
  WipeOnExit wipe_text(text);
  // Version 1 packages hold the JSON text as it is; version 2 holds it compressed.
  if (version >= 2) {
    std::optional<std::string> inflated = inflate_text(plain);
    if (!inflated) throw VaultError("compressed recovery package is damaged");
    text = std::move(*inflated);
  } else {
    text.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // The parser quotes the text it stopped at, which may be part of the key.
    throw nlohmann::json::parse_error::create(error.id, error.byte, "recovery payload is not valid JSON", nullptr);
  }
}

}  // namespace larkspan
