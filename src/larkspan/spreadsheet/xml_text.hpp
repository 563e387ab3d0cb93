// Text written into SpreadsheetML parts by the workbook writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan {

// Appends `text` with the markup-significant characters escaped (and '"' too inside an
// attribute) and the control characters SpreadsheetML cannot hold left out, in one pass. A
// carriage return becomes the spreadsheet escape "_x000D_", which XML's line-end normalisation
// would otherwise turn into a line feed.
void append_xml_escaped(std::string& out, std::string_view text, bool attribute = false);

// Appends the decimal digits of `value`.
void append_decimal(std::string& out, std::uint64_t value);

// Space, tab or line end: text beginning or ending with one needs xml:space="preserve".
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace larkspan
