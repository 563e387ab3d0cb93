// Binary OpenXML workbooks (.xlsb): the same package as .xlsx (read through ZipPackage, with its
// relationships in XML), but workbook, shared strings, styles and sheets are BIFF12 record
// streams. Records are read one at a time, so memory stays bounded by one record and the shared
// strings (which leave memory past their budget when a scratch folder is given).
#pragma once

#include <memory>
#include <optional>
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
  // Shared strings beyond their memory budget go to unnamed files in `scratch_folder`.
  explicit XlsbReader(const std::filesystem::path& path,
                      std::optional<std::filesystem::path> scratch_folder = std::nullopt);

  const std::vector<WorkbookSheet>& sheets() const override { return sheets_; }
  // Several sheets may be read at once.
  std::unique_ptr<SheetRows> rows(std::size_t index) const override;

 private:
  ZipPackage package_;
  std::vector<WorkbookSheet> sheets_;
  SharedStringTable shared_strings_;
  std::vector<NumberFormatKind> style_kinds_;
  bool date_1904_ = false;
};

}  // namespace larkspan
