/*
 * Streams a delimited text file into a de-identified table with a trace column in front, holding
 * at most one chunk of rows. Decoded pieces go to the record reader, whose sink passes complete
 * records to DelimitedTableWriter; that class keeps the first as headers, batches the rest and
 * writes transformed rows. At the end the reader must finish before the table, and the table
 * before the commit, or the last rows would be missing.
 */
#include "larkspan/adapters/table/delimited_table.hpp"

#include <algorithm>
#include <optional>

#include "larkspan/adapters/table/row_transformation.hpp"
#include "larkspan/adapters/text/text_decoder.hpp"
#include "larkspan/base/delimited_records.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

// Written ahead of the first record; it is what makes the reported output encoding "utf-8-sig".
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view DELIMITED_SHEET = "Delimited";

// Receives the source's records in order and writes the generated table as chunks fill.
class DelimitedTableWriter {
 public:
  DelimitedTableWriter(ArtifactSession& session, AtomicFileWriter& out, char delimiter)
      : session_(session), out_(out), delimiter_(delimiter) {}

  // Takes over the record's contents by moving them, so the caller must not rely on them
  // afterwards. The first record sets the headers and is written at once, and later ones wait for
  // a full chunk.
  void add(DelimitedRecord& record) {
    if (!headers_) {
      headers_ = std::move(record);
      column_count_ = headers_->size();
      TableRow header_row{std::string(TRACE_HEADER)};
      for (std::string& header : transform_headers(session_, *headers_, DELIMITED_SHEET)) {
        header_row.push_back(std::move(header));
      }
      write(header_row);
      // The key column is chosen from the source's headers, not from the transformed ones just
      // written.
      key_column_ = case_key_column(*headers_);
      return;
    }
    chunk_.push_back(std::move(record));
    if (chunk_.size() >= TABLE_BATCH_ROWS) flush();
  }

  // Writes the last, partly filled chunk. A source without records still gives a table holding the
  // trace header alone.
  void finish() {
    flush();
    if (!headers_) write(TableRow{std::string(TRACE_HEADER)});
  }

  // The data rows written so far.
  std::int64_t rows_done() const { return rows_done_; }
  std::size_t column_count() const { return column_count_; }

 private:
  void flush() {
    // Also guards the use of *headers_ below: a chunk holds rows only once the headers are set.
    if (chunk_.empty()) return;
    const RowChunkShape shape{"table_cell", "table_row", Json{{"sheet", std::string(DELIMITED_SHEET)}},
                              *headers_,    key_column_, nullptr,
                              std::string()};
    // Row numbers count the header as row 1, so data starts at 2. After 500 rows the next chunk
    // starts at 502, which is why rows_done_ grows only after the chunk is transformed.
    for (const TableRow& row : transform_row_chunk(session_, shape, chunk_, rows_done_ + 2)) write(row);
    rows_done_ += static_cast<std::int64_t>(chunk_.size());
    chunk_.clear();
  }

  void write(const TableRow& row) {
    line_.clear();
    append_delimited_record(line_, row, delimiter_);
    out_.write(line_);
  }

  ArtifactSession& session_;
  AtomicFileWriter& out_;
  char delimiter_;
  std::optional<TableRow> headers_;
  std::optional<std::size_t> key_column_;
  std::size_t column_count_ = 0;
  std::vector<TableRow> chunk_;
  std::int64_t rows_done_ = 0;
  std::string line_;  // reused so that writing a row allocates nothing in the steady state
};

}  // namespace

char delimiter_for_suffix(std::string_view suffix) {
  // Folding case makes ".TSV" count as ".tsv". A suffix that is not valid UTF-8 is compared as it
  // stands, and everything but ".tsv" gets a comma.
  return (is_valid_utf8(suffix) ? case_fold(suffix) : std::string(suffix)) == ".tsv" ? '\t' : ',';
}

void process_delimited(ArtifactSession& session) {
  AdapterContext& context = session.context();
  const InventoryItem& item = session.item();
  // Optional so that opening can fail inside the try block while the decoder outlives it. Errors
  // from later reads are not caught here and reach the caller.
  std::optional<TextFileDecoder> decoder;
  try {
    decoder.emplace(item.source_path);
  } catch (const std::exception&) {
    session.add_issue(IssueCode::TABLE_DECODE_FAILED, std::nullopt, Json::object(),
                      failure_kind_name(std::current_exception()));
    return;
  }

  const char delimiter = delimiter_for_suffix(item.extension);
  context.notify("Preparing delimited table", 0.04);
  const std::filesystem::path path = session.output_path(delimiter == '\t' ? ".tsv" : ".csv", "table");
  AtomicFileWriter out(path, 0600, std::nullopt, WriteDurability::STAGED);
  out.write(UTF8_BOM);
  DelimitedTableWriter table(session, out, delimiter);
  DelimitedRecordReader reader(delimiter);
  const DelimitedRecordSink sink = [&table](DelimitedRecord& record) { table.add(record); };
  // At least 1, so that an empty file does not divide by zero. Halfway through the bytes, progress
  // stands at 0.08 + 0.82 * 0.5 = 0.49.
  const double total_bytes = static_cast<double>(std::max<std::uint64_t>(decoder->size(), 1));
  std::string piece;
  while (decoder->next(piece)) {
    reader.feed(piece, sink);
    // The row count is unknown until the end of a streamed source; bytes stand in for rows.
    context.notify("Processing table rows", 0.08 + 0.82 * static_cast<double>(decoder->bytes_read()) / total_bytes);
  }
  // A last record without a line end can still be waiting in the reader. It has to reach the table
  // before the table flushes its final chunk.
  reader.finish(sink);
  table.finish();

  context.notify("Finalizing delimited table", 0.96);
  // Follows the last write and comes before the path is registered as an output.
  out.commit();
  session.add_output(path);
  ArtifactResult& result = session.result();
  result.metadata["source_encoding"] = decoder->encoding();
  result.metadata["output_encoding"] = "utf-8-sig";
  result.metadata["row_count"] = table.rows_done();
  result.metadata["column_count"] = table.column_count();
}

}  // namespace larkspan
