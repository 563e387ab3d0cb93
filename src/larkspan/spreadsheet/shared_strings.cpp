/*
 * Packs strings back to back into one byte run with a list of end offsets, and moves both to
 * scratch files once they outgrow the memory budget. add() fills the buffers, spill() sets up
 * cipher and files, and from then on write_pending() empties the buffers in batches. at() cuts a
 * string out between two neighbouring ends, taken from the buffers or, below written_ends_ and
 * data_end_, through read_cached(). Reads are const yet change the block cache and the cipher
 * context, so calls on one table must not overlap between threads.
 */
#include "larkspan/spreadsheet/shared_strings.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "larkspan/base/crypto.hpp"
#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// Writes below this many pending bytes wait, so that a string costs no system call of its own.
constexpr std::size_t PENDING_BYTES = 1u << 20;

// EOPNOTSUPP comes from a file system without O_TMPFILE, EISDIR from a kernel that does not know
// the flag. Both lead to the named file; any other error is thrown.
FileDescriptor unnamed_file(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / ".larkspan-strings-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
      // Kept before close(), which may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "shared strings scratch file");
    }
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "shared strings scratch file");
  return FileDescriptor(fd);
}

// write() may take fewer bytes than asked, so this goes on from where it stopped. It appends at
// the file position, which read_whole() leaves alone by using pread().
void write_whole(const FileDescriptor& file, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = ::write(file.get(), at, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::system_error(errno, std::generic_category(), "shared strings scratch write");
    at += written;
    size -= static_cast<std::size_t>(written);
  }
}

void read_whole(const FileDescriptor& file, void* bytes, std::size_t size, std::uint64_t offset) {
  char* at = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t got = ::pread(file.get(), at, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the file ended before `size` was reached; errno is not set then, hence EIO.
    if (got <= 0)
      throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "shared strings scratch read");
    at += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
}

constexpr std::size_t CIPHER_BLOCK = 16;
constexpr std::uint64_t CACHE_BLOCK = 64u << 10;

}  // namespace

struct SharedStringTable::CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
};

SharedStringTable::SharedStringTable(std::optional<fs::path> scratch_folder, std::size_t memory_budget)
    : scratch_folder_(std::move(scratch_folder)), memory_budget_(memory_budget) {}

void SharedStringTable::add(std::string_view text) {
  texts_.append(text);
  // Ends count from the first text of the table even after a spill: with 100 bytes on disk and 5
  // pending, the end is 105. An empty string repeats the end before it.
  ends_.push_back((spilled() ? data_end_ : 0) + texts_.size());
  ++count_;
  if (spilled()) {
    if (texts_.size() + ends_.size() * sizeof(std::uint64_t) >= PENDING_BYTES) write_pending();
  } else if (scratch_folder_ && texts_.size() + ends_.size() * sizeof(std::uint64_t) > memory_budget_) {
    spill();
  }
}

void SharedStringTable::spill() {
  std::vector<unsigned char> key = secure_random_bytes(32);
  cipher_ = {new CipherContext, [](CipherContext* cipher) {
               EVP_CIPHER_CTX_free(cipher->context);
               delete cipher;
             }};
  // No counter is given here, since apply_keystream() sets one on each call. A failed
  // EVP_CIPHER_CTX_new() shows up as the null context.
  if (cipher_->context == nullptr ||
      EVP_EncryptInit_ex(cipher_->context, EVP_aes_256_ctr(), nullptr, key.data(), nullptr) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    throw std::runtime_error("shared strings cipher unavailable");
  }
  OPENSSL_cleanse(key.data(), key.size());  // the cipher context keeps its own schedule
  // Assigning data_ makes spilled() true. The written counts are still 0, so write_pending() puts
  // the whole table so far at the start of both files.
  data_ = unnamed_file(*scratch_folder_);
  offsets_ = unnamed_file(*scratch_folder_);
  write_pending();
  // clear() keeps the capacity; this asks for the memory of the full table back, leaving the
  // buffers to hold only pending batches.
  texts_.shrink_to_fit();
  ends_.shrink_to_fit();
}

