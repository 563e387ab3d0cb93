/*
 * Turns a sheet's headers and chunks of rendered rows into output rows. Headers are transformed
 * one at a time, but a chunk takes two passes: the first settles each row's number, case key and
 * locator so that all row traces can be made in one call, the second lays every cell out in one
 * flat list of requests. The results are dealt back into rows by position, so the recorded widths,
 * the request order and the unit order have to agree.
 */
#include "larkspan/adapters/table/row_transformation.hpp"

#include <algorithm>

#include "larkspan/spreadsheet/cell_text.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/detect/header_classification.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {

TableRow transform_headers(ArtifactSession& session, const TableRow& headers, std::string_view sheet_label) {
  TableRow out;
  out.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::int64_t column = static_cast<std::int64_t>(i) + 1;
    const TransformedUnit unit = session.transform(neutralize_formula(headers[i]), TraceKind::TEXT, "table_header",
                                                   Json{{"sheet", std::string(sheet_label)}, {"column", column}});
    // The number counts source columns from 1, without the trace column: an empty third header
    // becomes "Column_3".
    out.push_back(unit.text.empty() ? "Column_" + std::to_string(column) : unit.text);
  }
  return out;
}

std::optional<std::size_t> case_key_column(const TableRow& headers) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto announced = classify_header(headers[i]);
    if (announced && (announced->first == EntityType::PERSON || announced->first == EntityType::PATIENT_ID ||
                      announced->first == EntityType::GOVERNMENT_ID)) {
      // Counts from 0 so that it can index a rendered row directly, while locators and formula
      // keys count columns from 1.
      return i;
    }
  }
  return std::nullopt;
}

std::string row_case_key(const TableRow& row, std::optional<std::size_t> case_key_column,
                         const std::string& source_file_id, std::int64_t row_number) {
  // A short row can end before the key column, and a blank cell would group unrelated rows under
  // one key; both take the fallback, which differs for each row of a file. Trimming serves the
  // test only: the cell is returned as it stands.
  if (case_key_column && *case_key_column < row.size() && !trim_whitespace_view(row[*case_key_column]).empty()) {
    return row[*case_key_column];
  }
  return source_file_id + ":row:" + std::to_string(row_number);
}

std::vector<TableRow> transform_row_chunk(ArtifactSession& session, const RowChunkShape& shape,
                                          const std::vector<TableRow>& rows, std::int64_t first_row) {
  std::vector<Json> row_locators;
  std::vector<std::optional<std::string>> case_keys;
  row_locators.reserve(rows.size());
  case_keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::int64_t row_number = first_row + static_cast<std::int64_t>(r);
    case_keys.emplace_back(row_case_key(rows[r], shape.case_key_column, session.item().source_file_id, row_number));
    Json& row_locator = row_locators.emplace_back(shape.sheet_locator);
    row_locator["row"] = row_number;
  }
  const TableRow row_traces = session.make_traces(TraceKind::ROW, shape.row_locator, row_locators, case_keys);
  std::vector<std::size_t> widths;
  widths.reserve(rows.size());
  std::size_t cells = 0;
  // The wider of header and row wins, so no cell is dropped: with three headers, a row of two
  // gives three cells and a row of five gives five.
  for (const TableRow& row : rows) cells += widths.emplace_back(std::max(shape.headers.size(), row.size()));
  std::vector<TransformRequest> requests;
  requests.reserve(cells);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const TableRow& row = rows[r];
    const std::int64_t row_number = first_row + static_cast<std::int64_t>(r);
    const std::size_t width = widths[r];
    for (std::size_t c = 0; c < width; ++c) {
      const std::string_view value = c < row.size() ? std::string_view(row[c]) : std::string_view();
      std::string text;
      const auto formula =
          shape.formulas != nullptr
              ? shape.formulas->find({shape.source_sheet, row_number, static_cast<std::int64_t>(c) + 1})
              : FormulaMap::const_iterator();
      // Without a map the iterator is only a default value and must not be compared, hence the
      // null test first. Padded cells are looked up too, so a formula past the row's last value
      // still shows.
      if (shape.formulas != nullptr && formula != shape.formulas->end()) {
        text = neutralize_formula(std::string(FORMULA_TEXT_MARKER) + ": " + formula->second + "; " +
                                  std::string(CACHED_VALUE_MARKER) + ": " + std::string(value));
      } else {
        text = neutralize_formula(value);
      }
      // The request points at its row's locator, so row_locators must not grow or move until
      // transform_many has returned. Cells beyond the headers go without a header.
      requests.push_back(TransformRequest{
          std::move(text), TraceKind::TEXT, std::string(shape.cell_locator), Json(),
          c < shape.headers.size() ? std::optional<std::string>(shape.headers[c]) : std::nullopt, case_keys[r],
          row_traces[r], std::nullopt, UnitLayout::BARE, &row_locators[r], static_cast<std::int64_t>(c) + 1});
    }
  }
  std::vector<TransformedUnit> units = session.transform_many(requests);
  std::vector<TableRow> out;
  out.reserve(rows.size());
  std::size_t next = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    TableRow row{row_traces[r]};
    // Takes units in the order the requests were pushed, row by row; next runs on across rows.
    for (std::size_t c = 0; c < widths[r]; ++c) row.push_back(std::move(units[next++].text));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace larkspan
