/*
 * Turns rows of strings or typed values into cells of a libxlsxwriter workbook that
 * PrivateWorkbook holds. The constructor creates the shared formats once, and the rows refer to
 * them. add_sheet makes its sheet the current one and resets next_row_, so rows go only to the
 * sheet added last, from top to bottom. Both append methods check the room first and advance
 * next_row_ once the row's last cell is written.
 */
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"

#include <utility>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/cell_text.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_SHEET_TITLE = 28;
// Leaves room for a suffix of up to six characters, "_99999", within Excel's 31 characters for a
// title.
constexpr std::size_t UNIQUE_TITLE_STEM = 25;

lxw_format* add_format(lxw_workbook* workbook) {
  lxw_format* format = workbook_add_format(workbook);
  if (format == nullptr) check_workbook(LXW_ERROR_MEMORY_MALLOC_FAILED);
  return format;
}

lxw_format* add_header_format(lxw_workbook* workbook, std::uint32_t fill) {
  lxw_format* format = add_format(workbook);
  format_set_bold(format);
  format_set_font_color(format, LXW_COLOR_WHITE);
  format_set_pattern(format, LXW_PATTERN_SOLID);
  // With a solid pattern libxlsxwriter shows the background color as the fill.
  format_set_bg_color(format, fill);
  return format;
}

lxw_format* add_number_format(lxw_workbook* workbook, const char* number_format) {
  lxw_format* format = add_format(workbook);
  format_set_num_format(format, number_format);
  return format;
}

lxw_datetime to_datetime(const CellDate& date, const CellTime& time) {
  // The seconds carry the fraction: 5 seconds and 250,000 microseconds become 5.25.
  return {date.year, date.month, date.day, time.hour, time.minute, time.second + time.microsecond / 1e6};
}

std::string first_code_points(const std::string& text, std::size_t count) {
  // Cutting in UTF-32 keeps a multi-byte UTF-8 character from being split; a shorter text comes
  // back whole.
  const std::u32string wide = to_utf32(text);
  return to_utf8(std::u32string_view(wide).substr(0, count));
}

}  // namespace

XlsxTableWriter::XlsxTableWriter(fs::path output, fs::path temporary, WriteDurability durability)
    : workbook_(std::move(output), std::move(temporary), "workbook", durability) {
  header_ = add_header_format(workbook_.get(), HEADER_FILL_COLOR);
  sensitive_header_ = add_header_format(workbook_.get(), SENSITIVE_HEADER_FILL_COLOR);
  bold_ = add_format(workbook_.get());
  format_set_bold(bold_);
  // Excel stores dates and times as plain numbers, and only the format makes them show as such.
  date_ = add_number_format(workbook_.get(), "yyyy-mm-dd");
  date_time_ = add_number_format(workbook_.get(), "yyyy-mm-dd hh:mm:ss");
  time_ = add_number_format(workbook_.get(), "hh:mm:ss");
}

std::string XlsxTableWriter::add_sheet(std::string_view title, std::uint16_t frozen_columns, bool exact) {
  lxw_workbook* workbook = workbook_.get();
  std::string chosen(title);
  if (!exact) {
    const std::string preferred = sanitize_component(title, "Sheet", MAX_SHEET_TITLE);
    chosen = preferred;
    // Each try starts again from the preferred title, so suffixes do not pile up: with "report"
    // and "report_2" taken, "Report" becomes "Report_3". The comparison ignores letter case, as
    // Excel's does.
    for (int n = 2; titles_.contains(case_fold(chosen)); ++n) {
      chosen = first_code_points(preferred, UNIQUE_TITLE_STEM) + "_" + std::to_string(n);
    }
  }
  // libxlsxwriter returns null for a title it rejects. sheet_ is then null too, so check_room
  // refuses rows until a later add_sheet succeeds.
  sheet_ = workbook_add_worksheet(workbook, chosen.c_str());
  if (sheet_ == nullptr) throw std::runtime_error("workbook could not be written: sheet title refused");
  titles_.insert(case_fold(chosen));
  worksheet_freeze_panes(sheet_, 1, frozen_columns);
  next_row_ = 0;
  return chosen;
}

