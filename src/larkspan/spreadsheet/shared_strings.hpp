// The shared strings of a workbook: every text its cells refer to by index. A registry exported
// by a spreadsheet program keeps nearly its whole table there, and the part may expand to the
// archive limit, so the table is held in memory only up to a budget. Past it, with a scratch
// folder given, the strings move to unnamed files in that folder (never linked into it, so
// nothing can publish or leave them behind: they vanish when closed or when the process ends).
// The texts are encrypted there under a key that only this table holds, so that the disk blocks
// they leave behind hold no original value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/file_descriptor.hpp"

namespace larkspan {

// Memory the strings may take (texts plus eight bytes of offset each) before they move to disk.
inline constexpr std::size_t SHARED_STRINGS_MEMORY_BYTES = 32u << 20;

class SharedStringTable {
 public:
  // Without a scratch folder everything stays in memory, whatever the budget.
  explicit SharedStringTable(std::optional<std::filesystem::path> scratch_folder = std::nullopt,
                             std::size_t memory_budget = SHARED_STRINGS_MEMORY_BYTES);
  SharedStringTable(SharedStringTable&&) noexcept = default;
  SharedStringTable& operator=(SharedStringTable&&) noexcept = default;

  // Appends the next string. Throws std::system_error when the scratch files cannot be written.
  void add(std::string_view text);
  std::size_t size() const { return count_; }
  // Whether the strings are on disk.
  bool spilled() const { return data_.get() >= 0; }
  // The string at `index`. Throws ParserSafetyError when there is none.
  std::string at(std::size_t index) const;

 private:
  void spill();
  void write_pending();
  // Encrypts or decrypts in place the bytes that lie at `offset` of the texts on disk.
  void apply_keystream(char* bytes, std::size_t size, std::uint64_t offset) const;
  // Copies bytes of the texts (decrypted) or of the offsets from disk through the block cache.
  void read_cached(bool texts, char* out, std::size_t size, std::uint64_t offset) const;

  std::optional<std::filesystem::path> scratch_folder_;
  std::size_t memory_budget_;
  std::size_t count_ = 0;
  // In memory: all texts back to back and where each ends (from the first text on). Once on
  // disk: only what is not yet written there.
  std::string texts_;
  std::vector<std::uint64_t> ends_;
  FileDescriptor data_{-1};         // the texts back to back
  FileDescriptor offsets_{-1};      // where each ends, eight bytes in host order per string
  std::uint64_t written_ends_ = 0;  // strings whose texts and ends are on disk
  std::uint64_t data_end_ = 0;      // bytes of texts on disk
  // AES-256 under a random key made when the texts go to disk and kept only here.
  struct CipherContext;
  std::unique_ptr<CipherContext, void (*)(CipherContext*)> cipher_{nullptr, nullptr};
  // Blocks of the files read lately, texts decrypted. Rows refer to a few frequent strings and to
  // new ones in order of first use, so nearly every read is served here without a system call.
  struct CachedBlock {
    bool texts = false;
    std::uint64_t start = 0;
    std::string bytes;  // empty: unused
    std::uint64_t used = 0;
  };
  mutable std::array<CachedBlock, 16> cache_;
  mutable std::uint64_t cache_clock_ = 0;
};

}  // namespace larkspan
