/*
 * Gives SQLite a file system layer that keeps a database in an unnamed file, encrypted block by
 * block with AES-GCM under a random key held in memory. sealed_open creates the file and key,
 * after which SQLite's reads and writes pass through read_block and write_block, which translate
 * plain offsets into sealed ones. The SealedFile behind each handle carries the descriptor, plain
 * size, block count and nonce counter that these calls share. read_sealed_database later streams
 * the decrypted content of such a database to a callback.
 */
#include "larkspan/project/sealed_scratch_vfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "larkspan/base/crypto.hpp"
#include "larkspan/base/secret_bytes.hpp"
#include "larkspan/project/payload_codec.hpp"

namespace larkspan {
namespace {

constexpr std::size_t BLOCK = 4096;
constexpr std::size_t NONCE = 12;
// On disk a block is nonce, ciphertext and tag, and block i starts at i * SEALED_BLOCK. Plain
// offset 10000 therefore lies in block 2, at byte 1808 of its plaintext.
constexpr std::size_t SEALED_BLOCK = NONCE + BLOCK + GCM_TAG_SIZE;
constexpr const char* VFS_NAME = "larkspan-sealed-scratch";

// SQLite allocates this as raw memory of szOsFile bytes and runs no constructor, so it must stay
// plain data that sealed_open fills in. `base` must remain the first member for the cast in
// file_of to hold.
struct SealedFile {
  sqlite3_file base;
  int fd;
  std::uint64_t size;    // plain bytes SQLite sees
  std::uint64_t blocks;  // sealed blocks on disk, each a valid seal
  std::uint64_t writes;  // the next nonce: one key per file, so a counter never repeats one
  unsigned char key[32];
};

SealedFile& file_of(sqlite3_file* file) { return *reinterpret_cast<SealedFile*>(file); }

// The block index as eight big-endian bytes, so 258 ends in 01 02. Authenticated with the block,
// it makes a sealed block fail to open at any other position.
std::string block_aad(std::uint64_t index) {
  std::string aad(8, '\0');
  for (int i = 0; i < 8; ++i) aad[static_cast<std::size_t>(7 - i)] = static_cast<char>((index >> (8 * i)) & 0xFF);
  return aad;
}

std::span<const unsigned char, 32> key_of(const SealedFile& file) { return std::span<const unsigned char, 32>(file.key, 32); }

// Continues after short reads and interruptions. End of file before `size` bytes counts as
// failure, because a sealed block is useful only whole.
bool full_pread(int fd, unsigned char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool full_pwrite(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Block `index` into `plain` (BLOCK bytes); false when it cannot be read or does not authenticate.
bool read_block(SealedFile& file, std::uint64_t index, unsigned char* plain) {
  std::array<unsigned char, SEALED_BLOCK> sealed{};
  if (!full_pread(file.fd, sealed.data(), sealed.size(), index * SEALED_BLOCK)) return false;
  // The ciphertext is opened in place in the caller's buffer, so after a false return its content
  // must not be used.
  std::memcpy(plain, sealed.data() + NONCE, BLOCK);
  return aes_gcm_open(key_of(file), std::span(sealed.data(), NONCE), block_aad(index), plain, BLOCK,
                      sealed.data() + NONCE + BLOCK);
}

bool write_block(SealedFile& file, std::uint64_t index, const unsigned char* plain) {
  std::array<unsigned char, SEALED_BLOCK> sealed{};
  // The counter advances before anything can fail, so a failed write uses up its nonce too.
  // Rewriting a block takes a new nonce as well; reusing one under the same key would break GCM.
  // The counter fills the first eight nonce bytes and the last four stay zero.
  const std::uint64_t counter = file.writes++;
  for (std::size_t i = 0; i < 8; ++i) sealed[i] = static_cast<unsigned char>((counter >> (8 * i)) & 0xFF);
  std::memcpy(sealed.data() + NONCE, plain, BLOCK);
  const auto tag = aes_gcm_seal(key_of(file), std::span(sealed.data(), NONCE), block_aad(index),
                                sealed.data() + NONCE, BLOCK);
  std::memcpy(sealed.data() + NONCE + BLOCK, tag.data(), tag.size());
  return full_pwrite(file.fd, sealed.data(), sealed.size(), index * SEALED_BLOCK);
}

// The file has no name, so closing its descriptor lets the system free the space. The key is wiped
// because SQLite owns the memory it lies in.
int sealed_close(sqlite3_file* handle) {
  SealedFile& file = file_of(handle);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  wipe_bytes(file.key, sizeof file.key);
  return SQLITE_OK;
}

int sealed_read(sqlite3_file* handle, void* out, int amount, sqlite3_int64 offset) {
  SealedFile& file = file_of(handle);
  auto* target = static_cast<unsigned char*>(out);
  const auto start = static_cast<std::uint64_t>(offset);
  const auto wanted = static_cast<std::uint64_t>(amount);
  // The comparison comes first because the unsigned subtraction would wrap for a start beyond the
  // end.
  const std::uint64_t available = start >= file.size ? 0 : std::min(wanted, file.size - start);
  std::array<unsigned char, BLOCK> plain{};
  int result = SQLITE_OK;
  for (std::uint64_t done = 0; done < available;) {
    const std::uint64_t position = start + done;
    const std::uint64_t index = position / BLOCK;
    const std::size_t within = static_cast<std::size_t>(position % BLOCK);
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK - within, available - done));
    if (!read_block(file, index, plain.data())) {
      result = SQLITE_IOERR_READ;
      break;
    }
    std::memcpy(target + done, plain.data() + within, part);
    done += part;
  }
  // Runs after success and failure alike, since the buffer holds decrypted content.
  wipe_bytes(plain.data(), plain.size());
  if (result != SQLITE_OK) return result;
  // SQLite requires the missing part of a short read to be zeroed. With a size of 5000, reading
  // 4096 bytes at 4096 gives 904 bytes and 3192 zeros.
  if (available < wanted) {
    std::memset(target + available, 0, static_cast<std::size_t>(wanted - available));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

// Splits the write at block borders: 100 bytes at offset 4000 become 96 bytes in block 0 and 4 in
// block 1. A block covered only in part is read, patched and sealed again; a fully covered one is
// sealed without reading.
int sealed_write(sqlite3_file* handle, const void* in, int amount, sqlite3_int64 offset) {
  SealedFile& file = file_of(handle);
  const auto* source = static_cast<const unsigned char*>(in);
  const auto start = static_cast<std::uint64_t>(offset);
  const auto size = static_cast<std::uint64_t>(amount);
  std::array<unsigned char, BLOCK> plain{};
  int result = SQLITE_OK;
  // Blocks between the end and the write are sealed zeros, so that every block on disk reads.
  plain.fill(0);
  // With one block on disk, a write at offset 12288, the start of block 3, first seals zeros into
  // blocks 1 and 2.
  while (file.blocks < start / BLOCK) {
    if (!write_block(file, file.blocks, plain.data())) return SQLITE_IOERR_WRITE;
    ++file.blocks;
  }
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t position = start + done;
    const std::uint64_t index = position / BLOCK;
    const std::size_t within = static_cast<std::size_t>(position % BLOCK);
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK - within, size - done));
    if (part < BLOCK) {
      if (index < file.blocks) {
        if (!read_block(file, index, plain.data())) {
          result = SQLITE_IOERR_WRITE;
          break;
        }
      } else {
        // The buffer may still hold the previous block of this write, which must not leak into the
        // new one.
        plain.fill(0);
      }
    }
    std::memcpy(plain.data() + within, source + done, part);
    if (!write_block(file, index, plain.data())) {
      result = SQLITE_IOERR_WRITE;
      break;
    }
    // Counted block by block, whereas the size grows only once the whole write succeeds. After a
    // failure there may be more blocks than the size needs, but reads stop at the size.
    file.blocks = std::max(file.blocks, index + 1);
    done += part;
  }
  wipe_bytes(plain.data(), plain.size());
  if (result == SQLITE_OK) file.size = std::max(file.size, start + size);
  return result;
}

// Only ever shrinks the file. The block count is rounded up, so 5000 bytes keep 2 blocks. The
// write counter is not reset, because nonces spent on removed blocks must not return under the
// same key.
int sealed_truncate(sqlite3_file* handle, sqlite3_int64 size) {
  SealedFile& file = file_of(handle);
  const auto wanted = static_cast<std::uint64_t>(size);
  if (wanted >= file.size) return SQLITE_OK;
  const std::uint64_t blocks = (wanted + BLOCK - 1) / BLOCK;
  if (::ftruncate(file.fd, static_cast<off_t>(blocks * SEALED_BLOCK)) != 0) return SQLITE_IOERR_TRUNCATE;
  file.blocks = std::min(file.blocks, blocks);
  file.size = wanted;
  return SQLITE_OK;
}

// Nothing needs to reach the disk durably: the key exists only in memory, so the content cannot be
// read once the process is gone.
int sealed_sync(sqlite3_file*, int) { return SQLITE_OK; }

int sealed_file_size(sqlite3_file* handle, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(file_of(handle).size);
  return SQLITE_OK;
}

// One connection owns the file: there is nobody to lock out.
int sealed_lock(sqlite3_file*, int) { return SQLITE_OK; }
int sealed_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
// Tells SQLite that no operation is handled here. SQLite itself answers the file pointer request
// that read_sealed_database makes.
int sealed_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
// Changing even one byte reseals a whole block, so the block is the unit reported.
int sealed_sector_size(sqlite3_file*) { return static_cast<int>(BLOCK); }
int sealed_device_characteristics(sqlite3_file*) { return 0; }

// Version 1 means SQLite does not call the shared-memory and memory-mapping methods, so those
// entries can be null. sealed_lock stands for both locking and unlocking.
const sqlite3_io_methods SEALED_METHODS = {
    1,
    sealed_close,
    sealed_read,
    sealed_write,
    sealed_truncate,
    sealed_sync,
    sealed_file_size,
    sealed_lock,
    sealed_lock,
    sealed_check_reserved_lock,
    sealed_file_control,
    sealed_sector_size,
    sealed_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else a name removed at
// once.
int open_scratch(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean O_TMPFILE is unsupported lead to the fallback; others, such as a
  // denied permission, are returned as a failed descriptor.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string pattern = folder + "/.larkspan-scratch-XXXXXX";
  // mkostemp writes the chosen name into `pattern`, so the unlink below removes exactly that file.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

// Accepts main databases only. Journals and temporary files are refused, so a connection has to
// keep those in memory or switch them off.
int sealed_open(sqlite3_vfs*, const char* name, sqlite3_file* handle, int flags, int* out_flags) {
  SealedFile& file = file_of(handle);
  // SQLite calls the close method after a failed open if this pointer is set, so it stays null
  // until descriptor and key are in place.
  file.base.pMethods = nullptr;
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) return SQLITE_CANTOPEN;
  std::string folder(name);
  const std::size_t slash = folder.rfind('/');
  // Only the folder of the name is used: "/a/b.db" gives "/a", "b.db" gives "." and "/b.db" gives
  // "/". No file called b.db appears.
  folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : folder.substr(0, slash));
  const int fd = open_scratch(folder);
  if (fd < 0) return SQLITE_CANTOPEN;
  file.fd = fd;
  file.size = 0;
  file.blocks = 0;
  file.writes = 0;
  std::vector<unsigned char> key = secure_random_bytes(sizeof file.key);
  std::memcpy(file.key, key.data(), key.size());
  wipe_bytes(key.data(), key.size());
  file.base.pMethods = &SEALED_METHODS;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

// No journal, write-ahead log or other named file ever exists beside the database.
int sealed_delete(sqlite3_vfs*, const char*, int) { return SQLITE_OK; }
int sealed_access(sqlite3_vfs*, const char*, int, int* result) {
  *result = 0;
  return SQLITE_OK;
}
// Copies the name as it is, without making it absolute. The extra byte is for the terminating
// zero.
int sealed_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

sqlite3_vfs* make_vfs() {
  // Static because SQLite keeps the pointer after registration.
  static sqlite3_vfs vfs{};
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  // Version 2 is what makes SQLite look at xCurrentTimeInt64.
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(sizeof(SealedFile));
  vfs.mxPathname = base->mxPathname;
  vfs.zName = VFS_NAME;
  vfs.pAppData = base;
  vfs.xOpen = sealed_open;
  vfs.xDelete = sealed_delete;
  vfs.xAccess = sealed_access;
  vfs.xFullPathname = sealed_full_pathname;
  vfs.xDlOpen = nullptr;
  vfs.xDlError = nullptr;
  vfs.xDlSym = nullptr;
  vfs.xDlClose = nullptr;
  vfs.xRandomness = base->xRandomness;
  vfs.xSleep = base->xSleep;
  vfs.xCurrentTime = base->xCurrentTime;
  vfs.xGetLastError = base->xGetLastError;
  vfs.xCurrentTimeInt64 = base->xCurrentTimeInt64;
  // The 0 leaves the default VFS in place, so a connection gets this one only by asking for its
  // name.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the scratch VFS");
  return &vfs;
}

}  // namespace

const char* sealed_scratch_vfs_name() {
  // Registration happens once, on the first call, even with several threads; if it throws, the
  // next call tries again.
  static sqlite3_vfs* vfs = make_vfs();
  return vfs->zName;
}

// Reads the file, not SQLite's page cache, so changes SQLite has not yet written out are missing.
// The sink must copy what it wants to keep, as the buffer is reused and finally wiped.
void read_sealed_database(sqlite3* db, const std::function<void(std::span<const unsigned char>)>& sink) {
  sqlite3_file* handle = nullptr;
  // The method table is compared before the cast, because the handle of another VFS is not a
  // SealedFile.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK || handle == nullptr ||
      handle->pMethods != &SEALED_METHODS) {
    throw std::runtime_error("database is not in sealed scratch space");
  }
  SealedFile& file = file_of(handle);
  // A multiple of the block size, so each block is decrypted once. A size of 2500000 gives two
  // pieces of 1048576 bytes and one of 402848.
  constexpr std::size_t PIECE = 256 * BLOCK;
  std::vector<unsigned char> piece(PIECE);
  for (std::uint64_t offset = 0; offset < file.size;) {
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, file.size - offset));
    const int result = sealed_read(handle, piece.data(), static_cast<int>(part), static_cast<sqlite3_int64>(offset));
    if (result != SQLITE_OK) {
      wipe_bytes(piece.data(), piece.size());
      throw std::runtime_error("cannot read sealed scratch space");
    }
    try {
      sink(std::span<const unsigned char>(piece.data(), part));
    } catch (...) {
      wipe_bytes(piece.data(), piece.size());
      throw;
    }
    offset += part;
  }
  wipe_bytes(piece.data(), piece.size());
}

}  // namespace larkspan
