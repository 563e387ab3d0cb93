// How a table cell becomes text, shared by every reader of a table source (the table adapter,
// source discovery, result linking, restore, the original field resolver), so that all of them
// render a cell value the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace larkspan {

struct CellDate {
  int year = 1900;
  int month = 1;
  int day = 1;
};

struct CellTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<std::string> utc_offset;  // "+08:00" when the value carries one
};

struct CellDateTime {
  CellDate date;
  CellTime time;
};

// A typed cell value as a spreadsheet reader reports it; monostate is an absent value.
using CellValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, CellDate, CellTime, CellDateTime>;

// "TRUE"/"FALSE"; ISO dates and times (a space between date and time, fractional digits only
// when non-zero); "NaN"/"Infinity"/"-Infinity"; the shortest round-trip decimal of a double,
// positional with at least one fractional digit for decimal exponents -4..15, else scientific
// with a signed two-digit exponent ("5.0", "1e+16", "1.5e-05"); text unchanged.
std::string safe_cell_text(const CellValue& value);

// A value that a spreadsheet could take for a formula ("=", "+", "-" or "@" after leading white
// space) is kept only behind "FORMULA_OR_ACTIVE_TEXT_REMOVED: "; anything else is unchanged.
std::string neutralize_formula(std::string_view value);

// Without the C0 control characters other than TAB, LF and CR, which SpreadsheetML cannot hold.
std::string strip_spreadsheet_controls(std::string_view text);

}  // namespace larkspan
