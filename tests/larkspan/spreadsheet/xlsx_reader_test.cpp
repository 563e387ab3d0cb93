/*
 * Writes small .xlsx packages into temporary folders and checks what XlsxReader returns or
 * refuses. Valid workbooks are described by WorkbookParts, zipped, opened and compared as grids of
 * text through rendered_rows. The refusal tests instead swap in raw sheet XML, add badly named
 * members or alter the file's bytes, and expect a given error type. Date serials, number formats
 * and relationship paths are checked by direct calls, with no package in between.
 */
#include "larkspan/spreadsheet/xlsx_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::WorkbookParts;
using testing::rendered_rows;

// The file lives in the caller's folder, so that folder must outlive any use of the returned path.
// Two workbooks in one folder need different names.
fs::path write_workbook(const TemporaryFolder& folder, const WorkbookParts& parts, const std::string& name = "w.xlsx") {
  const fs::path path = folder.path() / name;
  testing::write_zip(path, testing::workbook_members(parts));
  return path;
}


// Shared strings moved to disk read the same as those held in memory, and leave nothing behind.
TEST(XlsxReader, SharedStringsOnDiskReadTheSame) {
  TemporaryFolder folder;
  WorkbookParts parts;
  std::string sheet = "<row r=\"1\">";
  // The cells use the strings in reverse order, cell 0 pointing to string 299, so a reader that
  // handed strings out in file order would fail. The cells have no r attribute, so their columns
  // follow from their order alone.
  for (int i = 0; i < 300; ++i) {
    parts.shared_strings += "<si><t>值 " + std::to_string(i) + "</t></si>";
    sheet += "<c t=\"s\"><v>" + std::to_string(299 - i) + "</v></c>";
  }
  parts.sheets = {sheet + "</row>"};
  const fs::path path = write_workbook(folder, parts);
  const fs::path scratch = folder.path() / "scratch";
  fs::create_directory(scratch);
  const XlsxReader in_memory(path);
  // The limit of 64 is far below what 300 strings need, which forces this reader to use the
  // scratch folder. The other reader gets no folder and serves as the reference.
  const XlsxReader on_disk(path, scratch, 64);
  const auto rows = rendered_rows(on_disk, 0);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 300u);
  EXPECT_EQ(rows[0][0], "值 299");
  EXPECT_EQ(rows[0][299], "值 0");
  EXPECT_EQ(rows, rendered_rows(in_memory, 0));
  EXPECT_TRUE(fs::is_empty(scratch));
}

// Every kind of cell a worksheet stores comes back typed and positioned from A1, whatever the
// first used cell; gaps stay empty cells and empty rows.
TEST(XlsxReader, ReadsTypedCellsFromA1) {
  TemporaryFolder folder;
  WorkbookParts parts;
  // The strings are used by index from 0. The second joins its two formatted runs but must leave
  // out the phonetic text in rPh. In the third, _x005F_ becomes an underscore, and the result must
  // not be decoded again: "b_x005F_x0041_" ends as "b_x0041_", not "bA".
  parts.shared_strings =
      "<si><t>张三</t></si>"
      "<si><r><t>rich </t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">text </t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>ふりがな</t></rPh></si>"
      "<si><t>a_x0007_b_x005F_x0041_ _xD83D__xDE00_ _xD800_ _x12G4_</t></si>";
  // A cell's s attribute is an index into cellXfs only. The cellStyleXfs entry is there to catch a
  // reader that counts it too: every index would shift by one, and s="1" would then select format
  // 0 instead of the date format 14.
  parts.styles =
      "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot;\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"[h]:mm\"/></numFmts>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
      "<cellXfs count=\"6\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"22\"/><xf numFmtId=\"21\"/>"
      "<xf numFmtId=\"164\"/><xf numFmtId=\"165\"/></cellXfs>";
  // Rows 1 and 3 and cells A2 and C2 are not stored, yet must appear as empties. F4 has a formula
  // and a stored result, of which only the result "42x" is expected. G4 has a style but no value
  // and adds nothing to its row.
  parts.sheets = {
      "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"D2\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><v>42</v></c><c r=\"B4\"><v>-7.5</v></c><c r=\"C4\" t=\"b\"><v>1</v></c>"
      "<c r=\"D4\" t=\"e\"><v>#DIV/0!</v></c><c r=\"E4\" t=\"inlineStr\"><is><t>inline</t></is></c>"
      "<c r=\"F4\" t=\"str\"><f>A4&amp;\"x\"</f><v>42x</v></c><c r=\"G4\" s=\"0\"/></row>"
      "<row r=\"5\"><c r=\"A5\" s=\"1\"><v>45366</v></c><c r=\"B5\" s=\"2\"><v>45366.5</v></c>"
      "<c r=\"C5\" s=\"3\"><v>0.75</v></c><c r=\"D5\" s=\"4\"><v>45366</v></c><c r=\"E5\" s=\"5\"><v>1.5</v></c>"
      "<c r=\"F5\"><v>1E+16</v></c><c r=\"G5\" s=\"1\"><v>60</v></c></row>"
      "<row r=\"6\"><c r=\"A6\" t=\"s\"><v>2</v></c></row>",
  };
  const XlsxReader reader(write_workbook(folder, parts));
  ASSERT_EQ(reader.sheets().size(), 1u);
  EXPECT_EQ(reader.sheets()[0].name, "Sheet1");
  EXPECT_FALSE(reader.date_1904());
  // Style 5 uses [h]:mm, an elapsed time, so E5 stays the number 1.5. G5 has a date style, but
  // serial 60 matches no real day and falls back to "60.0".
  const std::vector<std::vector<std::string>> expected = {
      {},
      {"", "张三", "", "rich text "},
      {},
      {"42", "-7.5", "TRUE", "#DIV/0!", "inline", "42x"},
      {"2024-03-15", "2024-03-15 12:00:00", "18:00:00", "2024-03-15", "1.5", "1e+16", "60.0"},
      // Escaped characters: a control character, an underscore, a surrogate pair; a lone
      // surrogate and a malformed escape stay as written.
      {"a\x07" "b_x0041_ \U0001F600 _xD800_ _x12G4_"},
  };
  EXPECT_EQ(rendered_rows(reader, 0), expected);
}

