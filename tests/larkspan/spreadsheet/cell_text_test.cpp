/*
 * Compares three text helpers with literal results: safe_cell_text for each kind of cell value,
 * neutralize_formula for leading formula characters, and strip_spreadsheet_controls.
 */
#include "larkspan/spreadsheet/cell_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace larkspan {
namespace {

TEST(SafeCellText, RendersEveryValueKindOneWay) {
  // Whole doubles keep ".0", so 5.0 cannot be mistaken for the integer 5. Exponent form starts
  // between 1e15 and 1e16, and below 0.0001. Microseconds are padded to six digits, so 120 gives
  // ".000120", and are left out when zero.
  const struct {
    CellValue value;
    std::string text;
  } cases[] = {
      {std::monostate{}, ""},
      {true, "TRUE"},
      {false, "FALSE"},
      {std::int64_t{-42}, "-42"},
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},
      {1.2345678901234567e+300, "1.2345678901234567e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::string("张三 "), "张三 "},
      {CellDate{2023, 4, 5}, "2023-04-05"},
      {CellTime{9, 5, 3, 0, std::nullopt}, "09:05:03"},
      {CellTime{9, 5, 3, 120, std::string("+08:00")}, "09:05:03.000120+08:00"},
      {CellDateTime{{1950, 12, 31}, {23, 59, 0, 0, std::nullopt}}, "1950-12-31 23:59:00"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(safe_cell_text(value), text) << text;
}

TEST(NeutralizeFormula, PrefixesWhatASpreadsheetWouldEvaluate) {
  for (const std::string value : {"=SUM(A1:A3)", "+1", "-5", "@cmd", "  =x", "\t-1"}) {
    EXPECT_EQ(neutralize_formula(value), "FORMULA_OR_ACTIVE_TEXT_REMOVED: " + value);
  }
  // Only the first character after blanks counts: "5-3" stays as it is, while "  =x" above is
  // prefixed with its blanks kept.
  for (const std::string value : {"", "  ", "a=b", "5-3", "张三", "（=）"}) EXPECT_EQ(neutralize_formula(value), value);
}

TEST(StripSpreadsheetControls, KeepsTabAndLineBreaksOnly) {
  // 0x7F stays, unlike 0x01 and 0x1F.
  EXPECT_EQ(strip_spreadsheet_controls("a\x01\tb\n\r\x1F\x7F张"), "a\tb\n\r\x7F张");
}

}  // namespace
}  // namespace larkspan