// AES-256 in counter mode, the counter being the block number within the texts, so that any
// string can be read alone.
void SharedStringTable::apply_keystream(char* bytes, std::size_t size, std::uint64_t offset) const {
  std::array<unsigned char, CIPHER_BLOCK> counter{};
  const std::uint64_t block = offset / CIPHER_BLOCK;
  // The block number goes big-endian into the last eight bytes, the order in which the cipher
  // itself counts on. Offset 40 gives block 2, and the 8 bytes encrypted into `skipped` below move
  // the keystream to the ninth byte of that block.
  for (std::size_t i = 0; i < 8; ++i) counter[CIPHER_BLOCK - 1 - i] = static_cast<unsigned char>(block >> (8 * i));
  EVP_CIPHER_CTX* context = cipher_->context;
  int produced = 0;
  std::array<unsigned char, CIPHER_BLOCK> skipped{};
  auto* data = reinterpret_cast<unsigned char*>(bytes);
  // A new counter only: the key was set up once.
  if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, counter.data()) != 1 ||
      EVP_EncryptUpdate(context, skipped.data(), &produced, skipped.data(), static_cast<int>(offset % CIPHER_BLOCK)) !=
          1) {
    throw std::runtime_error("shared strings cipher failed");
  }
  while (size > 0) {
    // The cipher takes its length as an int, so larger sizes go through in pieces of at most 1
    // GiB.
    const int piece = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    if (EVP_EncryptUpdate(context, data, &produced, data, piece) != 1)
      throw std::runtime_error("shared strings cipher failed");
    data += piece;
    size -= static_cast<std::size_t>(piece);
  }
}

void SharedStringTable::write_pending() {
  // data_end_ is the place of this batch both in the file and in the keystream, so it may advance
  // only after the encryption. As it then moves past the batch, the next one uses fresh keystream.
  apply_keystream(texts_.data(), texts_.size(), data_end_);
  write_whole(data_, texts_.data(), texts_.size());
  write_whole(offsets_, ends_.data(), ends_.size() * sizeof(std::uint64_t));
  data_end_ += texts_.size();
  written_ends_ += ends_.size();
  texts_.clear();
  ends_.clear();
}

void SharedStringTable::read_cached(bool texts, char* out, std::size_t size, std::uint64_t offset) const {
  const std::uint64_t file_size = texts ? data_end_ : written_ends_ * sizeof(std::uint64_t);
  while (size > 0) {
    // Blocks start at multiples of 64 KiB: offset 70000 lies in the block from 65536.
    const std::uint64_t start = offset / CACHE_BLOCK * CACHE_BLOCK;
    CachedBlock* block = nullptr;
    CachedBlock* oldest = &cache_[0];
    for (CachedBlock& candidate : cache_) {
      // A block read before the file grew may end early; it still holds what it holds.
      if (candidate.texts == texts && candidate.start == start && offset < start + candidate.bytes.size()) {
        block = &candidate;
        break;
      }
      // Unused blocks have `used` 0 and are therefore taken before any block in use is replaced.
      if (candidate.used < oldest->used) oldest = &candidate;
    }
    if (block == nullptr) {
      if (start >= file_size) throw ParserSafetyError("workbook index out of range");
      block = oldest;
      block->texts = texts;
      block->start = start;
      block->bytes.resize(static_cast<std::size_t>(std::min(CACHE_BLOCK, file_size - start)));
      read_whole(texts ? data_ : offsets_, block->bytes.data(), block->bytes.size(), start);
      if (texts) apply_keystream(block->bytes.data(), block->bytes.size(), start);
    }
    block->used = ++cache_clock_;
    const std::size_t from = static_cast<std::size_t>(offset - start);
    // A read may cross blocks: 10 bytes from offset 65530 take 6 from the first block and 4 from
    // the next.
    const std::size_t piece = std::min(size, block->bytes.size() - from);
    std::copy_n(block->bytes.data() + from, piece, out);
    out += piece;
    offset += piece;
    size -= piece;
  }
}

std::string SharedStringTable::at(std::size_t index) const {
  if (index >= count_) throw ParserSafetyError("workbook index out of range");
  if (!spilled()) {
    const std::uint64_t begin = index == 0 ? 0 : ends_[index - 1];
    return texts_.substr(begin, ends_[index] - begin);
  }
  // The string's end, and the one before it (its beginning), from disk or from what is pending.
  const auto end_at = [this](std::size_t i) {
    // ends_ holds only the ends not yet written, so its first entry belongs to string
    // written_ends_; earlier ones lie at eight bytes per index in the offsets file.
    if (i >= written_ends_) return ends_[i - written_ends_];
    std::uint64_t end = 0;
    read_cached(false, reinterpret_cast<char*>(&end), sizeof end, i * sizeof end);
    return end;
  };
  const std::uint64_t begin = index == 0 ? 0 : end_at(index - 1);
  const std::uint64_t end = end_at(index);
  // A string is written whole or kept pending whole.
  if (begin >= data_end_) return texts_.substr(begin - data_end_, end - begin);
  std::string text(end - begin, '\0');
  read_cached(true, text.data(), text.size(), begin);
  return text;
}

}  // namespace larkspan
