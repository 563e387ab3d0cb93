/*
 * Reads an OpenXML package a second time, beside the cell-value reader, and collects into
 * WorkbookSurfaces what that reader does not show. inspect_openxml is the entry and turns a
 * recoverable failure into an issue; inspect_package checks member names, names marker parts,
 * lists the sheets from the workbook part, then scans each sheet's XML and the comment parts its
 * relationships lead to. Output labels use the sheet's position ("Sheet_001"), while the formula
 * map is keyed by the sheet's source name. Results are appended as they are found, so a scan that
 * stops halfway leaves its earlier entries in place.
 */
#include "larkspan/adapters/table/openxml_inspection.hpp"

#include <cstdio>
#include <set>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/records/token_shape.hpp"
#include "larkspan/spreadsheet/metadata_sheet.hpp"
#include "larkspan/spreadsheet/package_relationships.hpp"
#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "larkspan/spreadsheet/xml_stream.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view WORKBOOK_PART = "xl/workbook.xml";
constexpr std::string_view UNKNOWN_CELL = METADATA_UNKNOWN_CELL;

// Package parts whose presence is named, in the order they are tested; a part may carry more
// than one label.
const struct {
  std::string_view label;
  // Prefixes are written in lower case because they are compared with case-folded member names.
  // "xl/externallinks/" stands under two labels, so one external link part yields both
  // "external-links" and "data-connections".
  std::vector<std::string_view> prefixes;
} PACKAGE_MARKERS[] = {
    {"vba-project", {"xl/vbaproject.bin"}},
    {"external-links", {"xl/externallinks/"}},
    {"embedded-objects", {"xl/embeddings/", "xl/oleobjects/"}},
    {"active-x", {"xl/activex/"}},
    {"data-connections", {"xl/connections.xml", "xl/querytables/", "xl/externallinks/"}},
    {"custom-xml", {"customxml/"}},
};

struct SheetEntry {
  std::string name;
  std::string state;
  std::string part;  // empty when the relationship is missing, external or escapes the package
};

// Text that is not valid UTF-8 comes back unchanged, so such names are compared byte for byte.
std::string folded(std::string_view text) { return is_valid_utf8(text) ? case_fold(text) : std::string(text); }

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// An absent attribute counts as false, as does any value other than "1" or "true".
bool is_true(const std::optional<std::string>& flag) { return flag && (*flag == "1" || *flag == "true"); }

// The width of three is a minimum: 7 gives "Sheet_007" and 1234 gives "Sheet_1234".
std::string sheet_label(std::size_t number) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "Sheet_%03zu", number);
  return buffer;
}

bool is_single_reference(std::string_view reference) {
  return !reference.empty() && reference.front() != '$' && reference.find('$') == std::string_view::npos &&
         cell_reference_position(reference).has_value();
}

// Formulas, hidden rows and columns, and hyperlinks of one worksheet.
void scan_worksheet(XmlStream& xml, const std::string& sheet_name, const std::string& label,
                    const std::vector<PackageRelationship>& relationships, WorkbookSurfaces& surfaces) {
  // Position of the open cell as (column, row), or nothing outside a cell or when its reference
  // does not parse.
  std::optional<std::pair<std::int64_t, std::int64_t>> cell;
  while (xml.next()) {
    if (xml.is_start("c")) {
      cell = cell_reference_position(xml.attribute("r").value_or(""));
      // An empty cell element can be start and end in one event; without this reset its position
      // would linger after the cell.
      if (xml.is_end("c")) cell.reset();
    } else if (xml.is_end("c")) {
      cell.reset();
    } else if (xml.is_start("f")) {
      // The text is read even when the cell has no usable position; the formula is then dropped,
      // since it has no key.
      const std::string formula = element_text(xml, "f");
      if (cell) {
        // The map key puts the row first, so the pair is swapped: for "C5" the position is (3, 5)
        // and the key is (sheet, 5, 3). A formula element without text stands for a dependent cell
        // of a shared formula and gets the marker.
        surfaces.formulas[{sheet_name, cell->second, cell->first}] =
            "=" + (formula.empty() ? std::string(SHARED_FORMULA_MARKER) : formula);
      }
    } else if (xml.is_start("row") && is_true(xml.attribute("hidden"))) {
      const std::string row = xml.attribute("r").value_or("");
      // Only digits from the source reach the label; anything else becomes "unknown".
      surfaces.hidden.push_back("hidden-row:" + label + ":" + (all_digits(row) ? row : "unknown"));
    } else if (xml.is_start("col") && is_true(xml.attribute("hidden"))) {
      std::string min = xml.attribute("min").value_or("");
      // A missing max means a single column: min "3" alone gives "3-3". If either bound is not a
      // number, both are replaced and the label ends in "unknown-unknown".
      std::string max = xml.attribute("max").value_or(min);
      if (!all_digits(min) || !all_digits(max)) min = max = "unknown";
      surfaces.hidden.push_back("hidden-column:" + label + ":" + min + "-" + max);
    } else if (xml.is_start("hyperlink")) {
      const std::string location = label + "!" + safe_openxml_reference(xml.attribute("ref").value_or(""));
      // The in-workbook location is the starting value; a relationship found by the element's id
      // replaces it, and an id that leads nowhere leaves it standing.
      std::string target = xml.attribute("location").value_or("");
      if (const std::optional<std::string> id = xml.attribute("id", true)) {
        if (const PackageRelationship* relationship = find_relationship(relationships, *id)) {
          target = relationship->external ? relationship->target : relationship->resolved_target;
        }
      }
      surfaces.hyperlinks.push_back({location, "", target});
    }
  }
}

