/*
 * Copies a workbook sheet by sheet and row by row into a new .xlsx, passing the text of each
 * non-empty cell through the restorer on the way. One row buffer is read, changed in place and
 * appended before the next row is read, so row 1 has to give the trace column before later rows
 * can use it. The writer's save comes last, after all sheets are added.
 */
#include "larkspan/restore/workbook_restore.hpp"

#include <optional>
#include <string>
#include <vector>

#include "larkspan/records/token_shape.hpp"
#include "larkspan/spreadsheet/workbook_reader.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"

namespace larkspan {
namespace fs = std::filesystem;

void restore_workbook(const fs::path& input, std::string_view suffix, const fs::path& output,
                      std::string_view relative_path, TextRestorer& restorer) {
  const std::unique_ptr<WorkbookReader> reader = open_workbook(input, suffix);
  XlsxTableWriter writer(output, output.parent_path() / ("." + output.filename().string() + ".partial.xlsx"));
  const std::vector<WorkbookSheet>& sheets = reader->sheets();
  for (std::size_t index = 0; index < sheets.size(); ++index) {
    writer.add_sheet(sheets[index].name, 0);
    const std::string sheet_locator = "sheet:" + std::to_string(index + 1) + "/row:";
    const std::unique_ptr<SheetRows> rows = reader->rows(index);
    std::vector<CellValue> row;
    // Declared per sheet, so a column found in one sheet is not applied to the next.
    std::optional<std::size_t> trace_column;
    for (std::int64_t number = 1; rows->next(row); ++number) {
      std::string trace_id;
      if (number == 1) {
        for (std::size_t c = 0; c < row.size() && !trace_column; ++c) {
          if (safe_cell_text(row[c]) == TRACE_HEADER) trace_column = c;
        }
      } else if (trace_column && *trace_column < row.size()) {
        trace_id = safe_cell_text(row[*trace_column]);
      }
      const std::string row_locator = sheet_locator + std::to_string(number) + "/column:";
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (std::holds_alternative<std::monostate>(row[c])) continue;
        const std::string text = safe_cell_text(row[c]);
        RestoredText restored = restorer.restore_text(text, relative_path, row_locator + std::to_string(c + 1), trace_id);
        // A non-text cell with nothing put back keeps its type: the number 42 stays a number, but
        // becomes text once an occurrence in it is restored.
        if (restored.restored > 0 || std::holds_alternative<std::string>(row[c])) row[c] = std::move(restored.text);
      }
      writer.append_values(row);
    }
  }
  writer.save();
}

}  // namespace larkspan
