/*
 * Closes an owned descriptor, silently in the destructor but with an error report in close(),
 * which gives up ownership first so nothing is closed twice.
 */
#include "larkspan/base/file_descriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace larkspan {

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw_errno("close");
}

}  // namespace larkspan
