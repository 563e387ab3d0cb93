// The mapping journal: every replacement a run makes (original, replacement, type, and for dates
// the case), with the trace identifiers where shifted dates were written. It lives on disk in
// the project's private folder so memory stays bounded however many replacements a run makes,
// and is exported once at delivery into the mapping workbook (which reads it through
// iter_export_rows).
//
// No original is ever written in plain form: each is sealed with AES-256-GCM under a key derived
// from the project key, and found again by a keyed hash of its exact text. Without the project
// key the file gives up the replacements and nothing else. A journal written in plain form by an
// earlier version is sealed in place the first time it is opened.
//
// Writes only append (a mapping recorded again, a trace binding): keeping rows unique as they
// come would need an index keyed by random-looking hashes, whose pages stop fitting in any cache
// after a few hundred thousand values. Closing settles what was appended, in one transaction,
// before any reader sees it; a journal left unsettled by a crash is settled when next opened.
// Journals of earlier versions, unique by a constraint of their table, are written as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "larkspan/base/secret_bytes.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

class PrivateTempVfs;
class SqliteDatabase;
class SqliteStatement;
class SqliteStatementUse;

// One row of the mapping export. entity_type is the stored EntityType value.
struct MappingExportRow {
  std::string entity_type;
  std::string original_value;
  std::string replacement;
  std::string case_id;
  std::string trace_id;
};

// Writes between commits.
inline constexpr std::size_t MAPPING_BATCH_SIZE = 65536;

// Used by one thread at a time; its connection is never shared. With writes behind (set by
// write_behind), the journal's own thread applies the writes, in the order they were made, while
// the caller goes on; the caller still makes every call from one thread at a time.
//
// Failures: SQLite errors throw std::runtime_error naming the failing step (never a value), as
// does a sealed value that fails authentication (another project's key, an altered file); file
// errors throw std::system_error or std::filesystem::filesystem_error. Nothing is swallowed
// except in the destructor, which commits on a best-effort basis; call close() to see a failed
// final commit. A write behind that fails is thrown by the next call (a write, flush, close or a
// reader), and again by every later one: the writes queued after it were not made.
class MappingJournal {
 public:
  // Opens nothing; the database is created on the first write. The key is the project key (32
  // bytes); the journal keeps only keys derived from it.
  MappingJournal(std::filesystem::path journal_path, std::span<const unsigned char, 32> project_key);
  MappingJournal(const MappingJournal&) = delete;
  MappingJournal& operator=(const MappingJournal&) = delete;
  ~MappingJournal();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Keeps one row per (type, hash, replacement, case); the first recording fixes the order.
  void record(EntityType entity_type, std::string_view original_hash, std::string_view original_value,
              std::string_view replacement, std::string_view case_id = {});
  // Binds the trace to the mapping with exactly these values; does nothing when the original,
  // the replacement or the trace is empty, or when no such mapping exists.
  void bind_mapping_trace(EntityType entity_type, std::string_view original_value, std::string_view replacement,
                          std::string_view case_id, std::string_view trace_id);
  // The case-wide binding of older journals; does nothing when either text is empty.
  void bind_case_trace(std::string_view case_id, std::string_view trace_id);
  // Commits pending writes and closes the write connection, if open. A later write reopens it.
  void close();

  // With `enabled`, record and bind_mapping_trace queue their write (the keyed lookup, the
  // sealing and the insert) for the journal's thread and return at once, a bounded number
  // ahead; switching it off waits for the queue (and throws what failed in it).
  void write_behind(bool enabled);
  // Returns once every queued write is made; throws the failure of one.
  void flush();
  // With writes behind: queues the commit and the settling close() would do, so that they run on
  // the journal's thread while the caller goes on (a run's last file is being verified while its
  // journal settles). Without, does nothing; close settles.
  void settle_behind();

  // The readers below commit pending writes first (close), then query the file read-only;
  // a journal whose file does not exist reads as empty.
  std::int64_t count();
  std::int64_t export_count();
  // Visits the export rows in order: by mapping, then direct trace, then legacy trace.
  void iter_export_rows(const std::function<void(const MappingExportRow&)>& visit);

 private:
  // The write connection with its statements, prepared once: a run records up to millions of
  // rows.
  struct Connection;
  // Seals and opens originals under the key derived for sealing.
  struct Sealer;

  Connection& connect();
  void record_now(EntityType entity_type, std::string_view original_hash, std::string_view original_value,
                  std::string_view replacement, std::string_view case_id);
  void bind_mapping_trace_now(EntityType entity_type, std::string_view original_value, std::string_view replacement,
                              std::string_view case_id, std::string_view trace_id);
  // The queue of writes behind and its thread.
  struct Behind;
  void stop_writing_behind() noexcept;
  // close without waiting for writes behind (the journal's thread closes this way).
  void close_now();
  // Seals a journal written in plain form by an earlier version; inside connect().
  void seal_plain_journal(Connection& connection);
  // Binds a mapping's columns, the original sealed and its lookup, after whatever `write` holds
  // already, and runs it.
  void write_mapping(SqliteStatementUse& write, std::string_view entity_type, std::string_view original_hash,
                     std::string_view original_value, std::string_view replacement, std::string_view case_id,
                     std::string_view created_at) const;
  // Opens and closes the file once if it exists, so that readers never see a plain or an
  // unsettled journal.
  void settle();
  // Runs the prepared write with `values` bound in order, and commits every MAPPING_BATCH_SIZE
  // writes.
  void run_write(SqliteStatement& statement, std::initializer_list<std::string_view> values);
  // Writes go in batches: a transaction is opened before one, and committed every
  // MAPPING_BATCH_SIZE of them.
  static SqliteDatabase& begin_write(Connection& connection);
  void count_write(SqliteDatabase& db);

  // Removes the rows recorded again since the last settling and binds the traces that waited,
  // in one transaction.
  static void settle_appended(SqliteDatabase& db);
  // The connections' VFS, so that their temporary files stay in the journal's folder; made on
  // first use.
  PrivateTempVfs& temp_vfs();

  std::filesystem::path path_;
  std::unique_ptr<Sealer> sealer_;
  SecretBytes<32> lookup_key_;
  // Declared before the connection, so that it outlives it.
  std::unique_ptr<PrivateTempVfs> temp_vfs_;
  std::unique_ptr<Connection> connection_;
  std::size_t pending_writes_ = 0;
  std::unique_ptr<Behind> behind_;  // declared last, so that its thread stops first
};

}  // namespace larkspan
