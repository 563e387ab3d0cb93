// An .xlsx workbook of text sheets for reports of millions of rows. The rows of one sheet at a
// time stream straight into the archive, deflated at zlib's fastest level as they arrive, where
// the table writer passes every row through a scratch file compressed at the default level when
// the workbook is saved. Other sheets may be filled in any order meanwhile; they are held in
// memory until save, so they must stay small. Every sheet has its first row frozen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/spreadsheet/xlsx_table_writer.hpp"

namespace larkspan {

class ZipWriter;

class XlsxStreamWriter {
 public:
  // Creates `temporary` owner-only (a leftover of that name is replaced, never followed); the
  // workbook is built there and renamed over `output` by save(). Throws std::system_error.
  XlsxStreamWriter(std::filesystem::path output, std::filesystem::path temporary);
  XlsxStreamWriter(const XlsxStreamWriter&) = delete;
  XlsxStreamWriter& operator=(const XlsxStreamWriter&) = delete;
  // Removes the temporary unless save() succeeded.
  ~XlsxStreamWriter();

  // Adds a sheet titled exactly `title` at the end of the tab order and returns its number for
  // append_row. A `streamed` sheet's rows go into the archive as they come; adding the next
  // streamed sheet ends it. Throws std::runtime_error("workbook could not be written: sheet title
  // refused") for an empty title, one over 31 characters, holding []:*?/\, quoted, or taken
  // (letter case ignored).
  std::size_t add_sheet(std::string_view title, bool streamed);
  // Appends a row of text cells to `sheet`, each text without the control characters
  // SpreadsheetML cannot hold; empty texts stay empty cells. Throws std::runtime_error
  // "workbook could not be written: the table exceeds the sheet limits" beyond 1,048,576 rows or
  // 16,384 columns, "workbook could not be written: String exceeds Excel's limit of 32,767
  // characters." for a longer text; std::logic_error for a streamed sheet already ended.
  void append_row(std::size_t sheet, std::span<const std::string_view> cells, RowStyle style = RowStyle::PLAIN);

  // Ends every sheet, writes the workbook parts, flushes the file to storage and renames it over
  // the output. Throws std::system_error or std::runtime_error; the temporary is then removed.
  void save();

 private:
  struct Sheet {
    std::string title;
    bool streamed = false;
    bool ended = false;
    std::uint32_t rows = 0;
    std::string xml;  // not yet in the archive
  };

  void end_streamed_sheet();
  void flush_streamed(Sheet& sheet);

  std::filesystem::path output_;
  std::filesystem::path temporary_;
  std::unique_ptr<ZipWriter> archive_;
  std::vector<Sheet> sheets_;
  std::set<std::string> folded_titles_;
  std::size_t streaming_ = SIZE_MAX;  // the sheet whose member is open in the archive
  bool saved_ = false;
};

}  // namespace larkspan
