/*
 * Checks what happens to workbook content that lies outside the plain cell values. A synthetic
 * workbook is assembled from XML parts, zipped, and run through TableAdapter; the staged output is
 * then read back with XlsxReader. Its first sheet holds the rebuilt cells and its third lists the
 * surfaces that were found, with personal names replaced by pseudonyms. Further tests cover an
 * inspection that fails and the normalising of cell references, which keeps arbitrary reference
 * text out of the listed locations.
 */
#include "larkspan/adapters/table/openxml_inspection.hpp"

#include <gtest/gtest.h>

#include "larkspan/adapters/table/table_adapter.hpp"
#include "larkspan/adapters/table/workbook_table.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;
using testing::WorkbookParts;

const std::string RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
// Relationship types are made by appending a word such as hyperlink or comments. Without its last
// slash the same string is the namespace bound to the r prefix, which is why surface_parts trims
// one character.
const std::string TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationships(const std::string& body) {
  // The body is inserted without escaping, so callers must pass well-formed XML.
  return "<?xml version=\"1.0\"?><Relationships xmlns=\"" + RELS_NS + "\">" + body + "</Relationships>";
}

// Every surface a cell reader never shows: formulas (a shared formula's dependants included),
// legacy and threaded comments, hyperlinks of three kinds, hidden rows, columns and sheets,
// defined names and a macro part.
WorkbookParts surface_parts() {
  WorkbookParts parts;
  // The first string closes sheetData before cols and hyperlinks and opens it again at the end, so
  // those elements do not end up among the rows. A3 has only the shared index 0 and no formula
  // text of its own. The cols cover a full range, a missing max, and a min that is not a number;
  // the hyperlinks cover an external target, an internal one, and a bare location.
  parts.sheets = {
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Note</t></is></c></row>"
      "<row r=\"2\" hidden=\"1\"><c r=\"A2\"><f t=\"shared\" si=\"0\" ref=\"A2:A3\">B2*2</f><v>4</v></c></row>"
      "<row r=\"3\" hidden=\"true\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>"
      "</sheetData><cols><col min=\"2\" max=\"3\" hidden=\"1\"/><col min=\"5\" hidden=\"1\"/>"
      "<col min=\"x\" max=\"9\" hidden=\"1\"/></cols><hyperlinks>"
      "<hyperlink ref=\"$a$1\" r:id=\"rIdL\" xmlns:r=\"" + TYPE.substr(0, TYPE.size() - 1) + "\"/>"
      "<hyperlink ref=\"A2:$b$3\" r:id=\"rIdI\" xmlns:r=\"" + TYPE.substr(0, TYPE.size() - 1) + "\"/>"
      "<hyperlink ref=\"Total_1\" location=\"Sheet2!A1\"/></hyperlinks><sheetData>",
      "",
  };
  // The states go by sheet position: the first sheet is visible, the second very hidden.
  parts.sheet_states = {"", "veryHidden"};
  parts.workbook_properties = "";
  // The sheet's relationships tie the parts together: the hyperlink ids rIdL and rIdI are resolved
  // here, as are both comment parts. The name in the first comment sits in a separate text run, so
  // the runs must be joined before the comment reads as one sentence. Legacy comments name their
  // author by index, while the threaded one carries only a personId.
  parts.extra = {
      {"xl/vbaProject.bin", "macro"},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       relationships("<Relationship Id=\"rIdL\" Type=\"" + TYPE + "hyperlink\" Target=\"https://张三.example.invalid/\" "
                     "TargetMode=\"External\"/><Relationship Id=\"rIdI\" Type=\"" + TYPE +
                     "hyperlink\" Target=\"../media/x.bin\"/><Relationship Id=\"rIdC\" Type=\"" + TYPE +
                     "comments\" Target=\"../comments1.xml\"/><Relationship Id=\"rIdT\" "
                     "Type=\"http://schemas.microsoft.com/office/2017/10/relationships/threadedComment\" "
                     "Target=\"../threadedComments/threadedComment1.xml\"/>")},
      {"xl/comments1.xml",
       "<?xml version=\"1.0\"?><comments><authors><author>Dr. 张三</author><author>Nurse</author></authors>"
       "<commentList><comment ref=\"A1\" authorId=\"0\"><text><r><t>seen by </t></r><r><t>张三</t></r></text></comment>"
       "<comment ref=\"B1\" authorId=\"1\"><text><t>plain</t></text></comment></commentList></comments>"},
      {"xl/threadedComments/threadedComment1.xml",
       "<?xml version=\"1.0\"?><ThreadedComments><threadedComment ref=\"A2\" personId=\"{P-1}\">"
       "<text>call 张三</text></threadedComment></ThreadedComments>"},
  };
  return parts;
}

