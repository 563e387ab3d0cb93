// A ZIP archive written front to back into a new owner-only file, one member at a time: each
// member is deflated as its bytes arrive, so a member of any size passes through bounded memory.
// Members and the archive are limited to the classic format (no ZIP64): 4 GiB each, 65,535 members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/file_descriptor.hpp"

typedef struct z_stream_s z_stream;

namespace larkspan {

class ZipWriter {
 public:
  // Creates `path`, which must not exist (never follows a link), owner-only. `level` is a zlib
  // deflate level. Throws std::system_error when the file cannot be created.
  explicit ZipWriter(const std::filesystem::path& path, int level);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Closes the file; an unfinished archive is left for the caller to remove.
  ~ZipWriter();

  // Starts the member `name` (stored as given, with a fixed 1980-01-01 time); std::logic_error
  // while another member is open or after finish().
  void begin_member(std::string_view name);
  // Appends to the open member. Throws std::system_error on a write failure and
  // std::runtime_error("ZIP member exceeds 4 GiB") beyond the classic format's limit.
  void write(std::string_view bytes);
  // Ends the open member: its CRC and sizes are written into its local header.
  void end_member();
  // Writes the central directory and closes the file. Throws std::runtime_error when the archive
  // outgrew the classic format, std::system_error on a write or close failure.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
  };

  void deflate_input(int flush);
  void emit(std::string_view bytes);
  void drain();

  FileDescriptor fd_;
  std::unique_ptr<z_stream> stream_;
  std::vector<Entry> entries_;
  bool open_ = false;
  bool finished_ = false;
  std::uint64_t position_ = 0;   // bytes emitted so far, buffered ones included
  std::string buffer_;           // batches emitted bytes into few system calls
  std::string deflated_;         // scratch for the deflater's output
};

}  // namespace larkspan
