/*
 * Feeds delimited text to a reader in pieces and writes a record back out as text. Completed
 * records reach the caller through a sink; finish must come last, since only then is it known that
 * a record without a line end is complete and whether a quote was left open.
 */
#include "larkspan/base/delimited_records.hpp"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

std::vector<DelimitedRecord> read_in_pieces(std::string_view text, char delimiter, std::size_t piece, bool* closed) {
  std::vector<DelimitedRecord> records;
  const DelimitedRecordSink sink = [&records](DelimitedRecord& record) { records.push_back(record); };
  DelimitedRecordReader reader(delimiter);
  // substr shortens the last piece to what is left. Empty text is never fed, so finish alone has
  // to cope with it.
  for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece), sink);
  *closed = reader.finish(sink);
  return records;
}

// Every case is read whole and in pieces of every size, so a CR LF, a doubled quote or a closing
// quote split between two pieces reads the same.
TEST(DelimitedRecordReader, ReadsTheSameWhateverThePieces) {
  struct Case {
    std::string text;
    char delimiter;
    std::vector<DelimitedRecord> records;
    bool closed = true;
  };
  // A quote opens a quoted field only at the field's start: a"b keeps its quote, while "c"d"e"
  // loses the first pair and takes the rest literally, giving cd"e". A blank line is a record with
  // no fields, whereas a lone comma gives two empty ones.
  const std::vector<Case> cases = {
      {"a,\"b,\"\"c\"\"\",\r\n\"multi\nline\"\t,\n", ',', {{"a", "b,\"c\"", ""}, {"multi\nline\t", ""}}},
      {"h1,h2\r\rx\ry", ',', {{"h1", "h2"}, {}, {"x"}, {"y"}}},
      {"a\"b,\"c\"d\"e\"\n", ',', {{"a\"b", "cd\"e\""}}},
      {"\"\",\"\"\"\"\n,\n", ',', {{"", "\""}, {"", ""}}},
      {"one\ttwo,2\n\"t\tab\"\t\n", '\t', {{"one", "two,2"}, {"t\tab", ""}}},
      {"a,\"open\nrest", ',', {{"a", "open\nrest"}}, false},
      {"", ',', {}},
  };
  for (const Case& c : cases) {
    // The lower bound of 1 makes the empty text run once too.
    for (std::size_t piece = 1; piece <= std::max<std::size_t>(c.text.size(), 1); ++piece) {
      bool closed = true;
      EXPECT_EQ(read_in_pieces(c.text, c.delimiter, piece, &closed), c.records) << c.text << " in pieces of " << piece;
      EXPECT_EQ(closed, c.closed) << c.text;
    }
  }
}

TEST(DelimitedRecordReader, WrittenRecordsQuoteOnlyWhatNeedsItAndReadBack) {
  // The comma and the tab each need quotes only where they are the delimiter, so the two outputs
  // differ in those fields. Quotes and line breaks, a lone CR included, need them in both.
  const DelimitedRecord record = {"plain", "with,comma", "say \"hi\"", "two\nlines", "cr\r", "", "tab\there"};
  std::string csv;
  append_delimited_record(csv, record, ',');
  EXPECT_EQ(csv, "plain,\"with,comma\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",,tab\there\n");
  std::string tsv;
  append_delimited_record(tsv, record, '\t');
  EXPECT_EQ(tsv, "plain\twith,comma\t\"say \"\"hi\"\"\"\t\"two\nlines\"\t\"cr\r\"\t\t\"tab\there\"\n");
  for (const auto& [text, delimiter] : {std::pair{csv, ','}, std::pair{tsv, '\t'}}) {
    bool closed = false;
    EXPECT_EQ(read_in_pieces(text, delimiter, 3, &closed), std::vector<DelimitedRecord>{record});
  }
}

}  // namespace
}  // namespace larkspan
