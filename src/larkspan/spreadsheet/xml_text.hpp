// Text written into SpreadsheetML parts by the workbook writers, and the package parts every
// workbook they write holds besides its sheets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

class ZipWriter;

inline constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline constexpr std::string_view MAIN_NAMESPACE = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view RELATIONSHIP_NAMESPACE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Appends `text` with the markup-significant characters escaped (and '"' too inside an
// attribute) and the control characters SpreadsheetML cannot hold left out, in one pass. A
// carriage return becomes the spreadsheet escape "_x000D_", which XML's line-end normalisation
// would otherwise turn into a line feed.
void append_xml_escaped(std::string& out, std::string_view text, bool attribute = false);

// Appends the decimal digits of `value`.
void append_decimal(std::string& out, std::uint64_t value);

// Space, tab or line end: text beginning or ending with one needs xml:space="preserve".
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The member name of sheet `index` (from 0): "xl/worksheets/sheet<index + 1>.xml".
std::string xlsx_sheet_part(std::size_t index);

// Adds the workbook (its sheets by title, in order, the first one active), its relationships,
// `styles` as the styles part, the package relationships and the content types to `archive`,
// whose sheet members are written by the caller under xlsx_sheet_part.
void add_xlsx_package_parts(ZipWriter& archive, const std::vector<std::string>& sheet_titles, std::string_view styles);

}  // namespace larkspan
