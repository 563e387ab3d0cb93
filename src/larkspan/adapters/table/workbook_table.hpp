// Workbooks (.xlsx, .xlsm, .xls) rebuilt from cell values as .xlsx: one generated sheet per source
// sheet (Sheet_001, ...), the row trace in column A, every cell text, nothing but values carried
// over; for OpenXML sources what the cell reader cannot show is named in a metadata sheet, and a
// legacy source is flagged for surfaces that cannot be enumerated.
#pragma once

#include "larkspan/adapters/artifact_session.hpp"
#include "larkspan/spreadsheet/metadata_sheet.hpp"

namespace larkspan {

// Works through the session's source. A workbook the reader refuses (not a package, encrypted,
// unsafe member names or XML, over the expansion limit) gets WORKBOOK_PARSE_FAILED, one without
// sheets WORKBOOK_HAS_NO_SHEETS, and neither gets an output. Other errors propagate; the
// workbook's temporary is removed.
void process_workbook(ArtifactSession& session);

}  // namespace larkspan
