/*
 * Rebuilds a workbook as a new .xlsx, sheet by sheet and in chunks of rows. One tally runs through
 * the whole job: the inspection of an OpenXML source fills its formulas before the rebuild looks
 * them up, each rebuilt sheet adds its counts and hidden state, and the metadata sheet and the
 * result facts are drawn from it at the end. The output joins the session only after the writer
 * has saved, so a refusal on the way leaves an issue and no output.
 */
#include "larkspan/adapters/table/workbook_table.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "larkspan/adapters/table/openxml_inspection.hpp"
#include "larkspan/adapters/table/row_transformation.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/workbook_reader.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

const TableRow METADATA_HEADER_ROW(METADATA_HEADER.begin(), METADATA_HEADER.end());

// Pads but does not cut: 7 gives "007" and 1000 gives "1000".
std::string three_digits(std::size_t number) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%03zu", number);
  return buffer;
}

TableRow rendered(const std::vector<CellValue>& cells) {
  TableRow row;
  row.reserve(cells.size());
  for (const CellValue& cell : cells) row.push_back(safe_cell_text(cell));
  return row;
}

// What one workbook's rebuild gathers beyond its rows.
struct WorkbookTally {
  WorkbookSurfaces surfaces;
  std::int64_t rows_done = 0;
  std::int64_t rows_total = 0;
  // Most columns seen in a header, a data row or a sheet's own declaration, without the trace
  // column.
  std::size_t widest = 0;
};

// The output puts the row trace before the cells, so a sheet needs one column to spare. Its own
// kind, so that the issue says why the workbook was refused and which sheet it was.
class SheetColumnLimitError : public ParserSafetyError {
 public:
  explicit SheetColumnLimitError(std::size_t sheet_number)
      : ParserSafetyError("a sheet uses every column; its rows would lose their trace identifiers"),
        sheet_number_(sheet_number) {}
  const char* kind_name() const noexcept override { return "SheetColumnLimitError"; }
  std::size_t sheet_number() const noexcept { return sheet_number_; }

 private:
  // Counts from 1, like the sheet_index in the locators.
  std::size_t sheet_number_;
};

void check_room_for_trace(std::size_t columns, std::size_t sheet_number) {
  // Equality is refused too, because the trace takes one column: a row one short of the limit
  // still fits exactly.
  if (columns >= static_cast<std::size_t>(WORKBOOK_MAX_COLUMNS)) throw SheetColumnLimitError(sheet_number);
}

void rebuild_sheet(ArtifactSession& session, XlsxTableWriter& writer, const WorkbookReader& reader, std::size_t index,
                   WorkbookTally& tally) {
  const WorkbookSheet& sheet = reader.sheets()[index];
  const std::size_t number = index + 1;
  // The output sheet is named by position, "Sheet_002" for index 1; the source's name goes into
  // the locators and the formula lookup instead.
  writer.add_sheet("Sheet_" + three_digits(number), 1);
  if (!sheet.visible) tally.surfaces.hidden.push_back("sheet:" + std::to_string(number));

  const std::unique_ptr<SheetRows> rows = reader.rows(index);
  std::vector<CellValue> cells;
  // The first row read is the header. A sheet without rows gets no headers and still ends up with
  // a header row holding the trace header alone.
  const TableRow headers = rows->next(cells) ? rendered(cells) : TableRow();
  tally.widest = std::max({tally.widest, headers.size(), static_cast<std::size_t>(rows->declared_columns())});
  // Tests the cells really read, not the declared width, so a sheet that merely declares too many
  // columns is not refused.
  check_room_for_trace(headers.size(), number);
  TableRow header_row{std::string(TRACE_HEADER)};
  for (std::string& header : transform_headers(session, headers, "Sheet " + std::to_string(number))) {
    header_row.push_back(std::move(header));
  }
  writer.append_row(header_row, RowStyle::HEADER);

  // The shape refers to headers and to the tally's formulas without owning them, so both must
  // outlive it. These are the source headers, not the transformed ones, since they decide the case
  // key and accompany each cell into detection.
  const RowChunkShape shape{"workbook_cell", "workbook_row",
                            Json{{"sheet_index", static_cast<std::int64_t>(number)}, {"sheet_name", sheet.name}},
                            headers, case_key_column(headers), &tally.surfaces.formulas, sheet.name};
  std::vector<TableRow> chunk;
  // The header is row 1, so data starts at 2; after a full chunk of 1024 rows the next one starts
  // at 1026. Locators and formula lookups depend on this count.
  std::int64_t first_row = 2;
  const auto flush = [&] {
    for (const TableRow& row : transform_row_chunk(session, shape, chunk, first_row)) writer.append_row(row);
    first_row += static_cast<std::int64_t>(chunk.size());
    tally.rows_done += static_cast<std::int64_t>(chunk.size());
    chunk.clear();
    // Declared counts can be too low or zero. Taking the largest of the three keeps the fraction
    // at 1 or below and avoids dividing by zero: 500 of 2000 rows reports 0.1 + 0.72 * 0.25 =
    // 0.28, and the end is 0.82.
    const double total = static_cast<double>(std::max<std::int64_t>({tally.rows_total, tally.rows_done, 1}));
    session.context().notify("Processing workbook rows", 0.1 + 0.72 * static_cast<double>(tally.rows_done) / total);
  };
  while (rows->next(cells)) {
    chunk.push_back(rendered(cells));
    // Checked before the row can reach the writer, as later rows may be wider than the header.
    check_room_for_trace(chunk.back().size(), number);
    tally.widest = std::max(tally.widest, chunk.back().size());
    if (chunk.size() >= TABLE_BATCH_ROWS) flush();
  }
  // Writes the last, partly filled chunk; a sheet with headers only skips it.
  if (!chunk.empty()) flush();
}

