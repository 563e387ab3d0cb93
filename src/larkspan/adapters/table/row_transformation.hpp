// How the table adapter turns headers and chunks of rendered rows into output rows: one trace
// per row in a first column, every cell detected in one batch per chunk under its column's
// header, cells of one patient grouped by the row case key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/adapters/artifact_session.hpp"
#include "larkspan/adapters/table/openxml_inspection.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {

inline constexpr std::size_t TABLE_BATCH_ROWS = 1024;

using TableRow = std::vector<std::string>;

// Transformed headers, "Column_<n>" for one that transforms to nothing. Each header is a traced
// unit of its own (recorded in the vault, not written out).
TableRow transform_headers(ArtifactSession& session, const TableRow& headers, std::string_view sheet_label);

// The first column, from the left, whose header announces a person, a patient identifier or a
// government identifier.
std::optional<std::size_t> case_key_column(const TableRow& headers);

// Where the rows of one sheet stand and what groups them.
struct RowChunkShape {
  std::string_view cell_locator;  // "table_cell" or "workbook_cell"
  std::string_view row_locator;   // "table_row" or "workbook_row"
  Json sheet_locator;             // the keys every row and cell locator starts with
  const TableRow& headers;        // rendered source headers
  std::optional<std::size_t> case_key_column;
  // Workbooks only: a cell with a formula shows it as text beside its cached value.
  const FormulaMap* formulas = nullptr;
  std::string source_sheet;  // the sheet's name as the formula map keys it
};

// The row's case key value, or "<source file id>:row:<n>" when it has none.
std::string row_case_key(const TableRow& row, std::optional<std::size_t> case_key_column,
                         const std::string& source_file_id, std::int64_t row_number);

// Output rows for rendered source rows numbered from `first_row`: the row trace, then the
// transformed cells, padded with empty cells to the header width. Cells reuse the row trace.
std::vector<TableRow> transform_row_chunk(ArtifactSession& session, const RowChunkShape& shape,
                                          const std::vector<TableRow>& rows, std::int64_t first_row);

}  // namespace larkspan
