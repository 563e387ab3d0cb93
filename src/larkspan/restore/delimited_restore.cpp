/*
 * Streams decoded text through a record reader whose sink restores each row's cells and writes the
 * row out at once, so the header row, which fixes the trace column, has to arrive first.
 */
#include "larkspan/restore/delimited_restore.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "larkspan/base/delimited_records.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/records/token_shape.hpp"
#include "larkspan/restore/result_text.hpp"

namespace larkspan {

void restore_delimited_file(const std::filesystem::path& input, const std::filesystem::path& output, char delimiter,
                            std::string_view relative_path, TextRestorer& restorer) {
  AtomicFileWriter writer(output);
  writer.write("\xEF\xBB\xBF");
  std::int64_t row_number = 0;
  // Stays empty when no header cell matches exactly; later rows then pass an empty trace.
  std::optional<std::size_t> trace_column;
  std::string line;
  std::string locator;  // reused for every cell
  const DelimitedRecordSink restore_row = [&](DelimitedRecord& row) {
    ++row_number;
    std::string_view trace_id;
    if (row_number == 1) {
      for (std::size_t c = 0; c < row.size() && !trace_column; ++c) {
        if (row[c] == TRACE_HEADER) trace_column = c;
      }
    } else if (trace_column && *trace_column < row.size()) {
      // This view points into a cell that the loop below overwrites, hence the copy into `trace`.
      trace_id = row[*trace_column];
    }
    // The trace cell is read before any cell of the row is rewritten.
    const std::string trace(trace_id);
    locator = row_number == 1 ? "header:" : "row:" + std::to_string(row_number) + "/column:";
    const std::size_t column_at = locator.size();
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Cuts off the previous column number: in row 3, "row:3/column:9" shrinks to "row:3/column:"
      // before 10 is appended.
      locator.resize(column_at);
      // A 64-bit column number has at most 20 digits, so the conversion cannot run out of room.
      char digits[24];
      locator.append(digits, std::to_chars(digits, digits + sizeof digits, c + 1).ptr);
      row[c] = restorer.restore_text(row[c], relative_path, locator, trace).text;
    }
    line.clear();
    append_delimited_record(line, row, delimiter);
    writer.write(line);
  };
  DelimitedRecordReader reader(delimiter);
  read_result_text(input, [&](std::string_view text) { reader.feed(text, restore_row); });
  reader.finish(restore_row);
  if (row_number == 0) writer.write("\n");
  // Reached only if no read, restore or write threw.
  writer.commit();
}

}  // namespace larkspan
