/*
 * Builds minimal .xlsb packages byte by byte and checks that XlsbReader turns their records into
 * typed cells or throws ParserSafetyError. The helpers nest: le and wide encode fields, cell
 * starts a cell payload, record frames it, and package wraps the finished sheet stream with a
 * fixed workbook and one shared string. The test reads one good sheet first, then derives or
 * writes broken ones.
 */
#include "larkspan/spreadsheet/xlsb_reader.hpp"

#include <gtest/gtest.h>

#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// Little-endian: the lowest byte goes first, so le(1, 4) gives 01 00 00 00. Bits above the
// requested width are dropped.
std::string le(std::uint64_t value, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// The length prefix counts UTF-16 units, not characters: "x\U0001F600" is written with a count of
// 3, as the emoji takes a surrogate pair.
std::string wide(const std::u16string& text) {
  std::string out = le(text.size(), 4);
  for (char16_t unit : text) out += le(unit, 2);
  return out;
}

// A BIFF12 record: type and size as 7-bit groups, then the payload.
std::string record(std::uint32_t type, const std::string& payload) {
  std::string out;
  // The high bit says that another byte follows. Type 0x99 has the low group 0x19, so it is
  // written as 99 01.
  out.push_back(static_cast<char>((type & 0x7F) | (type > 0x7F ? 0x80 : 0)));
  if (type > 0x7F) out.push_back(static_cast<char>(type >> 7));
  std::uint32_t size = static_cast<std::uint32_t>(payload.size());
  // The loop runs at least once, so an empty payload still gets its zero size byte. A size of 200
  // becomes C8 01.
  do {
    out.push_back(static_cast<char>((size & 0x7F) | (size > 0x7F ? 0x80 : 0)));
    size >>= 7;
  } while (size != 0);
  return out + payload;
}

// The column counts from zero, so cell(1) is the second column.
std::string cell(std::uint32_t column, std::uint32_t style = 0) { return le(column, 4) + le(style, 4); }

std::vector<std::pair<std::string, std::string>> package(const std::string& sheet) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  return {
      {"_rels/.rels", "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"r\" Type=\"" + rel +
                          "/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"},
      {"xl/_rels/workbook.bin.rels",
       "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
           "/worksheet\" Target=\"worksheets/sheet1.bin\"/><Relationship Id=\"rId2\" Type=\"" + rel +
           "/sharedStrings\" Target=\"sharedStrings.bin\"/></Relationships>"},
      {"xl/workbook.bin", record(0x99, le(1, 4)) + record(0x9C, le(1, 4) + le(1, 4) + wide(u"rId1") + wide(u"登记"))},
      {"xl/sharedStrings.bin", record(0x13, le(0, 1) + wide(u"张三"))},
      {"xl/worksheets/sheet1.bin", sheet},
  };
}

TEST(XlsbReader, ReadsRecordsAndRefusesBrokenOnes) {
  testing::TemporaryFolder folder;
  // Row and column numbers in these records count from zero. The integer 42 sits above two flag
  // bits, so the stored number is 42 * 4 + 2 = 170.
  const std::string rows = record(0x00, le(1, 4)) + record(0x07, cell(1) + le(0, 4)) +
                           record(0x02, cell(2) + le((42u << 2) | 0x2, 4)) + record(0x04, cell(3) + le(1, 1)) +
                           record(0x03, cell(4) + le(0x07, 1)) + record(0x06, cell(5) + wide(u"x\U0001F600"));
  const fs::path good = folder.path() / "good.xlsb";
  testing::write_zip(good, package(rows));
  const XlsbReader reader(good);
  ASSERT_EQ(reader.sheets().size(), 1u);
  EXPECT_EQ(reader.sheets()[0].name, "登记");
  // The first field package() puts in the sheet's record is 1, which the reader must report as not
  // visible.
  EXPECT_FALSE(reader.sheets()[0].visible);
  const auto sheet = reader.rows(0);
  std::vector<CellValue> cells;
  ASSERT_TRUE(sheet->next(cells));
  EXPECT_TRUE(cells.empty());  // row 1 stores nothing; the stored row is row 2
  ASSERT_TRUE(sheet->next(cells));
  std::vector<std::string> texts;
  for (const CellValue& value : cells) texts.push_back(safe_cell_text(value));
  // No record exists for column 0, so the reader has to fill the gap with an empty cell to keep
  // the others in position.
  EXPECT_EQ(texts, (std::vector<std::string>{"", "张三", "42", "TRUE", "#DIV/0!", "x\U0001F600"}));
  EXPECT_FALSE(sheet->next(cells));

  // The oversized case has a header and no payload: four size bytes with all 28 value bits set
  // declare 268435455 bytes.
  const struct {
    const char* why;
    std::string sheet;
  } broken[] = {
      {"record cut short", rows.substr(0, rows.size() - 3)},
      {"record larger than any cell", std::string("\x07\xFF\xFF\xFF\x7F", 5)},
      {"shared string that does not exist", record(0x00, le(0, 4)) + record(0x07, cell(0) + le(9, 4))},
      {"field beyond its record", record(0x00, le(0, 4)) + record(0x05, cell(0) + le(1, 2))},
      {"rows out of order", record(0x00, le(3, 4)) + record(0x00, le(1, 4))},
  };
  // Opening and reading are both inside the expectation, and the rows are read to the end, because
  // a fault may lie in a late record, such as the cut at the end of the first case.
  for (const auto& c : broken) {
    const fs::path path = folder.path() / "broken.xlsb";
    testing::write_zip(path, package(c.sheet));
    EXPECT_THROW(
        {
          const XlsbReader broken_reader(path);
          const auto broken_rows = broken_reader.rows(0);
          while (broken_rows->next(cells)) {
          }
        },
        ParserSafetyError)
        << c.why;
  }
}

}  // namespace
}  // namespace larkspan
