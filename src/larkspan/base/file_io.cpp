/*
 * Holds the shared file work: hashing, whole-file reads, timestamps, name cleaning, owner-only
 * folders and writes that replace a file in one step. Read and write loops retry after EINTR, and
 * most failed system calls become std::system_error through throw_errno. AtomicFileWriter gathers
 * bytes in a buffer, drains them to a temporary file and, in commit, renames that file over the
 * target. Without a commit its destructor removes the temporary, so the old target stays.
 */
#include "larkspan/base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Serves one digest: hex() finalizes the context, so no update may follow it.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is unavailable");
    }
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return to_hex({digest, length});
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

// Control characters and the characters Windows forbids in file names; both slashes are among
// them, so a cleaned name cannot span folders.
bool is_name_separator(char32_t c) {
  return c <= 0x1F || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' || c == U'|' ||
         c == U'?' || c == U'*';
}

// Replaces every run of characters matching `matches` by one "_".
template <typename Predicate>
std::u32string replace_runs(const std::u32string& text, Predicate matches) {
  std::u32string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char32_t c : text) {
    if (matches(c)) {
      // An underscore already in the text does not join a run: "a<>b" becomes "a_b", but "a_<b"
      // becomes "a__b".
      if (!in_run) out.push_back(U'_');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

}  // namespace

std::string utc_iso(std::chrono::system_clock::time_point when) {
  // floor rounds toward the past, so a fractional time before 1970 is not moved up to the next
  // second as truncation would do.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  return buffer;
}

std::string utc_now_iso() { return utc_iso(std::chrono::system_clock::now()); }

std::string compact_timestamp(std::string_view iso_stamp) {
  std::string text(iso_stamp);
  // Must run before the colons are erased, or the offset would no longer match; "06:07:08+00:00"
  // ends up as "060708Z".
  if (text.size() >= 6 && text.compare(text.size() - 6, 6, "+00:00") == 0) text.replace(text.size() - 6, 6, "Z");
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

std::string sha256_bytes(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

// Hashes from the descriptor's current offset to the end and leaves the offset there; the caller
// still owns the descriptor. A chunk size of 0 selects 1 MiB.
std::string sha256_descriptor(int fd, std::size_t chunk_size) {
  Sha256 digest;
  const std::size_t size = chunk_size == 0 ? 1048576 : chunk_size;
  // Not zero-filled: most files hashed are far smaller than the buffer.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.get(), size);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("read failed");
    }
    if (count == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(count));
  }
  return digest.hex();
}

std::string read_file_bytes(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open " + path.string());
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read " + path.string());
    }
    if (count == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return bytes;
}

std::string sha256_file(const fs::path& path, std::size_t chunk_size) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open " + path.string());
  return sha256_descriptor(fd.get(), chunk_size);
}

