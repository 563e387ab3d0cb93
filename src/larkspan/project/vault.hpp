// The project's private record of what came from where: source files, trace links, custom
// mappings and an audit trail. It works as an SQLite database paged out to sealed scratch space
// (sealed_scratch_vfs.hpp: a nameless file under a key only this process holds), so its size in
// memory stays that of a page cache; nothing of it reaches the disk in plain form. save()
// compresses and encrypts the whole database image under the project key, a piece at a time, and
// replaces one file atomically. save_changes() costs only what changed since
// the last save: it appends the writes since then as one encrypted record to a change log beside
// the image ("<vault file>.log"), which load() replays; the log is folded into the image by the
// next save(), and by save_changes() itself once it outgrows the image. The same class writes
// and reads the passphrase-protected recovery file that carries key and vault to another
// computer.
//
// Every failure of the vault's own checks is a VaultError with a fixed message; none of them,
// nor any file written, carries the key in the clear. A vault is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "larkspan/project/sqlite_database.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

class EncryptedTraceVault {
 public:
  static constexpr std::string_view VAULT_MAGIC = "LRKVAULT";
  static constexpr std::string_view RECOVERY_MAGIC = "LRKREC01";
  // magic, version byte, nonce
  static constexpr std::size_t VAULT_HEADER_SIZE = 21;
  // magic, version byte, salt, nonce, tag
  static constexpr std::size_t MIN_RECOVERY_SIZE = 53;
  static constexpr std::size_t MIN_RECOVERY_PASSPHRASE_CODE_POINTS = 12;

  // A fresh, empty vault for `project_id`, not yet saved. Throws VaultError "project key must
  // be 32 bytes" for a key of any other length.
  EncryptedTraceVault(std::string project_id, std::span<const unsigned char> key, std::filesystem::path vault_path);
  // A fresh vault under a new random key.
  static EncryptedTraceVault create(std::string project_id, std::filesystem::path vault_path);
  // Reads, authenticates and opens the vault file. Throws VaultError with "unable to read
  // vault: {reason}", "invalid vault header", "unsupported vault format version: {n}",
  // "vault authentication failed" (wrong key, wrong project, any altered byte),
  // "compressed vault payload is damaged" or "decrypted vault is not a valid database".
  static EncryptedTraceVault load(std::string project_id, std::span<const unsigned char> key,
                                  std::filesystem::path vault_path);

  // A moved-from vault is closed.
  EncryptedTraceVault(EncryptedTraceVault&&) noexcept = default;
  EncryptedTraceVault& operator=(EncryptedTraceVault&&) noexcept = default;
  EncryptedTraceVault(const EncryptedTraceVault&) = delete;
  EncryptedTraceVault& operator=(const EncryptedTraceVault&) = delete;
  // Closes without saving and wipes the key.
  ~EncryptedTraceVault() = default;

  const std::string& project_id() const noexcept { return project_id_; }
  const ProjectKey& project_key() const noexcept { return key_; }
  const std::filesystem::path& vault_path() const noexcept { return vault_path_; }
  bool is_open() const noexcept { return static_cast<bool>(db_); }

  // Discards unsaved changes. Any later operation throws VaultError "vault is closed".
  void close() noexcept;
  // Commits and writes the encrypted image atomically with mode 0600, folding the change log
  // into it. File-system failures throw std::system_error and leave the previous file intact.
  void save();
  // Commits and makes the writes since the last save durable: appended to the change log and
  // flushed, or through save() when there is no log for the current image yet or the log has
  // outgrown it. Once it returns a crash loses none of them; a crash during it loses only them.
  void save_changes();
  std::filesystem::path log_path() const;

  // Insert or replace; the path is stored fully resolved.
  void record_file(std::string_view source_file_id, const std::filesystem::path& source_path,
                   std::string_view source_hash, std::uint64_t size_bytes, FileKind kind);
  // The first pseudonym stored for (type, hash) stays.
  void record_mapping(EntityType entity_type, std::string_view original_hash, std::string_view original_value,
                      std::string_view pseudonym);
  std::optional<std::string> lookup_mapping(EntityType entity_type, std::string_view original_hash);
  // Insert or replace by trace identifier.
  void record_trace(const SourceRef& reference);
  std::optional<SourceRef> resolve_trace(std::string_view trace_id);
  std::int64_t trace_count();
  // `payload` must be a JSON object; it must never carry an original value.
  void audit(std::string_view event_type, const Json& payload);

  // Saves, then writes the recovery file. Throws VaultError "recovery passphrase must contain
  // at least 12 characters" before anything is written; `metadata` must be an object or null.
  void export_recovery(const std::filesystem::path& recovery_path, std::string_view passphrase,
                       const Json& metadata = Json::object());
  // Decrypts a recovery file and returns its JSON document unchecked. Throws VaultError
  // "invalid recovery package", "unsupported recovery package version", "incorrect recovery
  // passphrase or damaged package" or "compressed recovery package is damaged"; an unreadable
  // file throws std::system_error and a payload that is not JSON nlohmann::json::parse_error.
  static Json read_recovery(const std::filesystem::path& recovery_path, std::string_view passphrase);

 private:
  void _initialize_schema();
  // Writes the encrypted image atomically; returns its size.
  std::uint64_t _write_image();
  // Checks, authenticates and inflates a vault file and makes it the open database.
  void _decrypt_vault(std::string file_bytes);
  // Applies the change log of the current image, if any. Throws VaultError "vault change log
  // authentication failed" for a record or header that does not authenticate.
  void _replay_log();
  std::string _log_aad(std::uint64_t sequence, std::uint32_t length) const;
  std::string _log_header(std::uint64_t committed_size, std::uint64_t committed_count) const;
  // Runs a fixed write statement with `values` bound in order and, unless it belongs to the
  // schema, keeps it for the next save_changes().
  void _write(const char* sql, const Json& values, bool logged = true);
  std::string _aad(unsigned char version) const;
  // Wipes and empties the pending writes; clears the overflow.
  void _clear_pending() noexcept;
  // Moves `pending_` into `pending_spill_`.
  void _spill_pending();
  SqliteDatabase& _database();
  // Prepared once per vault; `sql` is one of the fixed statement texts.
  SqliteStatement& _statement(const char* sql);
  // Writes collect in one open transaction until the next save: far faster than a commit per
  // row, and a closed vault loses them either way.
  void _begin_write();

  std::string project_id_;
  ProjectKey key_{};
  std::filesystem::path vault_path_;
  // Writes since the last save as the text of the next change record: a JSON array of
  // [statement name, values...] arrays, not yet closed, `pending_size_` bytes in all (0 when
  // there are none). Its first pieces of a MiB each wait in `pending_spill_`, sealed scratch
  // space, the rest in `pending_`. Once it is too long for a change record (the next save then
  // writes the full image) it is dropped and only `pending_overflow_` stays set, so that a large
  // file's writes are not held a second time.
  std::string pending_;
  std::uint64_t pending_size_ = 0;
  SqliteDatabase pending_spill_;
  bool pending_overflow_ = false;
  // The change log that extends the image on disk: its generation (also in the image's meta
  // table; empty until the first save), the next record's sequence number and the log's size.
  std::string log_generation_;
  std::uint64_t log_sequence_ = 0;
  std::uint64_t log_size_ = 0;
  std::uint64_t image_size_ = 0;
  SqliteDatabase db_;
  // Declared after db_ so that statements are finalised before the database closes.
  std::unordered_map<const char*, SqliteStatement> statements_;
};

}  // namespace larkspan
