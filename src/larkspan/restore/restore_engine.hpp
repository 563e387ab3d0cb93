// The local restore: given the mapping workbook of a run, the result files and folders an analysis
// returned, and a parent folder, writes one new owner-only folder with restored copies of the
// results, a report of every restored and ambiguous occurrence, a readme, a manifest and
// checksums. Inputs are never modified; the folder gets its final name only when everything
// succeeded, and any failure leaves nothing in the parent.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/progress.hpp"

namespace larkspan {

inline constexpr std::string_view RESTORE_FOLDER_PREFIX = "LarkSpan_本地恢复结果_含敏感原值";
inline constexpr std::string_view RESTORE_REPORT_FILENAME = "LarkSpan_恢复字段清单_含敏感原值.xlsx";
inline constexpr std::string_view RESTORED_FILES_FOLDER = "恢复后的文件_含敏感原值";
inline constexpr std::string_view RESTORE_README_FILENAME = "README_FIRST_本地敏感结果.txt";
inline constexpr std::string_view RESTORE_MANIFEST_FILENAME = "RESTORE_MANIFEST.json";
inline constexpr std::string_view RESTORE_CHECKSUMS_FILENAME = "SHA256SUMS.txt";
inline constexpr std::array<std::string_view, 20> RESTORE_SUPPORTED_SUFFIXES = {
    ".md",  ".txt",  ".json", ".jsonl", ".csv", ".tsv", ".xls", ".xlsb", ".xlsm", ".xlsx",
    ".docx", ".dcm", ".dicom", ".pdf",  ".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff"};

inline constexpr std::string_view RESTORED_COPY_STATUS = "RESTORED_COPY";
inline constexpr std::string_view FIELDS_REPORTED_ONLY_STATUS = "FIELDS_REPORTED_ONLY";
inline constexpr std::string_view SKIPPED_STATUS = "SKIPPED";

// One scanned result file.
struct RestoreFileSummary {
  std::string relative_path;  // "/" separators
  std::string status;         // one of the three statuses above
  std::optional<std::string> output_relative_path;  // from the restore folder, under RESTORED_FILES_FOLDER
  std::int64_t replacements = 0;
  std::int64_t ambiguous = 0;
  std::string note;
};

struct MappingRestoreOutcome {
  std::filesystem::path output_dir;
  std::filesystem::path report_path;
  std::vector<std::filesystem::path> restored_files;  // copies inside output_dir, in processing order
  std::int64_t scanned_files = 0;
  std::int64_t mapping_rows = 0;
  std::int64_t restored_occurrences = 0;
  std::int64_t ambiguous_occurrences = 0;
  std::vector<std::string> reported_only_files;  // relative paths
  std::vector<std::string> skipped_files;        // relative paths
  bool source_hashes_unchanged = true;
  std::vector<RestoreFileSummary> files;
};

class LocalVisionEngine;

class MappingRestoreEngine {
 public:
  // Reads the text of PDF pages and images through `vision` (borrowed; it must outlive the
  // engine), or through an engine of its own, made on first use, when none is given.
  explicit MappingRestoreEngine(LocalVisionEngine* vision = nullptr);
  ~MappingRestoreEngine();
  MappingRestoreEngine(const MappingRestoreEngine&) = delete;
  MappingRestoreEngine& operator=(const MappingRestoreEngine&) = delete;

  // Throws std::runtime_error (or the reader's error for a result or workbook it cannot read) with
  // one of these messages; nothing is left in the output parent after a failure:
  //   "select a local LarkSpan .xlsx correspondence table",
  //   "at least one supported de-identified file or folder is required",
  //   "restoration input does not exist: " + name, "restoration input cannot be a symbolic link: " + name,
  //   "restoration output directory cannot be a symbolic link", "restoration output must be a directory",
  //   "restoration output cannot be placed inside an input folder",
  //   "restoration output cannot be placed inside an input file",
  //   "unsafe DOCX archive path", "a source or correspondence workbook changed during restoration",
  //   and the mapping lookup's import messages; OcrUnavailableError when a PDF page or an image
  //   must be read and the OCR models cannot be loaded. An interruption request stops it between files
  //   (OperationInterrupted) with the same clean-up.
  MappingRestoreOutcome restore(const std::filesystem::path& mapping_workbook,
                                const std::vector<std::filesystem::path>& sources,
                                const std::filesystem::path& output_parent, const ProgressCallback& progress = {});

 private:
  LocalVisionEngine& vision();

  LocalVisionEngine* vision_;
  std::unique_ptr<LocalVisionEngine> own_vision_;
};

}  // namespace larkspan
