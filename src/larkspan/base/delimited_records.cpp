/*
 * Parses and writes delimited text. The reader is a state machine whose flags, open field and open
 * record outlive a call to feed, so a piece may stop anywhere; a finished record goes to the sink
 * and is then cleared. finish must follow the last piece, or a record without a line end is never
 * delivered. The file reader passes on whole UTF-8 characters and carries a split one over to the
 * next chunk.
 */
#include "larkspan/base/delimited_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {

void DelimitedRecordReader::end_field() {
  record_.push_back(std::move(field_));
  field_.clear();
  field_started_ = false;
}

void DelimitedRecordReader::end_record(const DelimitedRecordSink& sink) {
  // After "a," the open field is empty but the record has started, so this adds the second, empty
  // field; an empty line adds none.
  if (record_started_) end_field();
  sink(record_);
  record_.clear();
  record_started_ = false;
}

void DelimitedRecordReader::feed(std::string_view text, const DelimitedRecordSink& sink) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skip_line_feed_) {
      skip_line_feed_ = false;
      if (c == '\n') continue;
    }
    // A quote inside quotes is judged by the character after it, which may arrive with the next
    // piece: a second quote is literal text, anything else means quoting has ended and is handled
    // below.
    if (quote_pending_) {
      quote_pending_ = false;
      if (c == '"') {
        field_.push_back('"');
        continue;
      }
      in_quotes_ = false;
    } else if (in_quotes_) {
      // Plain runs inside quotes are copied whole.
      const std::size_t quote = text.find('"', i);
      const std::size_t stop = quote == std::string_view::npos ? text.size() : quote;
      field_.append(text.substr(i, stop - i));
      // Lands on the quote, which the loop then steps over, or on the end of the piece with
      // quoting still open.
      i = stop;
      if (quote != std::string_view::npos) quote_pending_ = true;
      continue;
    }
    if (c == '\n' || c == '\r') {
      end_record(sink);
      skip_line_feed_ = c == '\r';
      continue;
    }
    record_started_ = true;
    if (c == delimiter_) {
      end_field();
    } else if (c == '"' && !field_started_) {
      in_quotes_ = true;
      field_started_ = true;
    } else {
      field_.push_back(c);
      field_started_ = true;
    }
  }
}

bool DelimitedRecordReader::finish(const DelimitedRecordSink& sink) {
  // A quote still pending when the input ends was a closing one.
  const bool closed = !in_quotes_ || quote_pending_;
  in_quotes_ = quote_pending_ = skip_line_feed_ = false;
  if (record_started_) end_record(sink);
  return closed;
}

void read_delimited_utf8_file(const std::filesystem::path& path, char delimiter, const DelimitedRecordSink& sink) {
  constexpr std::size_t CHUNK_BYTES = 1 << 20;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open " + path.string());
  DelimitedRecordReader reader(delimiter);
  std::string buffer;
  std::string chunk(CHUNK_BYTES, '\0');
  bool first = true;
  while (true) {
    const ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read " + path.string());
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(count));
    // The mark is three bytes long and a read may return fewer, so parsing waits for three bytes
    // or the end of the file.
    if (first && (buffer.size() >= 3 || count == 0)) {
      if (buffer.rfind("\xEF\xBB\xBF", 0) == 0) buffer.erase(0, 3);
      first = false;
    }
    if (first) continue;
    // At the end of the file no later chunk can complete a split character, so the rest is checked
    // as it stands.
    const std::size_t complete = count == 0 ? buffer.size() : utf8_complete_prefix(buffer);
    const std::string_view whole(buffer.data(), complete);
    if (!is_valid_utf8(whole)) throw UnsupportedFormatError("output is not valid UTF-8");
    reader.feed(whole, sink);
    buffer.erase(0, complete);
    if (count == 0) break;
  }
  if (!reader.finish(sink)) throw std::runtime_error("unterminated quoted field");
}

void append_delimited_record(std::string& out, const DelimitedRecord& fields, char delimiter) {
  const char special[] = {delimiter, '"', '\r', '\n', '\0'};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(delimiter);
    const std::string& field = fields[i];
    if (field.find_first_of(special) == std::string::npos) {
      out.append(field);
      continue;
    }
    out.push_back('"');
    for (const char c : field) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace larkspan
