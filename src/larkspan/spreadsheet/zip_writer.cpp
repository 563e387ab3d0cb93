/*
 * Builds a ZIP file by appending, with one step back per member to fill in what was unknown when
 * its header went out. Calls run begin_member, write as often as needed, end_member, and finish
 * once after the last member; `open_` and `finished_` enforce this. Input goes through the
 * deflater into a scratch buffer, then through emit into the output buffer, which drain empties
 * into the file. Each Entry gathers its member's offset, CRC and sizes along the way, and finish
 * turns the entries into the central directory.
 */
#include "larkspan/spreadsheet/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <stdexcept>


namespace larkspan {
namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 20;
// Serves as both the size of an input slice and the size of the output scratch buffer.
constexpr std::size_t DEFLATE_CHUNK = 1 << 18;
constexpr std::uint64_t CLASSIC_LIMIT = 0xFFFFFFFFull;
constexpr std::uint16_t VERSION = 20;         // 2.0: deflate
constexpr std::uint16_t DOS_DATE = 0x21;      // 1980-01-01, the earliest a ZIP date can say
constexpr std::uint16_t DEFLATED = 8;
// Signature 4, then version, flags, method, time and date at 2 bytes each: 4 + 5 * 2 = 14.
constexpr std::size_t CRC_FIELD = 14;         // offset of CRC and sizes in a local header

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Little-endian, low 32 bits only: 0x04034b50 becomes the bytes 50 4B 03 04. Member sizes and
// offsets pass require_classic before they get here, since higher bits would be dropped silently.
void put32(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
}

void require_classic(std::uint64_t value, const char* what) {
  if (value > CLASSIC_LIMIT) throw std::runtime_error(what);
}

// Continues after short writes and retries interrupted ones. A positioned write leaves the file
// offset alone, so later appends still land at the end; `at` matters only in that mode.
void write_all(int fd, const char* data, std::size_t size, off_t at, bool positioned) {
  while (size > 0) {
    const ssize_t count = positioned ? ::pwrite(fd, data, size, at) : ::write(fd, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write ZIP archive");
    }
    data += count;
    at += count;
    size -= static_cast<std::size_t>(count);
  }
}

}  // namespace