std::vector<std::vector<std::string>> sheet_rows(const fs::path& path, std::size_t sheet) {
  const XlsxReader reader(path);
  std::vector<std::vector<std::string>> rows;
  std::vector<CellValue> cells;
  const auto stream = reader.rows(sheet);
  // The same cells vector is refilled for each row, so its values are copied out as text before
  // the next call.
  while (stream->next(cells)) {
    rows.emplace_back();
    for (const CellValue& cell : cells) rows.back().push_back(safe_cell_text(cell));
  }
  return rows;
}

TEST(OpenXmlInspection, ListsDeIdentifiesAndNamesEveryHiddenSurface) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  std::vector<std::pair<std::string, std::string>> members = testing::workbook_members(surface_parts());
  for (auto& [name, content] : members) {
    if (name == "xl/workbook.xml") {
      // The 11 is the length of the closing workbook tag, which is put back after the inserted
      // names. If the tag were not found, replace would throw instead of passing unnoticed.
      content.replace(content.find("</workbook>"), 11,
                      "<definedNames><definedName name=\"x\">Sheet1!$A$1</definedName></definedNames></workbook>");
    }
  }
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source("w.xlsm", testing::zip_bytes(members), FileKind::TABLE);
  const ArtifactResult result = TableAdapter().process(context, item);
  ASSERT_EQ(result.status, SafetyStatus::PASS);
  const fs::path output = result.staged_paths.front();

  const std::vector<std::vector<std::string>> data = sheet_rows(output, 0);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[1][1], "FORMULA_TEXT: =B2*2; CACHED_VALUE: 4");
  // The dependant of a shared formula gets a fixed marker in place of a formula, but its cached
  // value 6 is kept.
  EXPECT_EQ(data[2][1], "FORMULA_TEXT: =SHARED_FORMULA_REMOVED; CACHED_VALUE: 6");

  const std::string person = project.trace_factory.pseudonym(EntityType::PERSON, "张三");
  const std::vector<std::vector<std::string>> metadata = sheet_rows(output, 2);
  // Eight rows are the header, three comments, three hyperlinks and one visibility summary.
  ASSERT_EQ(metadata.size(), 8u);
  EXPECT_EQ(metadata[0], (std::vector<std::string>{"Surface", "Location", "TraceID", "Sanitized content"}));
  // The TraceID in column 2 is left out of the comparison and checked separately by its prefix.
  const auto entry = [&metadata](std::size_t row) {
    return std::vector<std::string>{metadata[row][0], metadata[row][1], metadata[row][3]};
  };
  EXPECT_EQ(entry(1), (std::vector<std::string>{"comment", "Sheet_001!A1",
                                                "Author: Dr. " + person + "; Comment: seen by " + person}));
  EXPECT_EQ(entry(2), (std::vector<std::string>{"comment", "Sheet_001!B1", "Author: Nurse; Comment: plain"}));
  EXPECT_EQ(entry(3), (std::vector<std::string>{"comment", "Sheet_001!A2", "Author: {P-1}; Comment: call " + person}));
  EXPECT_EQ(entry(4), (std::vector<std::string>{"hyperlink", "Sheet_001!A1", "https://" + person + ".example.invalid/"}));
  // The target ../media/x.bin is resolved against the worksheet's folder, giving xl/media/x.bin,
  // and the reference A2:$b$3 is normalised to A2:B3.
  EXPECT_EQ(entry(5), (std::vector<std::string>{"hyperlink", "Sheet_001!A2:B3", "xl/media/x.bin"}));
  EXPECT_EQ(entry(6), (std::vector<std::string>{"hyperlink", "Sheet_001!unknown-cell", "Sheet2!A1"}));
  EXPECT_TRUE(metadata[1][2].starts_with("LK-"));
  // All visibility findings share one row without a TraceID. A missing max repeats the min, giving
  // 5-5, and an unreadable min makes both ends unknown even though max is 9.
  EXPECT_EQ(metadata[7],
            (std::vector<std::string>{"visibility", "workbook", "",
                                      "Surfaced: defined-names-removed, hidden-column:Sheet_001:2-3, "
                                      "hidden-column:Sheet_001:5-5, hidden-column:Sheet_001:unknown-unknown, "
                                      "hidden-row:Sheet_001:2, hidden-row:Sheet_001:3, hidden-sheet:Sheet_002, "
                                      "sheet:2, vba-project"}));
  // Both the shared formula and its dependant are counted.
  EXPECT_EQ(result.metadata["formula_count"], 2);
  EXPECT_EQ(result.metadata["comment_count"], 3);
  EXPECT_EQ(result.metadata["hyperlink_count"], 3);
  EXPECT_EQ(result.metadata["macros_removed"], true);
  EXPECT_EQ(testing::read_file(output).find("张三"), std::string::npos);
}