void XlsxTableWriter::check_room(std::size_t columns) const {
  if (sheet_ == nullptr) throw std::logic_error("no sheet to write to");
  // columns is a count and next_row_ an index from 0, hence the different comparisons: 16,384
  // columns fit, and the last row written has index 1,048,575.
  if (columns > LXW_COL_MAX || next_row_ >= LXW_ROW_MAX) {
    throw std::runtime_error("workbook could not be written: the table exceeds the sheet limits");
  }
}

void XlsxTableWriter::append_values(const std::vector<CellValue>& cells) {
  check_room(cells.size());
  for (std::size_t index = 0; index < cells.size(); ++index) {
    const auto column = static_cast<lxw_col_t>(index);
    const CellValue& cell = cells[index];
    // A value that matches no branch below leaves this unchanged, so its cell stays empty without
    // an error.
    lxw_error error = LXW_NO_ERROR;
    if (const auto* text = std::get_if<std::string>(&cell)) {
      if (text->empty()) continue;
      error = worksheet_write_string(sheet_, next_row_, column, strip_spreadsheet_controls(*text).c_str(), nullptr);
    } else if (const auto* flag = std::get_if<bool>(&cell)) {
      error = worksheet_write_boolean(sheet_, next_row_, column, *flag ? 1 : 0, nullptr);
    } else if (const auto* whole = std::get_if<std::int64_t>(&cell)) {
      // Excel numbers are doubles, so whole numbers beyond 2^53 may be rounded.
      error = worksheet_write_number(sheet_, next_row_, column, static_cast<double>(*whole), nullptr);
    } else if (const auto* number = std::get_if<double>(&cell)) {
      error = worksheet_write_number(sheet_, next_row_, column, *number, nullptr);
    } else if (const auto* date = std::get_if<CellDate>(&cell)) {
      lxw_datetime when = to_datetime(*date, {});
      error = worksheet_write_datetime(sheet_, next_row_, column, &when, date_);
    } else if (const auto* moment = std::get_if<CellDateTime>(&cell)) {
      lxw_datetime when = to_datetime(moment->date, moment->time);
      error = worksheet_write_datetime(sheet_, next_row_, column, &when, date_time_);
    } else if (const auto* time = std::get_if<CellTime>(&cell)) {
      // A time of day alone is stored as the fraction of a day it is.
      const double seconds = time->hour * 3600.0 + time->minute * 60.0 + time->second + time->microsecond / 1e6;
      // 06:30:00 is 23,400 seconds, stored as 23,400 / 86,400 = 0.2708.
      error = worksheet_write_number(sheet_, next_row_, column, seconds / 86400.0, time_);
    }
    check_workbook(error);
  }
  ++next_row_;
}

void XlsxTableWriter::append_row(const std::vector<std::string>& cells, RowStyle style) {
  check_room(cells.size());
  // A plain row passes a null format, which libxlsxwriter takes as the default one.
  lxw_format* format = style == RowStyle::HEADER             ? header_
                       : style == RowStyle::SENSITIVE_HEADER ? sensitive_header_
                       : style == RowStyle::BOLD             ? bold_
                                                             : nullptr;
  for (std::size_t column = 0; column < cells.size(); ++column) {
    if (cells[column].empty()) continue;
    const std::string clean = strip_spreadsheet_controls(cells[column]);
    check_workbook(worksheet_write_string(sheet_, next_row_, static_cast<lxw_col_t>(column), clean.c_str(), format));
  }
  // Advances even when every cell was empty, so a blank row keeps its place in the sheet.
  ++next_row_;
}

}  // namespace larkspan
