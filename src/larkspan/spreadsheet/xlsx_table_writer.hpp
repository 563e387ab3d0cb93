// Writes generated tables as an .xlsx workbook, streamed row by row (the library's constant-memory
// mode keeps one row in memory). No cell is ever a formula: texts are written as text cells.
// The workbook is built in a private temporary beside the target and renamed over it on save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/spreadsheet/cell_text.hpp"
#include "larkspan/spreadsheet/private_workbook.hpp"

namespace larkspan {

inline constexpr std::uint32_t HEADER_FILL_COLOR = 0x315B7D;
inline constexpr std::uint32_t SENSITIVE_HEADER_FILL_COLOR = 0x8B1E2D;

enum class RowStyle {
  PLAIN,
  HEADER,  // bold white on a solid 315B7D fill
  SENSITIVE_HEADER,  // bold white on a solid 8B1E2D fill: the columns below hold original values
  BOLD,
};

class XlsxTableWriter {
 public:
  // See PrivateWorkbook: the temporary is removed unless save() succeeds.
  XlsxTableWriter(std::filesystem::path output, std::filesystem::path temporary,
                  WriteDurability durability = WriteDurability::FLUSHED);

  // Starts a sheet titled `title`, or a free title derived from it (sanitised, at most 28
  // characters; "_2", "_3", ... after its first 25 when taken) unless `exact`. `frozen_columns`
  // columns and one row are frozen. Returns the title used.
  std::string add_sheet(std::string_view title, std::uint16_t frozen_columns, bool exact = false);
  // Appends a row to the current sheet, each text without the control characters SpreadsheetML
  // cannot hold; empty texts stay empty cells. Throws std::runtime_error beyond the sheet limits.
  void append_row(const std::vector<std::string>& cells, RowStyle style = RowStyle::PLAIN);
  // Appends a row of typed values: texts as text cells (without the control characters
  // SpreadsheetML cannot hold), numbers, booleans, and dates and times with a date format, so that
  // a copy keeps the types of its source. Absent values stay empty cells.
  void append_values(const std::vector<CellValue>& cells);
  std::size_t sheet_count() const { return titles_.size(); }

  // Writes the workbook and renames it over the output (PrivateWorkbook::save).
  void save() { workbook_.save(); }

 private:
  void check_room(std::size_t columns) const;

  PrivateWorkbook workbook_;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* header_ = nullptr;
  lxw_format* sensitive_header_ = nullptr;
  lxw_format* bold_ = nullptr;
  lxw_format* date_ = nullptr;
  lxw_format* date_time_ = nullptr;
  lxw_format* time_ = nullptr;
  std::set<std::string> titles_;
  std::uint32_t next_row_ = 0;
};

}  // namespace larkspan
