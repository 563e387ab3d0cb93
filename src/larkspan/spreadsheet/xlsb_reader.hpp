// Binary OpenXML workbooks (.xlsb): the same package as .xlsx (read through ZipPackage, with its
// relationships in XML), but workbook, shared strings, styles and sheets are BIFF12 record
// streams. Records are read one at a time, so memory stays bounded by the shared strings and one
// record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "larkspan/spreadsheet/workbook_reader.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "larkspan/spreadsheet/zip_package.hpp"

namespace larkspan {

class XlsbReader : public WorkbookReader {
 public:
  // Throws EncryptedContainerError for an encrypted workbook and ParserSafetyError for anything
  // it cannot read safely (see ZipPackage), or a record stream that is cut short or malformed.
  explicit XlsbReader(const std::filesystem::path& path);

  const std::vector<WorkbookSheet>& sheets() const override { return sheets_; }
  // Several sheets may be read at once.
  std::unique_ptr<SheetRows> rows(std::size_t index) const override;

 private:
  ZipPackage package_;
  std::vector<WorkbookSheet> sheets_;
  std::vector<std::string> shared_strings_;
  std::vector<NumberFormatKind> style_kinds_;
  bool date_1904_ = false;
};

}  // namespace larkspan