std::vector<std::string> sorted_labels(const WorkbookSurfaces& surfaces) {
  // Sorts a copy; the metadata sheet and the result facts both use it and so list the labels in
  // the same order.
  std::vector<std::string> labels = surfaces.hidden;
  std::sort(labels.begin(), labels.end());  // byte order of UTF-8 is code point order
  return labels;
}

// Comments and hyperlinks de-identified one by one, then the names of everything left out.
std::vector<TableRow> metadata_entries(ArtifactSession& session, const WorkbookSurfaces& surfaces) {
  std::vector<TableRow> entries;
  const auto add = [&](std::string_view surface, const std::string& location, const std::string& value) {
    const TransformedUnit unit = session.transform(neutralize_formula(value), TraceKind::TEXT,
                                                   "workbook_" + std::string(surface), Json{{"location", location}});
    entries.push_back({std::string(surface), location, unit.trace_id, unit.text});
  };
  for (const WorkbookComment& comment : surfaces.comments) {
    // Author and comment go through as one text, so they share a trace identifier and a row.
    add(METADATA_SURFACE_KINDS[0], comment.location, "Author: " + comment.author + "; Comment: " + comment.text);
  }
  for (const WorkbookHyperlink& hyperlink : surfaces.hyperlinks) {
    add(METADATA_SURFACE_KINDS[1], hyperlink.location, hyperlink.target);
  }
  // All labels share one row, which has no trace identifier because they are not transformed.
  if (!surfaces.hidden.empty()) {
    entries.push_back({std::string(METADATA_SURFACE_KINDS[2]), std::string(METADATA_WORKBOOK_LOCATION), "",
                       "Surfaced: " + join(sorted_labels(surfaces), ", ")});
  }
  return entries;
}

// Data rows of every sheet as the sheets declare them, for progress only.
std::int64_t declared_data_rows(const WorkbookReader& reader) {
  std::int64_t total = 0;
  std::vector<CellValue> first;
  for (std::size_t i = 0; i < reader.sheets().size(); ++i) {
    const std::unique_ptr<SheetRows> rows = reader.rows(i);
    // The first row is read before the declared size is asked for, the same order as in
    // rebuild_sheet.
    rows->next(first);
    // Leaves out the header row. The floor of zero keeps a sheet that declares no rows from
    // lowering the total of the others.
    total += std::max<std::int64_t>(rows->declared_rows() - 1, 0);
  }
  return total;
}

}  // namespace

