/*
 * Writes the documents of a restore folder. The report workbook is streamed: the constructor opens
 * its sheets, add() sends each occurrence straight to the current hit sheet, and finish() fills
 * the two leading sheets from the totals and saves. The readme, manifest and checksums are free
 * functions that write into the folder they are given. The checksums hash what is on disk at that
 * moment, so they must be written after everything they are meant to list.
 */
#include "larkspan/restore/restore_report.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "larkspan/base/file_io.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/spreadsheet/xlsx_stream_writer.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view GUIDE_SHEET = "请先阅读";
constexpr std::string_view FILES_SHEET = "文件结果";
constexpr std::string_view HITS_SHEET_PREFIX = "恢复字段_";

}  // namespace

// The temporary is a hidden sibling of the target: "dir/a.xlsx" is built as
// "dir/.a.xlsx.tmp.xlsx", so the final move stays within one folder.
RestoreReportWriter::RestoreReportWriter(const fs::path& path)
    : writer_(std::make_unique<XlsxStreamWriter>(path, path.parent_path() / ("." + path.filename().string() + ".tmp.xlsx"))) {
  // Both leading sheets are added now to keep their place before the hit sheets, although their
  // rows can only be written by finish(), once the totals are known.
  guide_sheet_ = writer_->add_sheet(GUIDE_SHEET, false);
  files_sheet_ = writer_->add_sheet(FILES_SHEET, false);
  start_hit_sheet();
}

RestoreReportWriter::~RestoreReportWriter() = default;

void RestoreReportWriter::start_hit_sheet() {
  std::string title(HITS_SHEET_PREFIX);
  // Incremented before use, so the first sheet ends in "_1".
  title += std::to_string(++hit_sheets_);
  hit_sheet_ = writer_->add_sheet(title, true);
  writer_->append_row(hit_sheet_, REPORT_HEADERS, RowStyle::SENSITIVE_HEADER);
  // Counts occurrences only; the header row just written is not included.
  in_sheet_ = 0;
}

void RestoreReportWriter::add(const MappingHit& hit) {
  // Tested before the row is written, so a sheet that is exactly full gets no empty successor. The
  // running number is not reset and goes on across sheets.
  if (in_sheet_ == MAPPING_ROWS_PER_SHEET) start_hit_sheet();
  // The cells are views, so the number's text needs an owner that outlives the append; a temporary
  // string would leave its cell dangling.
  number_text_ = std::to_string(++number_);
  const std::array<std::string_view, REPORT_HEADERS.size()> cells = {
      number_text_, hit.relative_path, hit.locator, hit.entity_type, hit.replacement,
      hit.original_value, hit.case_id, hit.trace_id, hit.status};
  writer_->append_row(hit_sheet_, cells);
  ++in_sheet_;
}

void RestoreReportWriter::finish(const RestoreFacts& facts, const MappingRestoreOutcome& outcome) {
  // Owns its strings because several values are temporaries; the cells built in the loop are views
  // into these pairs.
  const std::vector<std::pair<std::string, std::string>> guide = {
      {"文件性质", "本工作簿含恢复后的原始敏感值，禁止上传云端或交给 Agent。"},
      {"恢复边界", "PDF/图片仅列出匹配字段，不重建已经遮盖的像素。"},
      {"对应表SHA-256", facts.mapping_sha256},
      {"映射行数", std::to_string(outcome.mapping_rows)},
      {"成功恢复出现次数", std::to_string(outcome.restored_occurrences)},
      {"歧义出现次数", std::to_string(outcome.ambiguous_occurrences)},
      {"生成时间", facts.created_at},
  };
  for (const auto& [label, value] : guide) {
    const std::array<std::string_view, 2> cells = {label, value};
    writer_->append_row(guide_sheet_, cells);
  }

  const std::array<std::string_view, 6> file_headers = {"结果文件", "状态", "恢复出现次数", "歧义次数", "恢复副本", "说明"};
  writer_->append_row(files_sheet_, file_headers, RowStyle::BOLD);
  for (const RestoreFileSummary& file : outcome.files) {
    // Named locals keep the digits alive while the cells refer to them.
    const std::string replacements = std::to_string(file.replacements);
    const std::string ambiguous = std::to_string(file.ambiguous);
    // A file without a restored copy gets an empty cell in the fifth column.
    const std::array<std::string_view, 6> cells = {file.relative_path, file.status, replacements, ambiguous,
                                                   file.output_relative_path ? std::string_view(*file.output_relative_path)
                                                                             : std::string_view(),
                                                   file.note};
    writer_->append_row(files_sheet_, cells);
  }
  // Must stay last: rows appended before it exist only in the temporary, which the destructor
  // removes if saving is never reached or fails.
  writer_->save();
}

