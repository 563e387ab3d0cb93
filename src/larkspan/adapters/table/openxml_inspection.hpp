// What a cell-value reader never shows of an OpenXML workbook: formulas, legacy and threaded
// comments, hyperlinks, hidden sheets, rows and columns, defined names, and package parts that
// carry macros, links, embedded or ActiveX objects, data connections or custom XML. Formulas are
// shown as text beside their cached values, comments and hyperlinks are de-identified into the
// metadata sheet, and everything else is only named; none of it is carried into the output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "larkspan/adapters/artifact_session.hpp"

namespace larkspan {

// (sheet name as the workbook part writes it, row, column) to "=" + the formula's text, or
// "=SHARED_FORMULA_REMOVED" for a dependent cell of a shared formula.
using FormulaMap = std::map<std::tuple<std::string, std::int64_t, std::int64_t>, std::string>;

struct WorkbookComment {
  std::string location;  // "Sheet_001!B2"
  std::string author;
  std::string text;
};

struct WorkbookHyperlink {
  std::string location;
  std::string display;  // always empty
  std::string target;
};

struct WorkbookSurfaces {
  FormulaMap formulas;
  std::vector<WorkbookComment> comments;
  std::vector<WorkbookHyperlink> hyperlinks;
  std::vector<std::string> hidden;  // labels such as "vba-project", "hidden-row:Sheet_001:4"
};

// Fills `surfaces` from the package at `path`. Never throws for a bad package: any failure adds
// OPENXML_SECONDARY_SCAN_FAILED (PARTIAL, technical detail = the error kind) to the session, and
// what was collected before it is kept.
void inspect_openxml(ArtifactSession& session, const std::filesystem::path& path, WorkbookSurfaces& surfaces);

// The reference upper-cased without "$" when it is one cell reference (one to four letters and a
// row number without leading zero) or two joined by ":"; otherwise "unknown-cell".
std::string safe_openxml_reference(std::string_view reference);

}  // namespace larkspan