// Compares whole components, so "/a/bc" is not under "/a/b", while a path is relative to itself.
// Nothing is resolved: links and ".." count as written.
bool is_relative_to(const fs::path& path, const fs::path& parent) {
  auto p = path.begin();
  for (auto q = parent.begin(); q != parent.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// access() tests the real user id and holds only for this moment, so a later write can still fail.
bool can_write_and_search(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

bool entry_exists(const fs::path& path) {
  std::error_code error;
  // Looks at the entry itself and not at its target, so a dangling symbolic link counts as
  // existing.
  return fs::exists(fs::symlink_status(path, error));
}

// Normalizing comes first because NFKC can create separators, such as "/" from a fullwidth slash.
// Edges are trimmed after the replacements so that underscores made there go too: " a: b. "
// becomes "a: b.", "a_ b.", "a__b." and finally "a__b".
std::string sanitize_component(std::string_view text, std::string_view fallback, std::size_t max_length) {
  std::u32string value = to_utf32(trim_whitespace(nfkc(text)));
  value = replace_runs(value, is_name_separator);
  value = replace_runs(value, [](char32_t c) { return is_unicode_whitespace(c); });
  const auto trimmed = [](char32_t c) { return c == U'.' || c == U'_' || c == U' '; };
  std::size_t first = 0;
  std::size_t last = value.size();
  while (first < last && trimmed(value[first])) ++first;
  while (last > first && trimmed(value[last - 1])) --last;
  value = value.substr(first, last - first);
  // The fallback is not cleaned, so callers must pass one that already works as a name.
  if (value.empty()) value = to_utf32(fallback);
  // The limit counts code points; in UTF-8 each may take up to four bytes.
  if (value.size() > max_length) value.resize(max_length);
  return to_utf8(value);
}

void ensure_private_directory(const fs::path& path) {
  // Each missing folder is made owner-only from the start and checked, whatever the umask: a
  // folder briefly open to others could be entered and held open.
  fs::path built;
  // For "/a/b" the built path grows from "/" to "/a" to "/a/b"; the root and the empty component
  // left by a trailing slash are skipped.
  for (const fs::path& component : fs::absolute(path).lexically_normal()) {
    built /= component;
    if (component.empty() || built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0) {
      // Letting mkdir report an existing folder leaves no gap between a check and the creation.
      // Existing parents keep their mode.
      if (errno == EEXIST && fs::is_directory(built)) continue;
      throw_errno("cannot create folder " + built.string());
    }
    struct stat info {};
    // Some file systems accept chmod without applying it, so the mode is read back.
    if (::chmod(built.c_str(), 0700) != 0 || ::stat(built.c_str(), &info) != 0 || (info.st_mode & 07777) != 0700) {
      throw_errno("cannot make folder owner-only " + built.string());
    }
  }
  std::error_code ignored;
  // The final folder may have existed with a wider mode, so it is narrowed as well, on a
  // best-effort basis.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

// A new or renamed entry is part of the folder's own data, so flushing the file alone does not
// make it survive a crash.
void fsync_directory(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open folder " + path.string());
  if (::fsync(fd.get()) != 0) throw_errno("cannot flush folder " + path.string());
}

void fsync_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open " + path.string());
  if (::fsync(fd.get()) != 0) throw_errno("cannot flush " + path.string());
}

void restrict_private_file(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw_errno("cannot restrict " + path.string());
}

namespace {

constexpr std::size_t ATOMIC_WRITE_BUFFER_BYTES = 1 << 20;

// Stays in the target's folder because rename works only within one file system: "out/a.json"
// gives "out/.a.json.larkspan-tmp". The name is fixed, so two writers must not work on one target
// at once.
fs::path default_temporary(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Built by appending: GCC 12 misreports a chained concatenation here (-Wrestrict).
  std::string temporary_name = ".";
  temporary_name += path.filename().string();
  temporary_name += ".larkspan-tmp";
  return parent / temporary_name;
}

}  // namespace

// A temporary passed in must lie on the target's file system, or the rename in commit fails.
AtomicFileWriter::AtomicFileWriter(fs::path path, mode_t mode, std::optional<fs::path> temporary,
                                   WriteDurability durability)
    : path_(std::move(path)),
      temporary_(temporary ? std::move(*temporary) : default_temporary(path_)),
      mode_(mode),
      durability_(durability) {
  fs::create_directories(temporary_.has_parent_path() ? temporary_.parent_path() : fs::path("."));
  // Created owner-only so sensitive bytes are never readable by others, even briefly.
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw_errno("cannot create " + temporary_.string());
  buffer_.reserve(ATOMIC_WRITE_BUFFER_BYTES);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

// Bytes may sit in memory until a drain, so a write error can first appear in a later call or in
// commit.
void AtomicFileWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= ATOMIC_WRITE_BUFFER_BYTES) drain();
}

void AtomicFileWriter::drain() {
  std::size_t written = 0;
  // The system may accept only part of the buffer; the next call goes on from the count already
  // written.
  while (written < buffer_.size()) {
    const ssize_t count = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + temporary_.string());
    }
    written += static_cast<std::size_t>(count);
  }
  buffer_.clear();
}

void AtomicFileWriter::commit() {
  drain();
  const bool flushed = durability_ == WriteDurability::FLUSHED;
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (flushed && ::fsync(fd_) != 0) throw_errno("cannot flush " + temporary_.string());
  const int fd = fd_;
  // Ownership ends before the close, so the destructor does not close the same number again if the
  // close fails.
  fd_ = -1;
  if (::close(fd) != 0) throw_errno("cannot close " + temporary_.string());
  ::chmod(temporary_.c_str(), mode_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw_errno("cannot replace " + path_.string());
  // Set before the folder flush, which can throw: after the rename the temporary name is no longer
  // this writer's to remove.
  committed_ = true;
  if (flushed) fsync_directory(path_.has_parent_path() ? path_.parent_path() : fs::path("."));
}

void atomic_write_bytes(const fs::path& path, std::string_view bytes, mode_t mode, WriteDurability durability) {
  AtomicFileWriter writer(path, mode, std::nullopt, durability);
  writer.write(bytes);
  writer.commit();
}

void atomic_write_text(const fs::path& path, std::string_view text, mode_t mode, WriteDurability durability) {
  atomic_write_bytes(path, text, mode, durability);
}

// Printing and parsing back rounds the stored binary value, so only exact ties go to the even
// digit: 0.125 to two decimals gives 0.12, while 2.675 is stored slightly below the tie and gives
// 2.67.
double round_half_even(double value, int decimals) {
  // The largest double has 309 digits before the point; with sign, point and terminator, 88
  // decimals still fit.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return std::strtod(buffer, nullptr);
}

}  // namespace larkspan
