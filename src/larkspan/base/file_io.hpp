// File and hashing utilities shared by every writer of private or published files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>


namespace larkspan {

// "2026-08-01T09:05:03+00:00": UTC, fraction of the second truncated.
std::string utc_now_iso();
std::string utc_iso(std::chrono::system_clock::time_point when);
// "20260801T090503Z" from a utc_iso stamp: "-" and ":" removed, "+00:00" -> "Z".
std::string compact_timestamp(std::string_view iso_stamp);

// The whole content of a file. Failures throw std::system_error ("cannot open/read {path}").
std::string read_file_bytes(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256. A failure to open or read throws std::system_error.
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size = 1048576);
// Hashes an open descriptor from its current offset to the end of file.
std::string sha256_descriptor(int fd, std::size_t chunk_size = 1048576);
std::string sha256_bytes(std::string_view bytes);
std::string to_hex(std::span<const unsigned char> bytes);

// A safe single path component: NFKC, unsafe characters and white space runs replaced by
// "_", dots/underscores/spaces trimmed, `fallback` when empty, cut to `max_length` code points.
std::string sanitize_component(std::string_view text, std::string_view fallback = "item", std::size_t max_length = 80);

// Lexical, component by component.
bool is_relative_to(const std::filesystem::path& path, const std::filesystem::path& parent);

// Whether this process may create entries in the folder.
bool can_write_and_search(const std::filesystem::path& folder);
// Whether anything, a dangling link included, stands at the path.
bool entry_exists(const std::filesystem::path& path);

// Creates the folder with parents, every folder it creates with mode 0700 whatever the umask
// (throws std::system_error when one cannot be made or kept owner-only), and sets the folder
// itself to 0700 (a failure to change an existing folder's mode is ignored).
void ensure_private_directory(const std::filesystem::path& path);
// Durability barriers; failures throw std::system_error.
void fsync_directory(const std::filesystem::path& path);
void fsync_file(const std::filesystem::path& path);
// Mode 0600 for files holding sensitive plain text; failures throw std::system_error.
void restrict_private_file(const std::filesystem::path& path);

// Whether a write is flushed to storage before it returns. STAGED is for outputs staged for a
// delivery: the delivery is made of copies that are flushed when it is published, and a run that
// stops before then is never delivered, so flushing each staged file (and its folder) only costs
// time. A staged write is still atomic: the target is whole or absent.
enum class WriteDurability { FLUSHED, STAGED };

// Streams a private file through a temporary in the target's folder ("." + name +
// ".larkspan-tmp" unless another temporary is named), created owner-only. commit() flushes it to
// storage, gives it `mode`, renames it over the target in one step and flushes the folder (no
// flushes when STAGED); a
// writer destroyed without a successful commit removes its temporary, so a failed write never
// leaves a half-written target. Failures throw std::system_error.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path path, mode_t mode = 0600,
                            std::optional<std::filesystem::path> temporary = std::nullopt,
                            WriteDurability durability = WriteDurability::FLUSHED);
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  void write(std::string_view bytes);
  void commit();

 private:
  void drain();

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  mode_t mode_;
  WriteDurability durability_;
  int fd_ = -1;
  std::string buffer_;  // batches small writes into few system calls
  bool committed_ = false;
};

// One AtomicFileWriter over the whole content.
void atomic_write_bytes(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                        WriteDurability durability = WriteDurability::FLUSHED);
void atomic_write_text(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600,
                       WriteDurability durability = WriteDurability::FLUSHED);

// `value` rounded to `decimals` places, ties to even on the exact binary value (as a correctly
// rounded decimal print does).
double round_half_even(double value, int decimals);


}  // namespace larkspan
