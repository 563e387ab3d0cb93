#include "larkspan/spreadsheet/xlsx_table_writer.hpp"

#include <utility>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/cell_text.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_SHEET_TITLE = 28;
constexpr std::size_t UNIQUE_TITLE_STEM = 25;

lxw_format* add_format(lxw_workbook* workbook) {
  lxw_format* format = workbook_add_format(workbook);
  if (format == nullptr) check_workbook(LXW_ERROR_MEMORY_MALLOC_FAILED);
  format_set_bold(format);
  return format;
}

std::string first_code_points(const std::string& text, std::size_t count) {
  const std::u32string wide = to_utf32(text);
  return to_utf8(std::u32string_view(wide).substr(0, count));
}

}  // namespace

XlsxTableWriter::XlsxTableWriter(fs::path output, fs::path temporary)
    : workbook_(std::move(output), std::move(temporary)) {
  header_ = add_format(workbook_.get());
  format_set_font_color(header_, LXW_COLOR_WHITE);
  format_set_pattern(header_, LXW_PATTERN_SOLID);
  format_set_bg_color(header_, HEADER_FILL_COLOR);
  bold_ = add_format(workbook_.get());
}

std::string XlsxTableWriter::add_sheet(std::string_view title, std::uint16_t frozen_columns, bool exact) {
  lxw_workbook* workbook = workbook_.get();
  std::string chosen(title);
  if (!exact) {
    const std::string preferred = sanitize_component(title, "Sheet", MAX_SHEET_TITLE);
    chosen = preferred;
    for (int n = 2; titles_.contains(case_fold(chosen)); ++n) {
      chosen = first_code_points(preferred, UNIQUE_TITLE_STEM) + "_" + std::to_string(n);
    }
  }
  sheet_ = workbook_add_worksheet(workbook, chosen.c_str());
  if (sheet_ == nullptr) throw std::runtime_error("workbook could not be written: sheet title refused");
  titles_.insert(case_fold(chosen));
  worksheet_freeze_panes(sheet_, 1, frozen_columns);
  next_row_ = 0;
  return chosen;
}

void XlsxTableWriter::append_row(const std::vector<std::string>& cells, RowStyle style) {
  if (sheet_ == nullptr) throw std::logic_error("no sheet to write to");
  if (cells.size() > LXW_COL_MAX || next_row_ >= LXW_ROW_MAX) {
    throw std::runtime_error("workbook could not be written: the table exceeds the sheet limits");
  }
  lxw_format* format = style == RowStyle::HEADER ? header_ : style == RowStyle::BOLD ? bold_ : nullptr;
  for (std::size_t column = 0; column < cells.size(); ++column) {
    if (cells[column].empty()) continue;
    const std::string clean = strip_spreadsheet_controls(cells[column]);
    check_workbook(worksheet_write_string(sheet_, next_row_, static_cast<lxw_col_t>(column), clean.c_str(), format));
  }
  ++next_row_;
}

}  // namespace larkspan
