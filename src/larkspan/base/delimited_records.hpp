// Delimited records (CSV, TSV) read piece by piece, so a table of any size streams through a
// bounded buffer: double-quote quoting, doubled quotes inside, line breaks kept inside quoted
// fields, records ended by CR, LF or CR LF outside quotes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

using DelimitedRecord = std::vector<std::string>;
// Receives each completed record; it may move the fields out.
using DelimitedRecordSink = std::function<void(DelimitedRecord&)>;

class DelimitedRecordReader {
 public:
  explicit DelimitedRecordReader(char delimiter) : delimiter_(delimiter) {}

  // Consumes the next piece of text (pieces may split anywhere, CR LF and doubled quotes
  // included) and hands every record it completes to `sink`, in order. An empty line is a record
  // without fields; a quote opens quoting only at the start of a field, and characters after a
  // closing quote join the field.
  void feed(std::string_view text, const DelimitedRecordSink& sink);
  // Ends the input: a last record without a line end is handed over. Returns false when the
  // input ended inside a quoted field (whose text up to the end is kept as the field).
  bool finish(const DelimitedRecordSink& sink);

 private:
  void end_field();
  void end_record(const DelimitedRecordSink& sink);

  char delimiter_;
  DelimitedRecord record_;
  std::string field_;
  bool record_started_ = false;
  bool field_started_ = false;
  bool in_quotes_ = false;
  bool quote_pending_ = false;  // a quote inside quotes: closing, or the first of a doubled pair
  bool skip_line_feed_ = false;  // the record just ended at a CR
};

// Streams a UTF-8 delimited file (a leading byte-order mark skipped) through a reader, one chunk
// in memory at a time. Throws std::system_error when it cannot be read, UnsupportedFormatError
// when it is not valid UTF-8 and std::runtime_error when it ends inside a quoted field.
void read_delimited_utf8_file(const std::filesystem::path& path, char delimiter, const DelimitedRecordSink& sink);

// Appends one record ended by LF, each field quoted only when it holds the delimiter, a quote, CR
// or LF (quotes doubled inside).
void append_delimited_record(std::string& out, const DelimitedRecord& fields, char delimiter);

}  // namespace larkspan
