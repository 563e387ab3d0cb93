/*
 * Reads legacy workbooks through freexl as rows of CellValue, and chooses the reader for each
 * supported suffix. XlsReader owns the freexl handle: its constructor turns away encrypted files
 * and collects the sheet names, and rows() selects a sheet in the handle and lends it to an
 * XlsSheetRows. The selection is state of the handle, not of the rows, so one sheet must be
 * finished before the next is requested.
 */
#include "larkspan/spreadsheet/xls_reader.hpp"

#include <freexl.h>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/xlsb_reader.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "larkspan/spreadsheet/zip_package.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// Walks the selected sheet by row and column number. The handle is borrowed and is not closed
// here.
class XlsSheetRows : public SheetRows {
 public:
  XlsSheetRows(const void* handle, unsigned rows, unsigned short columns)
      : handle_(handle), rows_(rows), columns_(columns) {}

  bool next(std::vector<CellValue>& row) override {
    if (next_row_ >= rows_) return false;
    row.clear();
    for (unsigned short column = 0; column < columns_; ++column) {
      FreeXL_CellValue cell;
      if (freexl_get_cell_value(handle_, next_row_, column, &cell) != FREEXL_OK) {
        throw ParserSafetyError("legacy workbook cell cannot be read");
      }
      CellValue value = cell_value(cell);
      if (std::holds_alternative<std::monostate>(value)) continue;
      // The row grows only when a value turns up, which fills gaps with monostate and leaves
      // trailing empty cells out: values in columns 0 and 3 give four entries. A row without
      // values comes back empty, with true, so row numbers stay in step.
      row.resize(column + 1u);
      row.back() = std::move(value);
    }
    ++next_row_;
    return true;
  }

  std::int64_t declared_rows() const override { return rows_; }
  std::int64_t declared_columns() const override { return columns_; }

 private:
  static CellValue cell_value(const FreeXL_CellValue& cell) {
    switch (cell.type) {
      case FREEXL_CELL_INT:
        return static_cast<std::int64_t>(cell.value.int_value);
      case FREEXL_CELL_DOUBLE:
        // BIFF stores every number as a double.
        return whole_or_double(cell.value.double_value);
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT:
      case FREEXL_CELL_DATE:  // already "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS"
      case FREEXL_CELL_DATETIME:
      case FREEXL_CELL_TIME: {
        const std::string text = cell.value.text_value == nullptr ? std::string() : cell.value.text_value;
        // Text is checked here, so that invalid bytes stop the reading instead of travelling on as
        // cell text.
        if (!is_valid_utf8(text)) throw ParserSafetyError("legacy workbook text is not valid UTF-8");
        return text;
      }
      // Null cells, and any type not listed above, count as absent.
      default:
        return std::monostate();
    }
  }

  const void* handle_;
  unsigned rows_;
  unsigned short columns_;
  unsigned next_row_ = 0;
};

}  // namespace

XlsReader::XlsReader(const fs::path& path) {
  // An encrypted OpenXML package is an OLE container too; freexl would only call it malformed.
  if (is_encrypted_ole_package(path)) throw EncryptedContainerError("workbook is encrypted");
  if (freexl_open(path.c_str(), &handle_) != FREEXL_OK) {
    // A failed open may still have set the handle, and the destructor does not run for a
    // constructor that throws.
    if (handle_ != nullptr) freexl_close(handle_);
    throw ParserSafetyError("legacy workbook cannot be opened");
  }
  // freexl stops at the encryption record of a password-protected workbook and hands back no
  // handle, while reporting success.
  if (handle_ == nullptr) throw EncryptedContainerError("workbook is password-protected");
  // For the same reason every failure from here on has to close the handle before it is passed on.
  try {
    unsigned password = 0;
    if (freexl_get_info(handle_, FREEXL_BIFF_PASSWORD, &password) != FREEXL_OK) {
      throw ParserSafetyError("legacy workbook cannot be enumerated");
    }
    if (password == FREEXL_BIFF_OBFUSCATED) throw EncryptedContainerError("workbook is password-protected");
    unsigned count = 0;
    if (freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) {
      throw ParserSafetyError("legacy workbook cannot be enumerated");
    }
    for (unsigned i = 0; i < count; ++i) {
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK) {
        throw ParserSafetyError("legacy worksheet name cannot be read");
      }
      std::string text = name == nullptr ? std::string() : name;
      if (!is_valid_utf8(text)) throw ParserSafetyError("legacy worksheet name is not valid UTF-8");
      // Every sheet is entered as visible, as freexl does not tell, and without a part, as there
      // is no package.
      sheets_.push_back(WorkbookSheet{std::move(text), true, ""});
    }
  } catch (...) {
    freexl_close(handle_);
    throw;
  }
}

XlsReader::~XlsReader() { freexl_close(handle_); }

std::unique_ptr<SheetRows> XlsReader::rows(std::size_t index) const {
  unsigned rows = 0;
  unsigned short columns = 0;
  // The index is checked first, so the cast to freexl's 16-bit sheet number sees only indexes of
  // listed sheets. The dimensions are those of the sheet just selected, so the order of the calls
  // matters.
  if (index >= sheets_.size() || freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index)) != FREEXL_OK ||
      freexl_worksheet_dimensions(handle_, &rows, &columns) != FREEXL_OK) {
    throw ParserSafetyError("legacy worksheet cannot be read");
  }
  return std::make_unique<XlsSheetRows>(handle_, rows, columns);
}

std::unique_ptr<WorkbookReader> open_workbook(const fs::path& path, std::string_view suffix,
                                              const std::optional<fs::path>& scratch_folder) {
  // Only valid UTF-8 is folded. Other bytes are compared as they are, match none of the suffixes
  // and end in UnsupportedFormatError.
  const std::string folded = is_valid_utf8(suffix) ? case_fold(suffix) : std::string(suffix);
  if (folded == ".xlsx" || folded == ".xlsm") return std::make_unique<XlsxReader>(path, scratch_folder);
  if (folded == ".xls") return std::make_unique<XlsReader>(path);
  if (folded == ".xlsb") return std::make_unique<XlsbReader>(path, scratch_folder);
  throw UnsupportedFormatError("no reader for this workbook kind");
}

}  // namespace larkspan
