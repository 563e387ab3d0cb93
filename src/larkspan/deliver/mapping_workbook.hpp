// The mapping workbook: the one delivered file that holds original values beside their
// replacements, kept locally by the user and read back by the restore. Its layout is fixed
// here; readers rely on the sheet names, the headers and the "映射格式" row.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/base/progress.hpp"
#include "larkspan/records/enums.hpp"


namespace larkspan {
class MappingJournal;
class ZipWriter;
struct MappingExportRow;
}  // namespace larkspan

namespace larkspan {

// Data rows per mapping sheet, safely below the 1,048,576-row limit of a worksheet.
inline constexpr std::int64_t MAPPING_ROWS_PER_SHEET = 1000000;
inline constexpr std::string_view MAPPING_FILENAME = "1_LarkSpan_脱敏对应表_禁止上传.xlsx";
// The safe-data folder delivered beside the workbook.
inline constexpr std::string_view DATA_FOLDER_NAME = "2_LarkSpan_脱敏后完整数据_可分析";
inline constexpr std::string_view MAPPING_SCHEMA = "io.larkspan.plaintext-mapping/2";
// A workbook without a "映射格式" row counts as the earlier schema "/1".
inline constexpr std::array<std::string_view, 2> SUPPORTED_MAPPING_SCHEMAS = {MAPPING_SCHEMA,
                                                                            "io.larkspan.plaintext-mapping/1"};
inline constexpr std::array<std::string_view, 6> MAPPING_HEADERS = {
    "序号", "敏感类型", "脱敏前原值（敏感）", "脱敏后值", "关联病例ID", "关联TraceID"};
inline constexpr std::string_view MAPPING_INFO_SHEET = "请先阅读";
inline constexpr std::string_view MAPPING_SHEET_PREFIX = "对应表_";

// Indexed by the declaration order of EntityType.
extern const std::array<std::pair<EntityType, std::string_view>, 22> ENTITY_LABELS_ZH;
std::string_view entity_label_zh(EntityType entity_type);

// Removes U+0000..U+0008, U+000B, U+000C and U+000E..U+001F, which a workbook cannot hold;
// tab, line feed and carriage return stay.
std::string strip_xlsx_control_characters(std::string_view text);

// What the "请先阅读" sheet states about the delivery.
struct MappingWorkbookFacts {
  std::string project_id;
  std::string project_name;
  std::string data_manifest_sha256;
  // Absent or empty: every entity type value, sorted.
  std::optional<std::vector<std::string>> selected_entity_types{};
  std::string selection_origin = "manual_or_default";
  // Absent or empty: "未记录".
  std::optional<std::vector<std::string>> discovered_entity_types{};
  // Absent: "未记录".
  std::optional<bool> discovery_complete{};
};

// Streams one mapping workbook to disk in constant memory: rows are appended once and never
// revisited, each sheet's rows deflated (at zlib's fastest level) into the archive as they come.
// Nothing appears at the output path until save() succeeds; until then the bytes live in the
// owner-only temporary file "." + name + ".larkspan-tmp" beside it, which the destructor removes
// whenever save() did not complete. No other file is written, so original values never reach a
// shared temporary folder.
//
// Every operation throws std::system_error for file failures and std::runtime_error for a
// workbook that cannot be written (e.g. a cell text over 32,767 characters).
class MappingWorkbookWriter {
 public:
  // rows_per_sheet exists so that the sheet split can be exercised without a million rows.
  explicit MappingWorkbookWriter(std::filesystem::path output_path,
                                 std::int64_t rows_per_sheet = MAPPING_ROWS_PER_SHEET);
  MappingWorkbookWriter(const MappingWorkbookWriter&) = delete;
  MappingWorkbookWriter& operator=(const MappingWorkbookWriter&) = delete;
  // Removes the temporary unless save() succeeded.
  ~MappingWorkbookWriter();

  // The "请先阅读" sheet; call once, first. `row_total` is the number of rows append_row will
  // then be given: each sheet states its extent before its rows, and save() refuses a workbook
  // whose rows differ from it.
  void write_info_sheet(const MappingWorkbookFacts& facts, std::int64_t unique_count, std::int64_t row_total);
  // A new "对应表_<n>" sheet with its header row; append_row starts further ones by itself.
  void start_mapping_sheet();
  // Appends one row (starting the next sheet when the current one is full) and returns its
  // running number, counted from 1 across the whole workbook.
  std::int64_t append_row(const MappingExportRow& row);
  // Writes the workbook, flushes it, restricts it to the owner and moves it over the output
  // path in one step. The writer accepts nothing afterwards.
  const std::filesystem::path& save();

  std::int64_t rows_written() const noexcept { return rows_written_; }

 private:
  // Ends the mapping sheet being streamed, if any.
  void end_mapping_sheet();
  // Hands the current sheet's buffered rows to the archive.
  void flush_rows();

  std::filesystem::path output_path_;
  std::filesystem::path temporary_;
  std::int64_t rows_per_sheet_;
  std::unique_ptr<ZipWriter> archive_;
  std::vector<std::string> sheet_names_;
  std::string xml_;          // the streamed sheet's rows not yet in the archive
  bool streaming_ = false;   // a mapping sheet's member is open in the archive
  bool saved_ = false;
  std::int64_t announced_rows_ = 0;     // the row total given with the info sheet
  std::int64_t expected_in_sheet_ = 0;  // the rows the current mapping sheet states it holds
  std::int64_t mapping_sheet_count_ = 0;
  std::int64_t rows_in_sheet_ = 0;
  std::int64_t rows_written_ = 0;
};

// Writes the journal's mapping workbook atomically at output_path (see MappingWorkbookWriter); on
// any failure nothing is left at output_path and no temporary file remains. progress may be
// empty. Returns output_path.
std::filesystem::path export_mapping_workbook(MappingJournal& journal, const std::filesystem::path& output_path,
                                              const MappingWorkbookFacts& facts,
                                              const ProgressCallback& progress = {});

}  // namespace larkspan
