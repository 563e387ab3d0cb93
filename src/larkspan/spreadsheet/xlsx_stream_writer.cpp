/*
 * Writes a workbook as a zip archive of XML parts while its rows arrive. Each sheet gathers its
 * XML in a string. At most one sheet at a time is streamed: its archive member stays open and
 * takes the text in pieces, while sheets that are not streamed wait in memory until save().
 * Archive members are written one after another, so starting a streamed sheet or saving first ends
 * the one still open. The archive grows in a temporary file that save() publishes as the output,
 * and the destructor removes it if that never happened.
 */
#include "larkspan/spreadsheet/xlsx_stream_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/private_workbook.hpp"
#include "larkspan/spreadsheet/xml_text.hpp"
#include "larkspan/spreadsheet/zip_writer.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t MAX_ROWS = 1048576;
constexpr std::size_t MAX_COLUMNS = 16384;
constexpr std::size_t MAX_TEXT_CHARACTERS = 32767;
constexpr std::size_t MAX_TITLE_CHARACTERS = 31;
// A streamed sheet's rows reach the deflater in pieces of about this size.
constexpr std::size_t STREAM_PIECE = 1 << 18;


[[noreturn]] void refuse(const char* reason) {
  throw std::runtime_error(std::string("workbook could not be written: ") + reason);
}



// Takes a column counted from 0. The letters form a base 26 without a zero and come out last
// first, hence the reversal: column 27 gives n = 28, then B, then A, so "AB".
void append_column(std::string& out, std::size_t column) {
  char letters[4];
  std::size_t count = 0;
  for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26) letters[count++] = static_cast<char>('A' + (n - 1) % 26);
  while (count > 0) out.push_back(letters[--count]);
}


// The numbers are positions in the cellXfs list of styles_part, so a new style needs an xf at the
// same place there and a higher count.
int style_index(RowStyle style) {
  switch (style) {
    case RowStyle::PLAIN: return 0;
    case RowStyle::BOLD: return 1;
    case RowStyle::HEADER: return 2;
    case RowStyle::SENSITIVE_HEADER: return 3;
  }
  return 0;
}

std::string rgb(std::uint32_t color) {
  // Room for "FF" (opaque), six hex digits and the terminating null; the mask keeps a larger value
  // from needing more.
  char text[9];
  std::snprintf(text, sizeof text, "FF%06X", static_cast<unsigned>(color & 0xFFFFFF));
  return text;
}

std::string solid_fill(std::uint32_t color) {
  return "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"" + rgb(color) +
         "\"/><bgColor indexed=\"64\"/></patternFill></fill>";
}

// Cell formats in the order of style_index: plain, bold, header, sensitive header.
std::string styles_part() {
  const std::string font = "<sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/>";
  std::string xml(XML_DECLARATION);
  xml += "<styleSheet xmlns=\"" + std::string(MAIN_NAMESPACE) + "\">";
  xml += "<fonts count=\"3\"><font>" + font + "</font><font><b/>" + font + "</font><font><b/><color rgb=\"FFFFFFFF\"/>" +
         font + "</font></fonts>";
  // Spreadsheet programs reserve the first two fills for "none" and "gray125", so the header
  // colours start at index 2, which the fillId values below depend on.
  xml += "<fills count=\"4\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>" +
         solid_fill(HEADER_FILL_COLOR) + solid_fill(SENSITIVE_HEADER_FILL_COLOR) + "</fills>";
  xml += "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>";
  xml += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
  xml += "<cellXfs count=\"4\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
         "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
         "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"3\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/></cellXfs>";
  xml += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";
  xml += "<dxfs count=\"0\"/><tableStyles count=\"0\"/></styleSheet>";
  return xml;
}


// Freezes the first row as a header and leaves sheetData open for append_row; SHEET_END closes it.
std::string sheet_start(bool selected) {
  std::string xml(XML_DECLARATION);
  xml += "<worksheet xmlns=\"" + std::string(MAIN_NAMESPACE) + "\" xmlns:r=\"" + std::string(RELATIONSHIP_NAMESPACE) +
         "\"><sheetViews><sheetView ";
  if (selected) xml += "tabSelected=\"1\" ";
  xml += "workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
         "<selection pane=\"bottomLeft\"/></sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
  return xml;
}

constexpr std::string_view SHEET_END = "</sheetData></worksheet>";

}  // namespace

XlsxStreamWriter::XlsxStreamWriter(fs::path output, fs::path temporary)
    : output_(std::move(output)), temporary_(std::move(temporary)) {
  // A leftover file from an earlier run is removed first; its absence is the normal case and no
  // error.
  if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot replace " + temporary_.string());
  }
  archive_ = std::make_unique<ZipWriter>(temporary_, Z_BEST_SPEED);
}

// Without a completed save() the archive object goes first, then its unfinished file; the output
// path is not touched here.
XlsxStreamWriter::~XlsxStreamWriter() {
  if (!saved_) {
    archive_.reset();
    ::unlink(temporary_.c_str());
  }
}