void process_workbook(ArtifactSession& session) {
  AdapterContext& context = session.context();
  const InventoryItem& item = session.item();
  // Folding lets ".XLSX" match. An extension that is not valid UTF-8 stays as it is, matches
  // neither OpenXML suffix and is handled as legacy.
  const std::string suffix = is_valid_utf8(item.extension) ? case_fold(item.extension) : item.extension;
  const bool openxml = suffix == ".xlsx" || suffix == ".xlsm";
  // Added before opening, so a legacy file that then fails to open carries both issues.
  if (!openxml) session.add_issue(IssueCode::LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION);
  std::unique_ptr<WorkbookReader> reader;
  try {
    // The private staging folder takes the unnamed scratch files of a large shared-strings part.
    std::optional<fs::path> scratch;
    if (fs::is_directory(context.safe_stage_root)) scratch = context.safe_stage_root;
    reader = open_workbook(item.source_path, suffix, scratch);
  } catch (const std::exception&) {
    // While opening, any standard exception becomes this issue; during the rebuild below, only
    // parser refusals do and the rest propagate.
    session.add_issue(IssueCode::WORKBOOK_PARSE_FAILED, std::nullopt, Json::object(),
                      failure_kind_name(std::current_exception()));
    return;
  }
  WorkbookTally tally;
  context.notify("Inspecting workbook safety surfaces", 0.02);
  // Has to precede the rebuild, whose cells look up the formulas found here.
  if (openxml) inspect_openxml(session, item.source_path, tally.surfaces);
  context.notify("Workbook safety surfaces inspected", 0.08);
  if (reader->sheets().empty()) {
    session.add_issue(IssueCode::WORKBOOK_HAS_NO_SHEETS);
    return;
  }

  const fs::path path = session.output_path(".xlsx", "table");
  XlsxTableWriter writer(path, path.parent_path() / ("." + path.filename().string() + ".larkspan-tmp"),
                         WriteDurability::STAGED);
  try {
    // Inside the try because it already reads from each sheet and can meet the same refusals as
    // the rebuild.
    tally.rows_total = declared_data_rows(*reader);
    for (std::size_t i = 0; i < reader->sheets().size(); ++i) rebuild_sheet(session, writer, *reader, i, tally);
  } catch (const SheetColumnLimitError& error) {
    // This handler must stay ahead of the one for its base class, which would also catch the error
    // but lose the sheet number.
    session.add_issue(IssueCode::WORKBOOK_PARSE_FAILED, std::nullopt,
                      Json{{"sheet_index", static_cast<std::int64_t>(error.sheet_number())}}, error.kind_name());
    return;
  } catch (const ParserSafetyError&) {
    // A part the reader refuses halfway is the same refusal as one found on opening.
    session.add_issue(IssueCode::WORKBOOK_PARSE_FAILED, std::nullopt, Json::object(),
                      failure_kind_name(std::current_exception()));
    // Leaves before save and add_output, so sheets already appended never become an output.
    return;
  }

  context.notify("Sanitizing workbook metadata", 0.84);
  // Runs after the rebuild because rebuild_sheet is still adding labels of hidden sheets until
  // then.
  const std::vector<TableRow> metadata = metadata_entries(session, tally.surfaces);
  if (!metadata.empty()) {
    writer.add_sheet(METADATA_SHEET, 0, true);
    writer.append_row(METADATA_HEADER_ROW, RowStyle::BOLD);
    for (const TableRow& entry : metadata) writer.append_row(entry);
  }

  context.notify("Writing sanitized workbook", 0.88);
  writer.save();
  context.notify("Sanitized workbook written", 0.97);
  // Registered only once save has returned; if it throws, the session never lists the path.
  session.add_output(path);
  Json& facts = session.result().metadata;
  facts["sheet_count"] = writer.sheet_count();
  // Follows from the suffix alone, not from what the inspection found.
  facts["macros_removed"] = suffix == ".xlsm";
  facts["active_content_neutralized"] = true;
  facts["hidden_surfaces_surfaced"] = sorted_labels(tally.surfaces);
  // This and the next two counts are zero for a legacy source, which is not inspected.
  facts["formula_count"] = tally.surfaces.formulas.size();
  facts["comment_count"] = tally.surfaces.comments.size();
  facts["hyperlink_count"] = tally.surfaces.hyperlinks.size();
  facts["row_count"] = tally.rows_done;
  facts["column_count"] = tally.widest;
  facts["trace_granularity"] = "row";
}

}  // namespace larkspan
