#include "larkspan/verify/output_reader.hpp"

#include <gtest/gtest.h>

#include "larkspan/base/errors.hpp"
#include "larkspan/spreadsheet/metadata_sheet.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"
#include "larkspan/verify/text_output_reader.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

TEST(OutputReaders, EachSuffixHasItsReaderAndOthersNone) {
  testing::TemporaryFolder folder;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> surfaces;  // "name=text"; empty with no reader
  };
  // In a.TXT the byte order mark is dropped, and "\r\n" and a lone "\r" each end a line, giving
  // three lines; its upper-case suffix still finds the text reader. A final newline opens no
  // further line or row. The quoted tab in c.tsv stays inside its cell.
  const std::vector<Case> cases = {
      {"a.TXT", "\xEF\xBB\xBF张三\r\nline two\rthree", {"line:1=张三", "line:2=line two", "line:3=three"}},
      {"b.jsonl", "{\"a\":1}\n", {"line:1={\"a\":1}"}},
      {"c.tsv", "x\t\"y\tz\"\n", {"row:1/column:1=x", "row:1/column:2=y\tz"}},
      {"d.csv", "\xEF\xBB\xBFName,MRN\n", {"row:1/column:1=Name", "row:1/column:2=MRN"}},
      {"e.gif", "not read", {}},
      {"f", "no suffix", {}},
  };
  for (const Case& c : cases) {
    const fs::path path = folder.path() / c.name;
    testing::write_file(path, c.bytes);
    const OutputReader* reader = output_reader_for(path);
    // In this table an empty list means that no reader exists. Image readers also give an empty
    // list, which is why they are tested apart from it.
    if (c.surfaces.empty()) {
      EXPECT_EQ(reader, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(reader, nullptr) << c.name;
    std::vector<std::string> named;
    for (const TextSurface& surface : reader->text_surfaces(path)) named.push_back(surface.name + "=" + surface.text);
    EXPECT_EQ(named, c.surfaces) << c.name;
  }
  // Images have a reader that hands out no text: their pixels are checked instead.
  for (const char* name : {"g.png", "h.JPG", "i.jpeg", "j.bmp", "k.tif", "l.tiff"}) {
    // These bytes are no picture, so an empty list without an error shows that text_surfaces does
    // not try to decode them.
    testing::write_file(folder.path() / name, "not read");
    const OutputReader* reader = output_reader_for(folder.path() / name);
    ASSERT_NE(reader, nullptr) << name;
    EXPECT_FALSE(reader->text_only()) << name;
    EXPECT_TRUE(reader->text_surfaces(folder.path() / name).empty()) << name;
  }
  // The bytes FF and FE never occur in UTF-8, so the file must be refused and not read with
  // replacement characters.
  testing::write_file(folder.path() / "bad.txt", "\xFF\xFE");
  EXPECT_THROW(output_reader_for(folder.path() / "bad.txt")->text_surfaces(folder.path() / "bad.txt"),
               UnsupportedFormatError);
  // A character split across the reader's chunks is still one character; a broken one is refused.
  const std::string long_cell(1 << 20, 'x');
  // The cell opens with "a" and 1,048,574 x's, 1,048,575 bytes in all. The three-byte character
  // after them therefore has its first byte just before the 1 MiB mark and the other two after it,
  // and a chunk ending there cuts it apart.
  testing::write_file(folder.path() / "long.csv", "a" + long_cell.substr(2) + "张三,b\n");
  const auto surfaces = output_reader_for(folder.path() / "long.csv")->text_surfaces(folder.path() / "long.csv");
  ASSERT_EQ(surfaces.size(), 2u);
  EXPECT_TRUE(surfaces[0].text.ends_with("x张三"));
  // E5 BC begins a three-byte character, but a newline stands where the third byte belongs.
  testing::write_file(folder.path() / "bad.csv", "a,\xE5\xBC\n");
  EXPECT_THROW(output_reader_for(folder.path() / "bad.csv")->text_surfaces(folder.path() / "bad.csv"),
               UnsupportedFormatError);
  testing::write_file(folder.path() / "open.csv", "a,\"never closed\n");
  EXPECT_THROW(output_reader_for(folder.path() / "open.csv")->text_surfaces(folder.path() / "open.csv"),
               std::runtime_error);
}

// A text output is read a piece of 1 MiB at a time: lines, breaks and characters that straddle
// a piece read as in a file read whole, and a broken byte anywhere refuses the file before any
// line is handed out.
TEST(OutputReaders, TextReadInPiecesReadsAsTheWholeFile) {
  testing::TemporaryFolder folder;
  const std::size_t piece = std::size_t{1} << 20;
  const std::vector<std::string> texts = {
      // CRLF split between two pieces, then a line longer than a piece and no final break.
      "\xEF\xBB\xBF" + std::string(piece - 4, 'a') + "\r\n" + std::string(piece + 7, 'b') + "\n\n张三",
      // A carriage return alone as the last byte of a piece, a character split across pieces.
      std::string(piece - 1, 'c') + "\r" + "d\r\n" + std::string(piece - 6, 'e') + "张三\r",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path path = folder.path() / ("t" + std::to_string(i) + ".txt");
    testing::write_file(path, texts[i]);
    std::string whole = texts[i];
    if (whole.starts_with("\xEF\xBB\xBF")) whole.erase(0, 3);
    const std::vector<std::string> expected = split_plain_lines(whole);
    std::vector<std::string> read;
    for (const TextSurface& surface : output_reader_for(path)->text_surfaces(path)) {
      EXPECT_EQ(surface.name, "line:" + std::to_string(read.size() + 1));
      read.push_back(surface.text);
    }
    EXPECT_EQ(read, expected) << i;
  }
  const fs::path bad = folder.path() / "late_bad.txt";
  testing::write_file(bad, std::string(3 * piece, 'x') + "\n\xE5\xBC\n");
  int handed_out = 0;
  EXPECT_THROW(output_reader_for(bad)->read_surfaces(bad, [&](TextSurface&) { return ++handed_out > 0; }),
               UnsupportedFormatError);
  EXPECT_EQ(handed_out, 0);
}

// The metadata sheet's own texts (its header, surface kinds, locations) are not scanned, so that
// a word like "Location" cannot withhold a workbook; text that only resembles them, or sits
// elsewhere, still is.
TEST(OutputReaders, TheMetadataSheetsOwnTextsAreLeftOutAndNothingElse) {
  testing::TemporaryFolder folder;
  const fs::path path = folder.path() / "book.xlsx";
  {
    // The inner block ends the writer's life before the workbook is opened again for reading.
    XlsxTableWriter writer(path, folder.path() / ".book.tmp");
    writer.add_sheet("Sheet_001", 1, true);
    // These words also occur in the metadata sheet, but in an ordinary sheet they must be
    // reported.
    writer.append_row({"LarkSpan_TraceID", "Location", "comment"});
    writer.add_sheet(METADATA_SHEET, 0, true);
    // The header takes up row 1 without yielding a surface, so the first data row is reported as
    // row:2.
    writer.append_row(std::vector<std::string>(METADATA_HEADER.begin(), METADATA_HEADER.end()));
    // In this row and the two after it the kind and the location are in the program's own form and
    // are left out. The empty third cell gives no surface, so column 4 alone remains.
    writer.append_row({"comment", "Sheet_001!B2", "", "Author: LK_PERSON_AAAAAAAAAA"});
    writer.append_row({"hyperlink", "Sheet_012!A1:C3", "", "https://example.org"});
    writer.append_row({"visibility", "workbook", "", "Surfaced: hidden sheet"});
    // Nothing here is exempt: "Margaret" is no surface kind, the location has a word after it,
    // "Location" stands outside the header row, and the last cell holds a location in the column
    // meant for free text.
    writer.append_row({"Margaret", "Sheet_001!B2 Ellison", "Location", "Sheet_001!unknown-cell"});
    writer.save();
  }
  std::vector<std::string> named;
  for (const TextSurface& surface : output_reader_for(path)->text_surfaces(path)) {
    named.push_back(surface.name + "=" + surface.text);
  }
  EXPECT_EQ(named, (std::vector<std::string>{
                       "sheet:1/row:1/column:1=LarkSpan_TraceID",
                       "sheet:1/row:1/column:2=Location",
                       "sheet:1/row:1/column:3=comment",
                       "sheet:2/row:2/column:4=Author: LK_PERSON_AAAAAAAAAA",
                       "sheet:2/row:3/column:4=https://example.org",
                       "sheet:2/row:4/column:4=Surfaced: hidden sheet",
                       "sheet:2/row:5/column:1=Margaret",
                       "sheet:2/row:5/column:2=Sheet_001!B2 Ellison",
                       "sheet:2/row:5/column:3=Location",
                       "sheet:2/row:5/column:4=Sheet_001!unknown-cell",
                   }));
}

}  // namespace
}  // namespace larkspan