ZipWriter::ZipWriter(const std::filesystem::path& path, int level)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)),
      stream_(std::make_unique<z_stream>()) {
  if (fd_.get() < 0) throw_errno("cannot create " + path.string());
  // Raw deflate: the ZIP headers carry what a zlib wrapper would.
  if (deflateInit2(stream_.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("ZIP compression could not start");
  }
  // emit drains before the buffer would pass this size, so appending does not reallocate.
  buffer_.reserve(BUFFER_BYTES);
  deflated_.resize(DEFLATE_CHUNK);
}

// Buffered bytes are not drained here: without finish() they never reach the file.
ZipWriter::~ZipWriter() { deflateEnd(stream_.get()); }

void ZipWriter::emit(std::string_view bytes) {
  // Draining first keeps the bytes in order, also when a large block then bypasses the buffer.
  // With 1,000,000 bytes buffered, 262,144 more would pass 1,048,576, so the old ones go out
  // first.
  if (buffer_.size() + bytes.size() > BUFFER_BYTES) drain();
  if (bytes.size() >= BUFFER_BYTES) {
    write_all(fd_.get(), bytes.data(), bytes.size(), 0, false);
  } else {
    buffer_.append(bytes);
  }
  position_ += bytes.size();
}

void ZipWriter::drain() {
  write_all(fd_.get(), buffer_.data(), buffer_.size(), 0, false);
  buffer_.clear();
}

void ZipWriter::begin_member(std::string_view name) {
  if (open_ || finished_) throw std::logic_error("a ZIP member is already open or the archive is finished");
  require_classic(position_, "ZIP archive exceeds 4 GiB");
  if (entries_.size() >= 0xFFFF) throw std::runtime_error("ZIP archive holds too many members");
  if (name.size() > 0xFFFF) throw std::invalid_argument("ZIP member name too long");
  // Recorded before the header is emitted, so `position_` is still the offset at which the header
  // starts.
  entries_.push_back({std::string(name), 0, 0, 0, position_});
  std::string header;
  put32(header, 0x04034b50);
  put16(header, VERSION);
  put16(header, 0);
  put16(header, DEFLATED);
  put16(header, 0);
  put16(header, DOS_DATE);
  put32(header, 0);  // CRC and sizes follow when the member ends
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header.append(name);
  emit(header);
  // One deflater serves all members; the reset drops the previous member's history so that each
  // can be inflated alone.
  if (deflateReset(stream_.get()) != Z_OK) throw std::runtime_error("ZIP compression could not start");
  open_ = true;
}

void ZipWriter::deflate_input(int flush) {
  Entry& entry = entries_.back();
  do {
    stream_->next_out = reinterpret_cast<Bytef*>(deflated_.data());
    stream_->avail_out = static_cast<uInt>(deflated_.size());
    const int status = deflate(stream_.get(), flush);
    if (status == Z_STREAM_ERROR) throw std::runtime_error("ZIP compression failed");
    const std::size_t produced = deflated_.size() - stream_->avail_out;
    emit(std::string_view(deflated_.data(), produced));
    entry.compressed += produced;
  } while (stream_->avail_out == 0);
  require_classic(entry.compressed, "ZIP member exceeds 4 GiB");
}

void ZipWriter::write(std::string_view bytes) {
  if (!open_) throw std::logic_error("no ZIP member is open");
  Entry& entry = entries_.back();
  entry.size += bytes.size();
  require_classic(entry.size, "ZIP member exceeds 4 GiB");
  entry.crc = static_cast<std::uint32_t>(
      crc32_z(entry.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  // zlib counts input in a uInt, so a large block is fed in slices; deflate_input consumes each
  // one fully before the next replaces it.
  for (std::size_t at = 0; at < bytes.size(); at += DEFLATE_CHUNK) {
    const std::string_view piece = bytes.substr(at, DEFLATE_CHUNK);
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_->avail_in = static_cast<uInt>(piece.size());
    deflate_input(Z_NO_FLUSH);
  }
}

void ZipWriter::end_member() {
  if (!open_) throw std::logic_error("no ZIP member is open");
  stream_->next_in = nullptr;
  stream_->avail_in = 0;
  // Pushes out what the deflater still holds, so the compressed size is final only after this
  // call.
  deflate_input(Z_FINISH);
  open_ = false;
  const Entry& entry = entries_.back();
  std::string fields;
  put32(fields, entry.crc);
  put32(fields, entry.compressed);
  put32(fields, entry.size);
  // The header may still be in the buffer; patching first would let the later drain overwrite the
  // fields with their zero placeholders.
  drain();
  // Overwrites 12 placeholder bytes in place, so `position_` does not change.
  write_all(fd_.get(), fields.data(), fields.size(), static_cast<off_t>(entry.offset + CRC_FIELD), true);
}

void ZipWriter::finish() {
  if (open_ || finished_) throw std::logic_error("a ZIP member is still open or the archive is finished");
  const std::uint64_t directory_offset = position_;
  require_classic(directory_offset, "ZIP archive exceeds 4 GiB");
  std::string directory;
  for (const Entry& entry : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, VERSION);
    put16(directory, VERSION);
    put16(directory, 0);
    put16(directory, DEFLATED);
    put16(directory, 0);
    put16(directory, DOS_DATE);
    put32(directory, entry.crc);
    put32(directory, entry.compressed);
    put32(directory, entry.size);
    put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, entry.offset);
    directory.append(entry.name);
  }
  // Taken before the end record is appended to the same string, since the size must cover the
  // entries alone: 46 bytes plus the name for each, 0 for an archive without members.
  const std::uint64_t directory_size = directory.size();
  put32(directory, 0x06054b50);
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, static_cast<std::uint16_t>(entries_.size()));
  put16(directory, static_cast<std::uint16_t>(entries_.size()));
  put32(directory, directory_size);
  put32(directory, directory_offset);
  put16(directory, 0);
  emit(directory);
  drain();
  // Closed before `finished_` is set, so a close that throws does not leave the archive marked as
  // finished.
  fd_.close();
  finished_ = true;
}

}  // namespace larkspan
