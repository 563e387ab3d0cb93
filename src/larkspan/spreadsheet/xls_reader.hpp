// Legacy BIFF workbooks (.xls) read through freexl, which decodes cell values and sheet names
// only: comments, macros, links and visibility stay out of reach.
#pragma once

#include "larkspan/spreadsheet/workbook_reader.hpp"

namespace larkspan {

class XlsReader : public WorkbookReader {
 public:
  // Throws EncryptedContainerError for a password-protected workbook (or an encrypted OpenXML
  // package under this name) and ParserSafetyError for anything freexl cannot open.
  explicit XlsReader(const std::filesystem::path& path);
  XlsReader(const XlsReader&) = delete;
  XlsReader& operator=(const XlsReader&) = delete;
  ~XlsReader() override;

  const std::vector<WorkbookSheet>& sheets() const override { return sheets_; }
  // freexl reads one sheet at a time: asking for another sheet ends the rows handed out before.
  std::unique_ptr<SheetRows> rows(std::size_t index) const override;

 private:
  const void* handle_ = nullptr;
  std::vector<WorkbookSheet> sheets_;
};

}  // namespace larkspan
