// Lookups in the table that describes an enumeration: one row per member, in declaration order,
// each row naming its member and the member's stored `text`.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace larkspan {

// True when rows[i] names the member whose value is i; lookups by member rely on it, so a table
// asserts it at compile time.
template <typename Row, std::size_t N, typename Enum>
constexpr bool rows_in_declaration_order(const std::array<Row, N>& rows, Enum Row::*member) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].*member) != i) return false;
  }
  return true;
}

// Throws std::out_of_range for a value outside the table.
template <typename Row, std::size_t N, typename Enum>
const Row& row_of(const std::array<Row, N>& rows, Enum value) {
  return rows.at(static_cast<std::size_t>(value));
}

// The member whose row has this text. Throws std::invalid_argument "unknown <what>: <text>".
template <typename Row, std::size_t N, typename Enum>
Enum member_of_text(const std::array<Row, N>& rows, Enum Row::*member, std::string_view text, std::string_view what) {
  for (const Row& row : rows) {
    if (row.text == text) return row.*member;
  }
  throw std::invalid_argument("unknown " + std::string(what) + ": " + std::string(text));
}

}  // namespace larkspan