void write_restore_readme(const fs::path& folder) {
  atomic_write_text(folder / RESTORE_README_FILENAME,
                    "LarkSpan 本地恢复结果（含原始敏感信息）\n"
                    "\n"
                    "本目录由本机对应表恢复生成，包含脱敏前原值。严禁上传云端模型、Agent、网盘、邮件或公共聊天。\n"
                    "恢复过程不修改对应表或输入文件。PDF、图片和已经永久遮盖的影像像素不会被重建；可匹配字段列在恢复字段清单中。\n"
                    "日期仅在关联 TraceID 唯一匹配或全表只有一个原值时自动恢复；歧义项保留脱敏值并列入报告。\n");
}

void write_restore_manifest(const fs::path& folder, const RestoreFacts& facts, const MappingRestoreOutcome& outcome) {
  // Made an array explicitly, so that a restore without files yields [] and not null.
  nlohmann::json files = nlohmann::json::array();
  for (const RestoreFileSummary& file : outcome.files) {
    // A brace list of pairs that each start with a string becomes a JSON object. A missing output
    // path is written as null, which keeps the key present.
    files.push_back({{"relative_path", file.relative_path},
                     {"status", file.status},
                     {"output_relative_path",
                      file.output_relative_path ? nlohmann::json(*file.output_relative_path) : nlohmann::json(nullptr)},
                     {"replacements", file.replacements},
                     {"ambiguous", file.ambiguous},
                     {"note", file.note}});
  }
  // The file count is taken from the list itself, so the two agree.
  const nlohmann::json manifest = {{"schema", "io.larkspan.mapping-restore/1"},
                                   {"created_at", facts.created_at},
                                   {"mapping_sha256", facts.mapping_sha256},
                                   {"mapping_rows", outcome.mapping_rows},
                                   {"scanned_files", outcome.files.size()},
                                   {"restored_occurrences", outcome.restored_occurrences},
                                   {"ambiguous_occurrences", outcome.ambiguous_occurrences},
                                   {"files", files}};
  // The dump throws on text that is not valid UTF-8; it is evaluated before the write starts, so
  // no manifest appears in that case.
  atomic_write_text(folder / RESTORE_MANIFEST_FILENAME, manifest.dump(2));
}

void write_restore_checksums(const fs::path& folder) {
  std::vector<std::pair<std::vector<std::string>, fs::path>> files;
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
    // The link test is needed because the regular-file test follows links and would accept a link
    // to a file.
    if (entry->is_symlink() || !entry->is_regular_file()) continue;
    const fs::path relative = entry->path().lexically_relative(folder);
    // The list cannot contain its own hash. The whole relative path is compared, so a file of the
    // same name in a subfolder is still listed.
    if (relative == RESTORE_CHECKSUMS_FILENAME) continue;
    std::vector<std::string> components;
    for (const fs::path& component : relative) components.push_back(component.string());
    files.emplace_back(std::move(components), entry->path());
  }
  // Directory iteration has no defined order. Sorting by components puts "a/b" before "a.txt",
  // since "a" is a prefix of "a.txt"; plain strings would give the reverse, as '.' sorts before
  // '/'.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& [components, path] : files) {
    text += sha256_file(path) + "  " + fs::path(components.front()).string();
    for (std::size_t i = 1; i < components.size(); ++i) text += "/" + components[i];
    text += '\n';
  }
  atomic_write_text(folder / RESTORE_CHECKSUMS_FILENAME, text);
}

}  // namespace larkspan