// Legacy comments (authors listed once, referenced by position) and threaded comments (a person
// identifier each).
void scan_comments(XmlStream& xml, const std::string& label, WorkbookSurfaces& surfaces) {
  // Filled from author elements met outside a comment. The lookup happens when a comment closes,
  // so the authors have to come before the comments that refer to them.
  std::vector<std::string> authors;
  struct Open {
    std::string reference;
    std::string author_key;
    std::string text;
  };
  std::optional<Open> comment;
  bool in_text = false;        // inside a <text> element of the open comment
  bool text_has_child = false;  // that <text> holds elements, whose <t> pieces count instead
  std::string direct_text;
  while (xml.next()) {
    if (xml.is_start("comment") || xml.is_start("threadedComment")) {
      const std::optional<std::string> author_id = xml.attribute("authorId");
      // Legacy comments carry authorId, a position in the author list; threaded ones fall back to
      // personId. Both are kept as text until the comment closes.
      comment = Open{xml.attribute("ref").value_or(""), author_id ? *author_id : xml.attribute("personId").value_or(""), ""};
      in_text = false;
    }
    // A separate test rather than an else, so that an empty comment element is opened and recorded
    // on the same event.
    if (xml.is_end("comment") || xml.is_end("threadedComment")) {
      if (!comment) continue;
      std::string author = comment->author_key;
      // The limit of eight digits keeps std::stoul within range. With two authors, "1" becomes the
      // second name, while "5" has no entry and stays "5".
      if (all_digits(author) && author.size() < 9 && std::stoul(author) < authors.size()) author = authors[std::stoul(author)];
      surfaces.comments.push_back({label + "!" + safe_openxml_reference(comment->reference), author, comment->text});
      comment.reset();
      continue;
    }
    if (!comment) {
      if (xml.is_start("author")) authors.push_back(element_text(xml, "author"));
      continue;
    }
    // Rich text arrives in pieces: runs holding "Call " and "back" add up to "Call back". Marking
    // the child keeps the white space between the runs, gathered in direct_text, out of the
    // result.
    if (xml.is_start("t")) {
      text_has_child = true;
      comment->text += element_text(xml, "t");
    } else if (xml.is_start("text")) {
      in_text = !xml.is_end("text");
      text_has_child = false;
      direct_text.clear();
    } else if (in_text && xml.is_end("text")) {
      // Text written straight into the element, with no child elements, is used only here, once it
      // is certain that no child appeared.
      if (!text_has_child) comment->text += direct_text;
      in_text = false;
    } else if (in_text && xml.is_text()) {
      direct_text += xml.text();
    } else if (in_text && !xml.local_name().empty() && !xml.is_text()) {
      text_has_child = true;
    }
  }
}

