// What the table adapter needs of any workbook reader: the sheets in order, and the cells of one
// sheet row by row from A1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  virtual const std::vector<WorkbookSheet>& sheets() const = 0;
  // The rows of sheets()[index]. The reader must outlive them; some readers allow only one sheet
  // to be read at a time.
  virtual std::unique_ptr<SheetRows> rows(std::size_t index) const = 0;
};

// The reader for the source's suffix (case-insensitive): .xlsx and .xlsm through our OpenXML
// reader, .xls through freexl. Throws EncryptedContainerError for an encrypted or
// password-protected workbook, ParserSafetyError for one that cannot be read safely, and
// UnsupportedFormatError for any other suffix.
std::unique_ptr<WorkbookReader> open_workbook(const std::filesystem::path& path, std::string_view suffix);

}  // namespace larkspan