TEST(XlsxReader, SerialNumbersFollowTheWorkbookDateSystem) {
  // The 1904 system counts from 0 and runs 1462 days behind the 1900 one: 43904 there and 45366
  // here are both 2024-03-15. Times are rounded to the millisecond, so 0.123456789 of a day,
  // 10666.66657 seconds, ends in .667, and 45366.999999999 carries over into the next day. Serials
  // outside the calendar stay numbers.
  const struct {
    double serial;
    NumberFormatKind kind;
    bool date_1904;
    std::string text;
  } cases[] = {
      {1, NumberFormatKind::DATE, false, "1900-01-01"},
      {59, NumberFormatKind::DATE, false, "1900-02-28"},
      {61, NumberFormatKind::DATE, false, "1900-03-01"},
      {60, NumberFormatKind::DATE, false, "60.0"},  // 29 February 1900 never was
      {0, NumberFormatKind::DATE, true, "1904-01-01"},
      {43904.25, NumberFormatKind::DATE_TIME, true, "2024-03-15 06:00:00"},
      {45366.999999999, NumberFormatKind::DATE_TIME, false, "2024-03-16 00:00:00"},
      {0.50001157407, NumberFormatKind::TIME, false, "12:00:01"},
      {0.123456789, NumberFormatKind::TIME, false, "02:57:46.667000"},
      {-1, NumberFormatKind::DATE, false, "-1.0"},
      {3e6, NumberFormatKind::DATE, false, "3000000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_cell_text(serial_to_cell_value(c.serial, c.kind, c.date_1904)), c.text) << c.serial;
  }
  // Built-in formats are recognised by id alone, hence their empty codes. For custom codes,
  // letters in quotes or in brackets such as [Red] and [$-409] must not count as date parts: the
  // d, y and s of "days" leave a plain number. An m means minutes beside h and months otherwise,
  // so "h:mm AM/PM" is a TIME and "mmm-yy" a DATE.
  const struct {
    int id;
    std::string code;
    NumberFormatKind kind;
  } formats[] = {
      {0, "", NumberFormatKind::NUMBER},
      {14, "", NumberFormatKind::DATE},
      {20, "", NumberFormatKind::TIME},
      {22, "", NumberFormatKind::DATE_TIME},
      {46, "", NumberFormatKind::NUMBER},  // elapsed time
      {164, "yyyy/mm/dd hh:mm", NumberFormatKind::DATE_TIME},
      {164, "mmm-yy", NumberFormatKind::DATE},
      {164, "h:mm AM/PM", NumberFormatKind::TIME},
      {164, "[h]:mm:ss", NumberFormatKind::NUMBER},
      {164, "0.00E+00", NumberFormatKind::NUMBER},
      {164, "\"days\" 0", NumberFormatKind::NUMBER},
      {164, "[$-409]dddd, mmmm dd, yyyy", NumberFormatKind::DATE},
      {164, "[Red]0.00;[Blue]-0.00", NumberFormatKind::NUMBER},
  };
  for (const auto& f : formats) EXPECT_EQ(number_format_kind(f.id, f.code), f.kind) << f.code;
}

TEST(XlsxReader, ListsSheetsInOrderWithVisibilityAndThe1904System) {
  TemporaryFolder folder;
  WorkbookParts parts;
  // The only cell holds serial 0 with a date style, so its text shows whether the workbook's date
  // system reaches the cell conversion. The two blank sheets must still be listed, as sheet
  // indexes follow this order.
  parts.sheets = {"<row r=\"1\"><c r=\"A1\" s=\"0\"><v>0</v></c></row>", "", ""};
  parts.sheet_states = {"", "hidden", "veryHidden"};
  parts.workbook_properties = "<workbookPr date1904=\"1\"/>";
  parts.styles = "<cellXfs><xf numFmtId=\"14\"/></cellXfs>";
  const XlsxReader reader(write_workbook(folder, parts));
  ASSERT_EQ(reader.sheets().size(), 3u);
  EXPECT_TRUE(reader.sheets()[0].visible);
  EXPECT_FALSE(reader.sheets()[1].visible);
  // Both "hidden" and "veryHidden" count as not visible.
  EXPECT_FALSE(reader.sheets()[2].visible);
  EXPECT_TRUE(reader.date_1904());
  EXPECT_EQ(rendered_rows(reader, 0), (std::vector<std::vector<std::string>>{{"1904-01-01"}}));
  EXPECT_TRUE(rendered_rows(reader, 1).empty());
}

// Hostile or broken packages are refused before anything reaches outside the file or inflates
// beyond the archive limit.
TEST(XlsxReader, RefusesUnsafePackages) {
  TemporaryFolder folder;
  WorkbookParts plain;
  plain.sheets = {"<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"};
  // Works on a copy of plain, so one case's extra member does not leak into the next.
  const auto with_member = [&plain](const std::string& name, const std::string& content) {
    WorkbookParts parts = plain;
    parts.extra.emplace_back(name, content);
    return testing::workbook_members(parts);
  };
  // Replaces the whole sheet part, since WorkbookParts takes only the rows and could not carry a
  // document type or a broken root element. The name must match the member exactly; otherwise the
  // blank sheet would stay and the case would test nothing.
  const auto with_sheet = [](const std::string& xml) {
    std::vector<std::pair<std::string, std::string>> members = testing::workbook_members(
        WorkbookParts{{""}, "", "", "", {}, {}});
    for (auto& [name, content] : members) {
      if (name == "xl/worksheets/sheet1.xml") content = xml;
    }
    return members;
  };
  // Entity b expands to five times a, 50 letters in all. That is small on purpose: the declaration
  // itself must be refused, not just a large expansion.
  const std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\">"
      "<c r=\"A1\" t=\"inlineStr\"><is><t>&b;</t></is></c></row></sheetData></worksheet>";
  const std::string external_entity =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet SYSTEM \"file:///etc/passwd\"><worksheet/>";
  // XFE is column 16385, one past the last column XFD. The shared string case asks for index 7 in
  // a workbook whose string list is empty.
  const struct {
    const char* why;
    std::vector<std::pair<std::string, std::string>> members;
  } cases[] = {
      {"zip-slip parent segment", with_member("xl/../../evil.xml", "<x/>")},
      {"absolute member name", with_member("/etc/evil.xml", "<x/>")},
      {"backslash in member name", with_member("xl\\evil.xml", "<x/>")},
      {"entity declarations in a sheet", with_sheet(doctype)},
      {"external document type", with_sheet(external_entity)},
      {"malformed sheet XML", with_sheet("<worksheet><sheetData><row>")},
      {"rows out of order", with_sheet("<worksheet><sheetData><row r=\"3\"/><row r=\"2\"/></sheetData></worksheet>")},
      {"cells out of order",
       with_sheet("<worksheet><sheetData><row r=\"1\"><c r=\"B1\"><v>1</v></c><c r=\"A1\"><v>1</v></c></row>"
                  "</sheetData></worksheet>")},
      {"cell beyond the last column",
       with_sheet("<worksheet><sheetData><row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row></sheetData></worksheet>")},
      {"shared string that does not exist",
       with_sheet("<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>7</v></c></row></sheetData></worksheet>")},
  };
  for (const auto& c : cases) {
    const fs::path path = folder.path() / "bad.xlsx";
    testing::write_zip(path, c.members);
    // Some faults can show on opening and others only once rows are read, so the statement does
    // both and goes through every sheet.
    EXPECT_THROW(
        {
          const XlsxReader reader(path);
          for (std::size_t i = 0; i < reader.sheets().size(); ++i) rendered_rows(reader, i);
        },
        ParserSafetyError)
        << c.why;
  }

  // Not an archive at all, or one cut short.
  const fs::path csv = folder.path() / "really.xlsx";
  testing::write_file(csv, "Name,MRN\n张三,MR001\n");
  // The braces matter: with parentheses the statement would declare a variable named csv instead
  // of opening the file.
  EXPECT_THROW(XlsxReader{csv}, ParserSafetyError);
  const fs::path whole = folder.path() / "whole.xlsx";
  testing::write_zip(whole, testing::workbook_members(plain));
  const std::string bytes = testing::read_file(whole);
  const fs::path truncated = folder.path() / "truncated.xlsx";
  // Keeping the first two thirds drops the end of the file, where a ZIP archive has its central
  // directory.
  testing::write_file(truncated, bytes.substr(0, bytes.size() * 2 / 3));
  EXPECT_THROW(XlsxReader{truncated}, ParserSafetyError);
}

// Two members that declare 3 GiB each pass no byte through the inflater: the declared total is
// refused first. A member that inflates past what it declares is cut off.
TEST(XlsxReader, RefusesArchivesThatExpandPastTheLimit) {
  TemporaryFolder folder;
  WorkbookParts parts;
  parts.sheets = {"<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"};
  parts.extra = {{"xl/media/a.bin", "AAAA"}, {"xl/media/b.bin", "BBBB"}};
  const fs::path path = folder.path() / "bomb.xlsx";
  testing::write_zip(path, testing::workbook_members(parts));
  std::string bytes = testing::read_file(path);
  // A ZIP archive states each member's size twice, in the local header and in the central
  // directory, so two members give four patched places. A lower count would mean the archive does
  // not make the claim this test relies on.
  ASSERT_EQ(testing::patch_declared_size(bytes, "xl/media/", 0xC0000000u), 4u);
  testing::write_file(path, bytes);
  // The message is checked as well as the type, because other faults raise ParserSafetyError too,
  // and the patched sizes no longer match the stored four bytes.
  EXPECT_NE(testing::error_of<ParserSafetyError>([&] { XlsxReader{path}; }).find("expanded-size limit"),
            std::string::npos);
}

TEST(XlsxReader, SaysWhenAWorkbookIsEncrypted) {
  TemporaryFolder folder;
  // The head of an OLE compound file and, somewhere in its directory, the stream an encrypted
  // OpenXML package is kept in.
  std::string ole(OLE_SIGNATURE);
  ole += std::string(600, '\0');
  // Names in an OLE directory are UTF-16 little-endian, so each ASCII letter is followed by a zero
  // byte. A plain "EncryptedPackage" would not look like a stream name.
  for (char c : std::string("EncryptedPackage")) {
    ole.push_back(c);
    ole.push_back('\0');
  }
  ole += std::string(100, '\0');
  const fs::path encrypted = folder.path() / "locked.xlsx";
  testing::write_file(encrypted, ole);
  EXPECT_THROW(XlsxReader{encrypted}, EncryptedContainerError);
  // An OLE container without that stream is a legacy workbook under the wrong name.
  const fs::path legacy = folder.path() / "legacy.xlsx";
  testing::write_file(legacy, std::string(OLE_SIGNATURE) + std::string(600, '\0'));
  EXPECT_THROW(XlsxReader{legacy}, ParserSafetyError);
}

TEST(ZipPackage, ResolvesRelationshipTargets) {
  // Targets are resolved from the folder of the part that names them, or from the package root if
  // they start with a slash. From xl/, "../../x.xml" climbs above the root and gives an empty
  // string, as an empty target does.
  EXPECT_EQ(resolve_part_target("xl/workbook.xml", "worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(resolve_part_target("xl/workbook.xml", "/xl/styles.xml"), "xl/styles.xml");
  EXPECT_EQ(resolve_part_target("xl/worksheets/sheet1.xml", "../comments1.xml"), "xl/comments1.xml");
  EXPECT_EQ(resolve_part_target("xl/workbook.xml", "../../x.xml"), "");
  EXPECT_EQ(resolve_part_target("xl/workbook.xml", ""), "");
  EXPECT_EQ(relationship_part_of("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  // An empty part name stands for the package itself, whose relationships are in the top-level
  // _rels folder.
  EXPECT_EQ(relationship_part_of(""), "_rels/.rels");
}

}  // namespace
}  // namespace larkspan
