// A read-only reader of OpenXML workbooks (.xlsx, .xlsm) that yields typed cell values row by
// row. It reads the package through ZipPackage and XmlStream, so nothing outside the file is
// reached and every part is streamed; only the shared strings and the styles' number formats are
// held, the strings on disk past a budget (shared_strings.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/spreadsheet/cell_text.hpp"
#include "larkspan/spreadsheet/shared_strings.hpp"
#include "larkspan/spreadsheet/workbook_reader.hpp"
#include "larkspan/spreadsheet/xml_stream.hpp"
#include "larkspan/spreadsheet/zip_package.hpp"

namespace larkspan {


// How a number format shows a serial number.
enum class NumberFormatKind { NUMBER, DATE, TIME, DATE_TIME };

// From the built-in format id or, for custom formats, the format code: elapsed-time formats
// ("[h]:mm") stay numbers.
NumberFormatKind number_format_kind(int format_id, const std::string& format_code);

// A serial day number of the workbook's date system as the kind's value, or the number itself
// when it names no calendar day (negative, past 9999-12-31, or the 1900 system's 29 February).
CellValue serial_to_cell_value(double serial, NumberFormatKind kind, bool date_1904);

// The rows of one sheet, from row 1 and column A whatever the first used cell, so that row r and
// column c of what it yields are the sheet's own cell positions.
class XlsxSheetRows : public NumberedSheetRows {
 public:
  XlsxSheetRows(std::unique_ptr<XmlStream> xml, const SharedStringTable& shared_strings,
                const std::vector<NumberFormatKind>& style_kinds, bool date_1904);

  // Rows end after the last row element. Besides the ordering and limits of NumberedSheetRows,
  // a malformed part or a shared-string index that does not exist throws ParserSafetyError.
  // The sheet's dimension element, known once the first row was asked for.
  std::int64_t declared_rows() const override { return declared_rows_; }
  std::int64_t declared_columns() const override { return declared_columns_; }

 private:
  bool read_row(std::vector<CellValue>& row, std::int64_t& number) override;
  CellValue read_cell(std::string_view type, std::size_t style);

  std::unique_ptr<XmlStream> xml_;
  const SharedStringTable& shared_strings_;
  const std::vector<NumberFormatKind>& style_kinds_;
  bool date_1904_;
  std::int64_t declared_rows_ = 0;
  std::int64_t declared_columns_ = 0;
  std::int64_t last_number_ = 0;
};

class XlsxReader : public WorkbookReader {
 public:
  // Opens and checks the package and reads the workbook, its relationships, shared strings and
  // styles. Throws EncryptedContainerError for an encrypted workbook and ParserSafetyError for
  // anything it cannot read safely (see ZipPackage and XmlStream). Shared strings beyond their
  // memory budget go to unnamed files in `scratch_folder` when one is given.
  explicit XlsxReader(const std::filesystem::path& path,
                      std::optional<std::filesystem::path> scratch_folder = std::nullopt,
                      std::size_t shared_strings_budget = SHARED_STRINGS_MEMORY_BYTES);

  const std::vector<WorkbookSheet>& sheets() const override { return sheets_; }
  bool date_1904() const { return date_1904_; }
  // A sheet without a part has no rows. Several sheets may be read at once.
  std::unique_ptr<SheetRows> rows(std::size_t index) const override;

 private:
  ZipPackage package_;
  std::vector<WorkbookSheet> sheets_;
  SharedStringTable shared_strings_;
  std::vector<NumberFormatKind> style_kinds_;  // by cell format index
  bool date_1904_ = false;
};

// Column and row (from 1) of a cell reference such as "B7" or "$B$7"; nothing for anything else.
std::optional<std::pair<std::int64_t, std::int64_t>> cell_reference_position(std::string_view reference);

}  // namespace larkspan
