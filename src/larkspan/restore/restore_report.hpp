// The documents of a restore folder: the report workbook listing every restored and ambiguous
// occurrence, the readme, the manifest and the checksums. Each holds original values or describes
// them, so each is written owner-only and complete or not at all.
#pragma once

#include <array>
#include <filesystem>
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

// The report workbook at `path`: "请先阅读", "文件结果", and "恢复字段_1", "_2", ... holding the
// lookup's journal (a new sheet after every million rows). Throws std::runtime_error or
// std::system_error when it cannot be written; no partial file remains.
void write_restore_report(const std::filesystem::path& path, const RestoreFacts& facts,
                          const MappingRestoreOutcome& outcome, MappingLookup& lookup);

void write_restore_readme(const std::filesystem::path& folder);
void write_restore_manifest(const std::filesystem::path& folder, const RestoreFacts& facts,
                            const MappingRestoreOutcome& outcome);
// One line per file below `folder` (the checksum file itself excepted), sorted component by
// component: lower-case SHA-256, two spaces, the path with "/" separators.
void write_restore_checksums(const std::filesystem::path& folder);

}  // namespace larkspan