// An inspection that cannot finish leaves one PARTIAL issue; the workbook is still rebuilt from
// its cell values.
TEST(OpenXmlInspection, AFailedInspectionIsPartialAndTheCellsStillShip) {
  std::vector<std::pair<std::string, std::string>> duplicate = testing::workbook_members(surface_parts());
  // This name differs from xl/workbook.xml only in case, and that is enough for the inspection to
  // reject the package.
  duplicate.emplace_back("xl/Workbook.xml", "<workbook/>");
  std::vector<std::pair<std::string, std::string>> missing_comments = testing::workbook_members(surface_parts());
  // The sheet's relationship to the comments part stays in place, so it now points at a member
  // that does not exist.
  std::erase_if(missing_comments, [](const auto& member) { return member.first == "xl/comments1.xml"; });
  for (const auto& members : {duplicate, missing_comments}) {
    TestProject project;
    LiteralDetector detector({});
    AdapterContext context = project.context(detector);
    const InventoryItem item = project.source("w.xlsx", testing::zip_bytes(members), FileKind::TABLE);
    const ArtifactResult result = TableAdapter().process(context, item);
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_EQ(result.issues[0].code, IssueCode::OPENXML_SECONDARY_SCAN_FAILED);
    EXPECT_EQ(result.issues[0].technical_detail, "ParserSafetyError");
    EXPECT_EQ(result.status, SafetyStatus::PARTIAL);
    ASSERT_EQ(result.staged_paths.size(), 1u);
    // All three source rows are still delivered, so PARTIAL concerns the secondary surfaces and
    // not the cells.
    EXPECT_EQ(sheet_rows(result.staged_paths.front(), 0).size(), 3u);
  }
}

TEST(OpenXmlInspection, SafeReferences) {
  // The test is on shape, not on the extent of a sheet: NAME1 passes with four letters, though
  // Excel's last column is XFD, while five letters, a row number with a leading zero, or a range
  // with one incomplete end yield unknown-cell. Dollar signs are dropped and letters raised to
  // upper case.
  const std::pair<std::string, std::string> cases[] = {
      {"$a$1:$b$2", "A1:B2"}, {"XFD1048576", "XFD1048576"}, {"B7", "B7"},          {"A01", "unknown-cell"},
      {"Total_1", "unknown-cell"}, {"NAME1", "NAME1"}, {"ABCDE1", "unknown-cell"}, {"A1:B", "unknown-cell"}, {"", "unknown-cell"},
  };
  for (const auto& [reference, expected] : cases) EXPECT_EQ(safe_openxml_reference(reference), expected) << reference;
}

}  // namespace
}  // namespace larkspan