void inspect_package(const fs::path& path, WorkbookSurfaces& surfaces) {
  const ZipPackage package(path);
  std::set<std::string> seen;
  for (const std::string& name : package.member_names()) {
    // Names that differ only in case count as duplicates, for example "xl/workbook.xml" and
    // "XL/Workbook.xml", since it would be unclear which one a reader takes. This runs before
    // anything is recorded, so such a package yields no surfaces at all.
    if (!seen.insert(folded(name)).second) throw ParserSafetyError("ambiguous duplicate OpenXML members");
  }
  if (!package.contains(WORKBOOK_PART)) throw ParserSafetyError("OpenXML workbook manifest is missing");
  for (const auto& marker : PACKAGE_MARKERS) {
    const bool present = std::any_of(seen.begin(), seen.end(), [&marker](const std::string& name) {
      return std::any_of(marker.prefixes.begin(), marker.prefixes.end(),
                         [&name](std::string_view prefix) { return name.starts_with(prefix); });
    });
    if (present) surfaces.hidden.emplace_back(marker.label);
  }

  const std::string workbook(WORKBOOK_PART);
  const std::vector<PackageRelationship> relationships = read_part_relationships(package, workbook);
  std::vector<SheetEntry> sheets;
  bool defined_names = false;
  {
    XmlStream xml(package.open(workbook));
    while (xml.next()) {
      if (xml.is_start("definedName")) defined_names = true;
      if (!xml.is_start("sheet")) continue;
      // The state is folded for the comparison with "visible" below; a sheet without one is
      // visible, and any other value, such as "veryHidden", counts as hidden.
      SheetEntry sheet{xml.attribute("name").value_or(""), folded(xml.attribute("state").value_or("visible")), ""};
      const PackageRelationship* relationship = find_relationship(relationships, xml.attribute("id", true).value_or(""));
      if (relationship != nullptr && !relationship->external) sheet.part = relationship->resolved_target;
      sheets.push_back(std::move(sheet));
    }
  }
  if (defined_names) surfaces.hidden.emplace_back("defined-names-removed");

  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const SheetEntry& sheet = sheets[i];
    // Numbered by place in the workbook part, so a sheet that is skipped still uses up its number
    // and later labels do not move.
    const std::string label = sheet_label(i + 1);
    if (sheet.state != "visible") surfaces.hidden.push_back("hidden-sheet:" + label);
    // A hidden sheet without a readable part gets both labels.
    if (sheet.part.empty() || !package.contains(sheet.part)) {
      surfaces.hidden.push_back("non-worksheet-sheet:" + label);
      continue;
    }
    const std::vector<PackageRelationship> sheet_relationships = read_part_relationships(package, sheet.part);
    {
      XmlStream xml(package.open(sheet.part));
      scan_worksheet(xml, sheet.name, label, sheet_relationships, surfaces);
    }
    for (const PackageRelationship& relationship : sheet_relationships) {
      // Matching "comment" anywhere in the folded type takes in both legacy and threaded comment
      // relationships.
      if (relationship.external || folded(relationship.type).find("comment") == std::string::npos) continue;
      if (relationship.resolved_target.empty() || !package.contains(relationship.resolved_target)) {
        // Unlike a missing sheet part, which is only named, a missing comment part ends the scan,
        // so that lost comments do not go unreported.
        throw ParserSafetyError("referenced comment part is missing");
      }
      XmlStream xml(package.open(relationship.resolved_target));
      scan_comments(xml, label, surfaces);
    }
  }
}

}  // namespace

// "$b$2:c4" gives "B2:C4". Only the first colon splits, so "A1:B2:C3" leaves "B2:C3" as the second
// half, which is no single cell, and the whole becomes "unknown-cell", as does empty input.
std::string safe_openxml_reference(std::string_view reference) {
  std::string cleaned;
  for (char c : reference) {
    if (c == '$') continue;
    cleaned.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  const std::size_t colon = cleaned.find(':');
  const bool safe = colon == std::string::npos
                        ? is_single_reference(cleaned)
                        : is_single_reference(std::string_view(cleaned).substr(0, colon)) &&
                              is_single_reference(std::string_view(cleaned).substr(colon + 1));
  return safe ? cleaned : std::string(UNKNOWN_CELL);
}

void inspect_openxml(ArtifactSession& session, const fs::path& path, WorkbookSurfaces& surfaces) {
  try {
    inspect_package(path, surfaces);
  } catch (...) {
    // Failures that are not recoverable go on to the caller unchanged; the others become an issue
    // and processing continues without the rest of the scan.
    if (!is_recoverable_runtime_failure(std::current_exception())) throw;
    session.add_issue(IssueCode::OPENXML_SECONDARY_SCAN_FAILED, std::nullopt, Json::object(),
                      failure_kind_name(std::current_exception()));
  }
}

}  // namespace larkspan
