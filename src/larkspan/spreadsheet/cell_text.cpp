/*
 * Turns typed cell values into text and screens finished text for use in a spreadsheet.
 * safe_cell_text dispatches on the value's type and hands doubles, dates and times to small
 * formatters. The other two functions work on text alone: one marks what could be taken for a
 * formula, the other drops control characters.
 */
#include "larkspan/spreadsheet/cell_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "larkspan/base/unicode_text.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {
namespace {

std::string two_digits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

std::string date_text(const CellDate& date) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buffer;
}

std::string time_text(const CellTime& time) {
  std::string text = two_digits(time.hour) + ":" + two_digits(time.minute) + ":" + two_digits(time.second);
  // Six digits keep the place value: 5000 microseconds give ".005000".
  if (time.microsecond != 0) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, ".%06d", time.microsecond);
    text += buffer;
  }
  if (time.utc_offset) text += *time.utc_offset;
  return text;
}

// Takes the shortest digits and the decimal exponent from to_chars, then places the point itself.
// 1234.5 arrives as "1.2345e+03": the digits are "12345", the exponent is 3, so four digits go
// before the point.
std::string double_text(double value) {
  // to_chars writes no 'e' for these values, so the parsing below would have nothing to split on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)error;
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                  exponent);
  std::string text = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    // 0.00015 has digits "15" and exponent -4, so three zeros go between the point and the digits.
    if (exponent < 0) return text + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    // 1e15 has the single digit "1" and is padded to 16 digits before ".0" follows.
    if (digits.size() < integer_digits) digits.append(integer_digits - digits.size(), '0');
    const std::string fraction = digits.size() > integer_digits ? digits.substr(integer_digits) : "0";
    return text + digits.substr(0, integer_digits) + "." + fraction;
  }
  text += digits.substr(0, 1);
  if (digits.size() > 1) text += "." + digits.substr(1);
  text += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  return text + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
}

// One overload for each alternative of CellValue, so that a bool, for example, is not converted to
// a number.
struct Renderer {
  std::string operator()(std::monostate) const { return ""; }
  std::string operator()(bool value) const { return value ? "TRUE" : "FALSE"; }
  std::string operator()(std::int64_t value) const { return std::to_string(value); }
  std::string operator()(double value) const { return double_text(value); }
  std::string operator()(const std::string& value) const { return value; }
  std::string operator()(const CellDate& value) const { return date_text(value); }
  std::string operator()(const CellTime& value) const { return time_text(value); }
  std::string operator()(const CellDateTime& value) const { return date_text(value.date) + " " + time_text(value.time); }
};

}  // namespace

std::string safe_cell_text(const CellValue& value) { return std::visit(Renderer{}, value); }

std::string neutralize_formula(std::string_view value) {
  // Trimming serves the test only; a marked value keeps its leading white space. Text such as "-5"
  // is marked too.
  const std::string_view trimmed = trim_whitespace_view(value);
  if (!trimmed.empty() && (trimmed.front() == '=' || trimmed.front() == '+' || trimmed.front() == '-' ||
                           trimmed.front() == '@')) {
    return std::string(FORMULA_REMOVED_MARKER) + ": " + std::string(value);
  }
  return std::string(value);
}

std::string strip_spreadsheet_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would be
    // dropped without this cast.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace larkspan
