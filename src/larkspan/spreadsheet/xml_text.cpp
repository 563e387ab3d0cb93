/*
 * Turns text and numbers into XML by appending to strings the caller owns, and assembles the small
 * parts that tie a workbook's sheets together. Those parts are built whole in memory and then
 * handed to the archive one member after another. Sheet titles pass through the same escaping as
 * other text, and the sheet part name comes from one function, so a caller that names its sheet
 * members with it matches the content types written here.
 */
#include "larkspan/spreadsheet/xml_text.hpp"

#include <charconv>

#include "larkspan/spreadsheet/zip_writer.hpp"

namespace larkspan {

void append_xml_escaped(std::string& out, std::string_view text, bool attribute) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "_x000D_"; break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      default:
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative, compare below 0x20 and be dropped. The break leaves only the switch, so the
        // loop goes on with the next byte.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
        out.push_back(c);
    }
  }
}

void append_decimal(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. It writes no
  // terminating null, hence the append by range.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

std::string xlsx_sheet_part(std::size_t index) { return "xl/worksheets/sheet" + std::to_string(index + 1) + ".xml"; }

void add_xlsx_package_parts(ZipWriter& archive, const std::vector<std::string>& sheet_titles, std::string_view styles) {
  // The archive holds one open member at a time, so the caller must have ended its last sheet
  // member before this runs.
  const auto add_part = [&](const std::string& name, std::string_view content) {
    archive.begin_member(name);
    archive.write(content);
    archive.end_member();
  };
  std::string workbook(XML_DECLARATION);
  workbook += "<workbook xmlns=\"" + std::string(MAIN_NAMESPACE) + "\" xmlns:r=\"" + std::string(RELATIONSHIP_NAMESPACE) +
              "\"><workbookPr/><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>";
  std::string relationships(XML_DECLARATION);
  relationships += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string types(XML_DECLARATION);
  types += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/styles.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  // One number links the three texts: index 0 gives sheetId 1, rId1 and sheet1.xml in each.
  for (std::size_t index = 0; index < sheet_titles.size(); ++index) {
    const std::string number = std::to_string(index + 1);
    workbook += "<sheet name=\"";
    append_xml_escaped(workbook, sheet_titles[index], true);
    workbook += "\" sheetId=\"" + number + "\" r:id=\"rId" + number + "\"/>";
    relationships += "<Relationship Id=\"rId" + number + "\" Type=\"" + std::string(RELATIONSHIP_NAMESPACE) +
                     "/worksheet\" Target=\"worksheets/sheet" + number + ".xml\"/>";
    types += "<Override PartName=\"/" + xlsx_sheet_part(index) +
             "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  workbook += "</sheets></workbook>";
  // Takes the first id after the sheets, so three sheets use rId1 to rId3 and the styles rId4.
  relationships += "<Relationship Id=\"rId" + std::to_string(sheet_titles.size() + 1) + "\" Type=\"" +
                   std::string(RELATIONSHIP_NAMESPACE) + "/styles\" Target=\"styles.xml\"/></Relationships>";
  types += "</Types>";

  add_part("xl/workbook.xml", workbook);
  add_part("xl/_rels/workbook.xml.rels", relationships);
  add_part("xl/styles.xml", styles);
  // Relationship ids are scoped to their own part, so this rId1 does not clash with the first
  // sheet's.
  add_part("_rels/.rels", std::string(XML_DECLARATION) +
                              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                              "<Relationship Id=\"rId1\" Type=\"" + std::string(RELATIONSHIP_NAMESPACE) +
                              "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  add_part("[Content_Types].xml", types);
}

}  // namespace larkspan
