/*
 * Decides by position and exact shape whether a text in the metadata sheet is one of the program's
 * own. The row and column choose the test: header label, surface kind or location. Locations are
 * taken apart from the left, sheet number first, then a cell or a range of two cells.
 */
#include "larkspan/spreadsheet/metadata_sheet.hpp"

#include <algorithm>

namespace larkspan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Letters then digits, as the writer's references are: "B2", "AA10".
bool is_cell(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && is_upper(text[letters])) ++letters;
  // At least one digit must follow the letters, so "AA" fails here.
  if (letters == 0 || letters > 4 || letters == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(letters), text.end(), is_digit);
}

bool is_location(std::string_view text) {
  if (text == METADATA_WORKBOOK_LOCATION) return true;
  constexpr std::string_view PREFIX = "Sheet_";
  if (!text.starts_with(PREFIX)) return false;
  text.remove_prefix(PREFIX.size());
  const std::size_t bang = text.find('!');
  // In "Sheet_001!B2:C4" the prefix is already gone, so the mark stands at 3, just after the
  // shortest number allowed.
  if (bang == std::string_view::npos || bang < 3) return false;
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bang), is_digit)) return false;
  const std::string_view reference = text.substr(bang + 1);
  if (reference == METADATA_UNKNOWN_CELL) return true;
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return is_cell(reference);
  return is_cell(reference.substr(0, colon)) && is_cell(reference.substr(colon + 1));
}

}  // namespace

bool is_generated_metadata_text(std::int64_t row, std::size_t column, std::string_view text) {
  if (row == 1) return column < METADATA_HEADER.size() && text == METADATA_HEADER[column];
  if (column == 0) {
    return std::find(METADATA_SURFACE_KINDS.begin(), METADATA_SURFACE_KINDS.end(), text) !=
           METADATA_SURFACE_KINDS.end();
  }
  // From the third column on, no text below the header counts as generated.
  return column == 1 && is_location(text);
}

}  // namespace larkspan
