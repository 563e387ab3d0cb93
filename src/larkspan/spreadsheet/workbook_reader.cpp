/*
 * Shared steps for workbook readers: numbering rows without gaps, filling a row from the left and
 * turning whole doubles into integers.
 */
#include "larkspan/spreadsheet/workbook_reader.hpp"

#include <cmath>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

constexpr double WHOLE_DOUBLE_LIMIT = 9007199254740992.0;  // 2^53: every whole double below is exact

}  // namespace

// With stored rows 1 and 4, the calls give row 1, two empty rows while row 4 waits in pending_,
// then row 4.
bool NumberedSheetRows::next(std::vector<CellValue>& row) {
  if (!pending_ && !finished_) {
    std::vector<CellValue> read;
    std::int64_t number = 0;
    if (read_row(read, number)) {
      // last_number_ starts at 0, so a row numbered 0 or below is refused as well.
      if (number <= last_number_ || number > WORKBOOK_MAX_ROWS) throw ParserSafetyError("worksheet rows out of order");
      last_number_ = number;
      pending_ = std::move(read);
    } else {
      finished_ = true;
    }
  }
  if (!pending_) return false;
  ++yielded_;
  if (yielded_ < last_number_) {
    row.clear();
    return true;
  }
  row = std::move(*pending_);
  pending_.reset();
  return true;
}

void place_cell(std::vector<CellValue>& row, std::int64_t column, CellValue value) {
  if (column <= static_cast<std::int64_t>(row.size()) || column > WORKBOOK_MAX_COLUMNS) {
    throw ParserSafetyError("worksheet cells out of order");
  }
  // Skipped columns become monostate, and the row's size stays equal to the last column filled.
  row.resize(static_cast<std::size_t>(column));
  row.back() = std::move(value);
}

CellValue whole_or_double(double number) {
  // The range is tested before the cast, which is undefined for a double that the integer type
  // cannot hold.
  if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < WHOLE_DOUBLE_LIMIT) {
    return static_cast<std::int64_t>(number);
  }
  return number;
}

}  // namespace larkspan
