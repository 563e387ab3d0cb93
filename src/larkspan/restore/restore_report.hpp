// The documents of a restore folder: the report workbook listing every restored and ambiguous
// occurrence, the readme, the manifest and the checksums. Each holds original values or describes
// them, so each is written owner-only and complete or not at all.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "larkspan/restore/mapping_lookup.hpp"
#include "larkspan/restore/restore_engine.hpp"

namespace larkspan {

inline constexpr std::array<std::string_view, 9> REPORT_HEADERS = {
    "序号", "结果文件", "位置", "敏感类型", "脱敏后值", "恢复原值（敏感）", "关联病例ID", "关联TraceID", "状态"};

// What the report's first sheet and the manifest state about the restore.
struct RestoreFacts {
  std::string mapping_sha256;
  std::string created_at;  // UTC ISO 8601 with seconds
};

class XlsxStreamWriter;

// The report workbook: "请先阅读", "文件结果", and "恢复字段_1", "_2", ... listing every occurrence
// with a running number (a new sheet after every million rows). The occurrences are written as
// the restore finds them, so none is held in memory; the first two sheets when it ends.
class RestoreReportWriter {
 public:
  // Starts the workbook in an owner-only temporary beside `path`. Throws std::system_error.
  explicit RestoreReportWriter(const std::filesystem::path& path);
  RestoreReportWriter(const RestoreReportWriter&) = delete;
  RestoreReportWriter& operator=(const RestoreReportWriter&) = delete;
  // Removes the temporary unless finish() succeeded: no partial file remains.
  ~RestoreReportWriter();

  // Appends one occurrence. Throws std::runtime_error when a text cannot be held in a sheet.
  void add(const MappingHit& hit);
  // Writes the first two sheets and moves the workbook to `path`. Throws std::runtime_error or
  // std::system_error when it cannot be written.
  void finish(const RestoreFacts& facts, const MappingRestoreOutcome& outcome);

 private:
  void start_hit_sheet();

  std::unique_ptr<XlsxStreamWriter> writer_;
  std::size_t guide_sheet_ = 0;
  std::size_t files_sheet_ = 0;
  std::size_t hit_sheet_ = 0;
  std::size_t hit_sheets_ = 0;
  std::int64_t in_sheet_ = 0;
  std::int64_t number_ = 0;
  std::string number_text_;  // reused for every row's running number
};

void write_restore_readme(const std::filesystem::path& folder);
void write_restore_manifest(const std::filesystem::path& folder, const RestoreFacts& facts,
                            const MappingRestoreOutcome& outcome);
// One line per file below `folder` (the checksum file itself excepted), sorted component by
// component: lower-case SHA-256, two spaces, the path with "/" separators.
void write_restore_checksums(const std::filesystem::path& folder);

}  // namespace larkspan
