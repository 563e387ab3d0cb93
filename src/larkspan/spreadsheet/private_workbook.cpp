/*
 * Builds a workbook in a temporary file and moves it over the output once it is complete. The
 * constructor creates the file and opens the library on it, callers fill the workbook through
 * get(), and save() closes and publishes it. Until save() has finished, the destructor discards
 * the temporary.
 */
#include "larkspan/spreadsheet/private_workbook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "larkspan/base/file_io.hpp"

namespace larkspan {
namespace fs = std::filesystem;

void check_workbook(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(std::string(what) + " could not be written: " + lxw_strerror(error));
}

void publish_workbook(const fs::path& temporary, const fs::path& output, WriteDurability durability) {
  const bool flushed = durability == WriteDurability::FLUSHED;
  // The contents are flushed before the rename, so that after a crash the output name does not
  // stand for data that never reached storage.
  if (flushed) fsync_file(temporary);
  restrict_private_file(temporary);
  if (::rename(temporary.c_str(), output.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot replace " + output.string());
  }
  // The rename is an entry in the folder, which needs its own flush to last.
  if (flushed) fsync_directory(output.has_parent_path() ? output.parent_path() : fs::path("."));
}

PrivateWorkbook::PrivateWorkbook(fs::path output, fs::path temporary, const char* what, WriteDurability durability)
    : output_(std::move(output)), temporary_(std::move(temporary)), what_(what), durability_(durability) {
  scratch_folder_ = (output_.has_parent_path() ? output_.parent_path() : fs::path(".")).string();
  if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot replace " + temporary_.string());
  }
  // O_EXCL fails if the name has reappeared since the unlink. The library later opens the file by
  // its path, so this descriptor only serves to create it with mode 0600.
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temporary_.string());
  ::close(fd);

  lxw_workbook_options options{};
  // In this mode cells must be written in row order; an earlier row cannot be returned to.
  options.constant_memory = LXW_TRUE;
  options.tmpdir = scratch_folder_.data();
  workbook_ = workbook_new_opt(temporary_.c_str(), &options);
  if (workbook_ == nullptr) {
    // The destructor does not run when a constructor throws, so the temporary is removed here.
    discard();
    check_workbook(LXW_ERROR_MEMORY_MALLOC_FAILED, what_);
  }
}

PrivateWorkbook::~PrivateWorkbook() {
  if (!saved_) discard();
}

void PrivateWorkbook::discard() noexcept {
  if (workbook_ != nullptr) {
    lxw_workbook_free(workbook_);
    workbook_ = nullptr;
  }
  ::unlink(temporary_.c_str());
}

lxw_workbook* PrivateWorkbook::get() const {
  if (workbook_ == nullptr) throw std::logic_error(std::string(what_) + " was already saved");
  return workbook_;
}

// The member is set to null before the close result is checked; otherwise a failed close would
// make the destructor free the workbook twice.
void PrivateWorkbook::save() {
  // The library releases the workbook whether or not writing succeeds.
  check_workbook(workbook_close(std::exchange(workbook_, nullptr)), what_);
  publish_workbook(temporary_, output_, durability_);
  // Set last, so that a failure while publishing still leaves the cleanup to the destructor.
  saved_ = true;
}

}  // namespace larkspan
