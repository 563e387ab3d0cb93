/*
 * Checks that bytes and files decode to the expected UTF-8 text and encoding label, and that text
 * splits into lines that keep their ends. The whole-buffer and whole-file functions are held to
 * literal answers; the streaming decoder is then compared with the whole-file result for the same
 * path. The kind of failure shows in the exception type: TextDecodeError for content that cannot
 * be decoded, std::system_error for a file that is missing.
 */
#include "larkspan/adapters/text/text_decoder.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace larkspan {
namespace {

TEST(DecodeText, PicksTheFirstStrictEncodingThatSucceeds) {
  struct Case {
    std::string bytes;
    std::string text;
    std::string encoding;
  };
  // A byte order mark sets the label and is dropped from the text; both byte orders share the
  // label utf-16. After FF FE the bytes A3 60 read low byte first, as U+60A3. Without a mark UTF-8
  // comes first, so empty and ASCII input are labelled utf-8, and gb18030 is reached only by bytes
  // that fail as UTF-8.
  const std::vector<Case> cases = {
      {"", "", "utf-8"},
      {"\xEF\xBB\xBF患者", "患者", "utf-8-sig"},
      {std::string("\xFF\xFE\xA3\x60\x05\x80", 6), "患者", "utf-16"},
      {std::string("\xFE\xFF\x00" "A\xD8\x3D\xDE\x00", 8), "A😀", "utf-16"},
      {"plain ascii\r\n", "plain ascii\r\n", "utf-8"},
      {"\xBB\xBC\xD5\xDF\xD0\xD5\xC3\xFB", "患者姓名", "gb18030"},  // GB 18030, not UTF-8
  };
  for (const Case& c : cases) {
    const DecodedText decoded = decode_text_bytes(c.bytes);
    EXPECT_EQ(decoded.text, c.text);
    EXPECT_EQ(decoded.encoding, c.encoding);
  }
}

TEST(DecodeText, RefusesBinaryAndUnrecognisedContent) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Cases that contain NUL bytes need an explicit length, because a string built from a plain
  // literal would end at the first NUL.
  const std::vector<Case> cases = {
      {std::string("abc\0def", 7), "binary NUL bytes found"},
      {std::string("\x60\x60\x05\x80\x00\x00", 6), "binary NUL bytes found"},  // UTF-16 without a mark
      {std::string("\xFF\xFE\x00\xD8", 4), "text encoding is not safely recognized"},  // lone surrogate
      {"\x81\x30", "text encoding is not safely recognized"},                     // truncated GB 18030
      {"\xFF\xFF\xFF", "text encoding is not safely recognized"},
  };
  for (const Case& c : cases) {
    try {
      decode_text_bytes(c.bytes);
      // Reached only if nothing was thrown, so bytes that are wrongly accepted fail the test
      // instead of slipping through the try block.
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const TextDecodeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // NUL bytes after the probed prefix are left to later checks.
  const DecodedText late = decode_text_bytes(std::string(5000, 'a') + std::string(1, '\0'));
  EXPECT_EQ(late.encoding, "utf-8");
}

TEST(DecodeText, FileErrorsPassThrough) {
  testing::TemporaryFolder tmp;
  EXPECT_THROW(decode_text_file(tmp.path() / "missing.txt"), std::system_error);
  testing::write_file(tmp.path() / "a.txt", "\xEF\xBB\xBFok");
  EXPECT_EQ(decode_text_file(tmp.path() / "a.txt").text, "ok");
}

TEST(SplitLines, KeepsEveryUnicodeBoundary) {
  // CR LF is one boundary, but CR or LF alone also ends a line, so the two line feeds after U+2029
  // give two lines of one character each. The final "last" has no line end and still counts as a
  // line. The hex escapes stop where they should because g, h and i are not hex digits.
  const std::string text = "a\r\nb\rc\nd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029\n\nlast";
  const std::vector<std::string_view> lines = split_lines_keep_ends(text);
  const std::vector<std::string> expected = {"a\r\n", "b\r",  "c\n", "d\v",      "e\f",      "f\x1c", "g\x1d",
                                             "h\x1e", "i\u0085", "j\u2028", "k\u2029", "\n", "\n", "last"};
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  EXPECT_TRUE(split_lines_keep_ends("").empty());
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// Calls next until it returns false and joins the pieces in order, so the result does not depend
// on where the decoder cut them.
std::string decode_in_pieces(TextFileDecoder& decoder) {
  std::string text;
  for (std::string piece; decoder.next(piece);) text += piece;
  return text;
}

// The streaming decoder sees exactly what decode_text_file sees, for characters split between
// its reads as well, and refuses a file whose last bytes break the encoding before handing out
// any text.
TEST(TextFileDecoder, StreamsWhatTheWholeFileDecoderReturns) {
  testing::TemporaryFolder folder;
  const std::string filler(1 << 20, 'a');  // one read of the decoder
  // Taking one letter off the filler leaves 1048575 bytes, so the first byte of the following
  // character is the last byte of the first read and its other bytes arrive with the second.
  const std::vector<std::string> sources = {
      "",
      "\xEF\xBB\xBF患者",
      std::string("\xFF\xFE\xA3\x60\x05\x80", 6),
      filler.substr(1) + "患者" + filler,                  // UTF-8 character across two reads
      filler.substr(1) + "\xBB\xBC\xD5\xDF" + filler,      // GB 18030 character across two reads
      std::string("\xFF\xFE", 2) + filler.substr(2) + std::string("\x3D\xD8\x00\xDE", 4),  // surrogate pair split
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::filesystem::path path = folder.path() / ("source" + std::to_string(i));
    testing::write_file(path, sources[i]);
    const DecodedText whole = decode_text_file(path);
    TextFileDecoder decoder(path);
    // The label is asked for before any piece is drawn, so it has to be settled by the
    // constructor.
    EXPECT_EQ(decoder.encoding(), whole.encoding) << i;
    EXPECT_EQ(decode_in_pieces(decoder), whole.text) << i;
  }
  // The bad byte follows 2 MiB of valid ASCII. No call to next is made, so the constructor itself
  // has to find it.
  testing::write_file(folder.path() / "late", filler + filler + "\xFF");
  EXPECT_THROW(TextFileDecoder(folder.path() / "late"), TextDecodeError);
  testing::write_file(folder.path() / "nul", std::string("a\0b", 3));
  EXPECT_THROW(TextFileDecoder(folder.path() / "nul"), TextDecodeError);
  EXPECT_THROW(TextFileDecoder(folder.path() / "missing"), std::system_error);
}

}  // namespace
}  // namespace larkspan