std::size_t XlsxStreamWriter::add_sheet(std::string_view title, bool streamed) {
  const std::size_t length = code_point_count(title);
  // The length test comes first because front() and back() need a non-empty title. The insert
  // comes last, so a title refused for another reason is not remembered. Folding makes "Data" and
  // "data" clash.
  if (length == 0 || length > MAX_TITLE_CHARACTERS || title.find_first_of("[]:*?/\\") != std::string_view::npos ||
      title.front() == '\'' || title.back() == '\'' || !folded_titles_.insert(case_fold(title)).second) {
    refuse("sheet title refused");
  }
  const std::size_t index = sheets_.size();
  sheets_.push_back({std::string(title), streamed, false, 0, sheet_start(index == 0)});
  if (streamed) {
    // The previous streamed sheet must be closed before a new member begins, and rows for it are
    // refused from then on.
    end_streamed_sheet();
    archive_->begin_member(xlsx_sheet_part(index));
    streaming_ = index;
  }
  return index;
}

void XlsxStreamWriter::append_row(std::size_t index, std::span<const std::string_view> cells, RowStyle style) {
  Sheet& sheet = sheets_.at(index);
  if (sheet.ended) throw std::logic_error("rows appended to a streamed sheet that was ended");
  if (sheet.rows >= MAX_ROWS || cells.size() > MAX_COLUMNS) refuse("the table exceeds the sheet limits");
  const std::uint32_t row = ++sheet.rows;
  std::string& xml = sheet.xml;
  xml += "<row r=\"";
  append_decimal(xml, row);
  xml += "\">";
  const int format = style_index(style);
  for (std::size_t column = 0; column < cells.size(); ++column) {
    const std::string_view text = cells[column];
    // Empty cells are left out; the explicit reference on each written cell keeps later ones in
    // their columns.
    if (text.empty()) continue;
    // Text never has more characters than bytes, so only long texts need the costly count. 32767
    // two-byte letters take 65534 bytes and still pass.
    if (text.size() > MAX_TEXT_CHARACTERS && code_point_count(strip_spreadsheet_controls(text)) > MAX_TEXT_CHARACTERS) {
      refuse("String exceeds Excel's limit of 32,767 characters.");
    }
    xml += "<c r=\"";
    append_column(xml, column);
    append_decimal(xml, row);
    if (format != 0) {
      xml += "\" s=\"";
      append_decimal(xml, static_cast<std::uint64_t>(format));
    }
    // Without the preserve mark a reader may drop space at either end of the text. Each variant
    // also closes the attribute left open above.
    xml += is_xml_space(text.front()) || is_xml_space(text.back()) ? "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                                                             : "\" t=\"inlineStr\"><is><t>";
    append_xml_escaped(xml, text);
    xml += "</t></is></c>";
  }
  xml += "</row>";
  // The flush happens only between whole rows. With no sheet streaming, streaming_ is SIZE_MAX and
  // matches no index.
  if (index == streaming_ && xml.size() >= STREAM_PIECE) flush_streamed(sheet);
}

void XlsxStreamWriter::flush_streamed(Sheet& sheet) {
  archive_->write(sheet.xml);
  sheet.xml.clear();
}

void XlsxStreamWriter::end_streamed_sheet() {
  // SIZE_MAX means no sheet is open, so save() and add_sheet can call this without checking.
  if (streaming_ == SIZE_MAX) return;
  Sheet& sheet = sheets_[streaming_];
  sheet.xml += SHEET_END;
  flush_streamed(sheet);
  sheet.xml.shrink_to_fit();
  archive_->end_member();
  sheet.ended = true;
  streaming_ = SIZE_MAX;
}

void XlsxStreamWriter::save() {
  end_streamed_sheet();
  const auto add_part = [&](const std::string& name, std::string_view content) {
    archive_->begin_member(name);
    archive_->write(content);
    archive_->end_member();
  };
  for (std::size_t index = 0; index < sheets_.size(); ++index) {
    Sheet& sheet = sheets_[index];
    // Streamed sheets are already in the archive; adding them here would write them a second time.
    if (sheet.streamed) continue;
    sheet.xml += SHEET_END;
    add_part(xlsx_sheet_part(index), sheet.xml);
    // Assigning a new string releases the buffer, so memory shrinks as the sheets are written.
    sheet.xml = std::string();
  }

  std::vector<std::string> titles;
  titles.reserve(sheets_.size());
  for (const Sheet& sheet : sheets_) titles.push_back(sheet.title);
  add_xlsx_package_parts(*archive_, titles, styles_part());
  // The archive has to be complete before it is published. saved_ is set last, so a throw at any
  // earlier step leaves the temporary file for the destructor to remove.
  archive_->finish();
  publish_workbook(temporary_, output_);
  saved_ = true;
}

}  // namespace larkspan
