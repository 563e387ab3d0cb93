/*
 * Hands out a workbook's cells as text surfaces and, separately, looks through its package for
 * active parts and external links. Cells are read row by row into one reused vector, so the
 * sheet's surfaces are not gathered first. The container check opens the file again as a package
 * and gives the same findings whichever types are selected.
 */
#include "larkspan/verify/workbook_output_reader.hpp"

#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/metadata_sheet.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// Kept in lower case because they are searched for anywhere in a case-folded member name:
// "xl/vbaProject.bin" matches the first.
constexpr std::string_view ACTIVE_PART_MARKS[] = {"vbaproject", "/activex/", "/embeddings/", "/externallinks/"};

}  // namespace

void WorkbookOutputReader::read_surfaces(const fs::path& path, const TextSurfaceSink& sink) const {
  const XlsxReader reader(path);
  std::vector<CellValue> cells;
  for (std::size_t sheet = 0; sheet < reader.sheets().size(); ++sheet) {
    const std::unique_ptr<SheetRows> rows = reader.rows(sheet);
    const std::string sheet_name = "sheet:" + std::to_string(sheet + 1);
    const bool metadata = reader.sheets()[sheet].name == METADATA_SHEET;
    for (std::int64_t row = 1; rows->next(cells); ++row) {
      for (std::size_t column = 0; column < cells.size(); ++column) {
        std::string text = safe_cell_text(cells[column]);
        if (text.empty()) continue;
        // Only text the program itself generates is passed over; anything else on the metadata
        // sheet is still checked.
        if (metadata && is_generated_metadata_text(row, column, text)) continue;
        // Rows already count from 1, columns from 0: cells[2] in the second row of the first sheet
        // becomes "sheet:1/row:2/column:3".
        TextSurface surface{sheet_name + "/row:" + std::to_string(row) + "/column:" + std::to_string(column + 1),
                            std::move(text)};
        if (!sink(surface)) return;
      }
    }
  }
}

std::vector<IssueCode> WorkbookOutputReader::container_issues(const fs::path& path, const EntityTypeSet&) const {
  return openxml_container_findings(path);
}

std::vector<IssueCode> openxml_container_findings(const fs::path& path) {
  const ZipPackage package(path);
  std::vector<IssueCode> findings;
  for (const std::string& name : package.member_names()) {
    const std::string folded = is_valid_utf8(name) ? case_fold(name) : name;
    for (std::string_view mark : ACTIVE_PART_MARKS) {
      if (folded.find(mark) != std::string::npos) {
        findings.push_back(IssueCode::ACTIVE_CONTAINER_PART_REMAINS);
        // One finding per member, even when its name carries several marks.
        break;
      }
    }
  }
  for (const std::string& name : package.member_names()) {
    if (!name.ends_with(".rels")) continue;
    XmlStream xml(package.open(name));
    while (xml.next()) {
      if (xml.local_name().empty() || xml.is_text()) continue;
      const std::optional<std::string> mode = xml.attribute("TargetMode");
      // A relationship without TargetMode is internal by default, so only an explicit "External",
      // in any letter case, counts; each one adds a finding.
      if (mode && is_valid_utf8(*mode) && case_fold(*mode) == "external") {
        findings.push_back(IssueCode::EXTERNAL_RELATIONSHIP_REMAINS);
      }
    }
  }
  return findings;
}

}  // namespace larkspan
