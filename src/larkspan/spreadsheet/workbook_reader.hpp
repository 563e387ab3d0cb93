// What the table adapter needs of any workbook reader: the sheets in order, and the cells of one
// sheet row by row from A1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/spreadsheet/cell_text.hpp"

namespace larkspan {

struct WorkbookSheet {
  std::string name;
  bool visible = true;  // false for "hidden" and "veryHidden"
  std::string part;     // OpenXML: the package part of its cells; empty when the workbook names none
};

class SheetRows {
 public:
  virtual ~SheetRows() = default;
  // The next row (empty cells as monostate, no trailing empty cells); false after the last.
  // Throws ParserSafetyError for a sheet that cannot be read safely.
  virtual bool next(std::vector<CellValue>& row) = 0;
  // The extent the sheet declares of itself, 0 when unknown; for progress and widths only.
  virtual std::int64_t declared_rows() const { return 0; }
  virtual std::int64_t declared_columns() const { return 0; }
};

// For readers of formats that store only the rows holding cells, each with its number: hands
// them out consecutively from row 1, with empty rows for the gaps.
class NumberedSheetRows : public SheetRows {
 public:
  bool next(std::vector<CellValue>& row) final;

 protected:
  // The next stored row and its number; false after the last. Throws ParserSafetyError when the
  // number does not follow the one before it or lies beyond the sheet limit.
  virtual bool read_row(std::vector<CellValue>& row, std::int64_t& number) = 0;

 private:
  std::int64_t yielded_ = 0;
  std::int64_t last_number_ = 0;
  std::optional<std::vector<CellValue>> pending_;  // a row read ahead of the gap before it
  bool finished_ = false;
};

inline constexpr std::int64_t WORKBOOK_MAX_ROWS = 1048576;
inline constexpr std::int64_t WORKBOOK_MAX_COLUMNS = 16384;

// Puts a non-empty value at `column` (from 1) of a row filled from the left. Throws
// ParserSafetyError for a column at or before the last one filled or beyond the sheet limit.
void place_cell(std::vector<CellValue>& row, std::int64_t column, CellValue value);

// A whole double as an integer (as spreadsheet programs write whole numbers), else the double.
CellValue whole_or_double(double number);

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  virtual const std::vector<WorkbookSheet>& sheets() const = 0;
  // The rows of sheets()[index]. The reader must outlive them; some readers allow only one sheet
  // to be read at a time.
  virtual std::unique_ptr<SheetRows> rows(std::size_t index) const = 0;
};

// The reader for the source's suffix (case-insensitive): .xlsx and .xlsm through our OpenXML
// reader, .xlsb through our BIFF12 reader, .xls through freexl. Throws EncryptedContainerError for an encrypted or
// password-protected workbook, ParserSafetyError for one that cannot be read safely, and
// UnsupportedFormatError for any other suffix. A scratch folder lets the shared strings of a
// large workbook leave memory (shared_strings.hpp).
std::unique_ptr<WorkbookReader> open_workbook(const std::filesystem::path& path, std::string_view suffix,
                                              const std::optional<std::filesystem::path>& scratch_folder = std::nullopt);

}  // namespace larkspan
