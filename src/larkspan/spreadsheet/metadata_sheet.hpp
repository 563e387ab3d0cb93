// The metadata sheet of a rebuilt workbook: what the program writes there of its own (the header,
// the kind of each surface, where it stood), as opposed to the de-identified content beside it.
// The writer builds those texts from here and the independent scan leaves exactly these shapes
// out, so that words such as "Location" are not taken for identifiers; anything else in the
// sheet is scanned like every other cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspan {

inline constexpr std::string_view METADATA_SHEET = "LarkSpan_Metadata";
inline constexpr std::array<std::string_view, 4> METADATA_HEADER = {"Surface", "Location", "TraceID",
                                                                    "Sanitized content"};
inline constexpr std::array<std::string_view, 3> METADATA_SURFACE_KINDS = {"comment", "hyperlink", "visibility"};
// The location of a surface that belongs to no cell.
inline constexpr std::string_view METADATA_WORKBOOK_LOCATION = "workbook";
// The location of a cell whose reference could not be read safely.
inline constexpr std::string_view METADATA_UNKNOWN_CELL = "unknown-cell";

// Whether `text`, at 1-based `row` and 0-based `column` of the metadata sheet, is one of the
// program's own texts: a header label in its column, a surface kind in the first column, or in
// the second a location ("workbook", or "Sheet_" + three or more digits + "!" + an upper-case
// cell reference or range, or the unknown-cell mark).
bool is_generated_metadata_text(std::int64_t row, std::size_t column, std::string_view text);

}  // namespace larkspan
