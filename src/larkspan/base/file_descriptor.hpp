// An owned POSIX file descriptor, and the one way system-call failures become exceptions.
#pragma once

#include <string>
#include <utility>

namespace larkspan {

// Throws std::system_error with the current errno and `what` as its message.
[[noreturn]] void throw_errno(const std::string& what);

// Closes the descriptor on every path out of a scope. A negative value holds nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      FileDescriptor closing(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  // Hands the descriptor to the caller, who must close it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and reports a failed close (a late write error) as std::system_error.
  void close();

 private:
  int fd_;
};

}  // namespace larkspan
