// An .xlsx workbook under construction in the writing library's constant-memory mode (one row in
// memory), built in an owner-only temporary beside its target and renamed over the target only
// when it was written completely.
#pragma once

#include <filesystem>
#include <string>

#include <xlsxwriter.h>

#include "larkspan/base/file_io.hpp"

namespace larkspan {

// Throws std::runtime_error naming `what` and the library's reason for any error.
void check_workbook(lxw_error error, const char* what = "workbook");

// Moves a finished workbook into place: flushes `temporary` to storage, makes it owner-only,
// renames it over `output` and flushes the folder (no flushes when STAGED, see WriteDurability).
// Throws std::system_error.
void publish_workbook(const std::filesystem::path& temporary, const std::filesystem::path& output,
                      WriteDurability durability = WriteDurability::FLUSHED);

class PrivateWorkbook {
 public:
  // Creates the temporary owner-only before the library writes into it (a leftover of that name
  // is replaced, never followed); the library's own scratch files go beside it. Throws
  // std::system_error or std::runtime_error.
  PrivateWorkbook(std::filesystem::path output, std::filesystem::path temporary, const char* what = "workbook",
                  WriteDurability durability = WriteDurability::FLUSHED);
  PrivateWorkbook(const PrivateWorkbook&) = delete;
  PrivateWorkbook& operator=(const PrivateWorkbook&) = delete;
  // Frees the workbook and removes the temporary unless save() succeeded.
  ~PrivateWorkbook();

  // The open workbook; std::logic_error once it was saved or discarded.
  lxw_workbook* get() const;
  // Writes the workbook, flushes it to storage, makes it owner-only, renames it over the output
  // and flushes the folder (no flushes when STAGED, see WriteDurability). Throws on failure (the destructor then removes the temporary).
  void save();

 private:
  void discard() noexcept;

  std::filesystem::path output_;
  std::filesystem::path temporary_;
  std::string scratch_folder_;  // the library keeps a pointer to it
  const char* what_;            // names the workbook in error messages
  WriteDurability durability_;
  lxw_workbook* workbook_ = nullptr;
  bool saved_ = false;
};

}  // namespace larkspan
