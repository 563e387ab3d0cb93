// The strict text decoder shared by every reader of text sources (text and delimited-table
// adapters, source discovery, the original field resolver), so that all of them see exactly the
// same characters and line numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

// Content refused by the decoder ("binary NUL bytes found", "text encoding is not safely
// recognized").
class TextDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodedText {
  std::string text;      // UTF-8
  std::string encoding;  // "utf-8-sig", "utf-16", "utf-8" or "gb18030"
};

// Reads the whole file and decodes it strictly: a byte-order mark selects UTF-8 or UTF-16,
// then UTF-8, then GB 18030 are tried; an invalid sequence is a failure, never a replacement
// character. Throws TextDecodeError for refused content and std::system_error for file-system
// errors.
DecodedText decode_text_file(const std::filesystem::path& path);
DecodedText decode_text_bytes(std::string_view bytes);

// Decodes a text file piece by piece, with exactly the choice of encoding decode_text_file
// makes: the whole file is checked against each candidate before the first piece is handed out,
// so a caller never sees text of an encoding that fails further on. Holds one piece at a time.
class TextFileDecoder {
 public:
  // Throws TextDecodeError for refused content and std::system_error for file-system errors.
  explicit TextFileDecoder(const std::filesystem::path& path);
  ~TextFileDecoder();
  TextFileDecoder(const TextFileDecoder&) = delete;
  TextFileDecoder& operator=(const TextFileDecoder&) = delete;

  const std::string& encoding() const;
  // Replaces `piece` with the next decoded UTF-8 text (whole characters); false at the end.
  // Throws TextDecodeError when the file no longer decodes as it did when it was checked.
  bool next(std::string& piece);
  std::uint64_t bytes_read() const;
  std::uint64_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Splits at every Unicode line boundary (LF, CR, CR LF, VT, FF, U+001C..U+001E, NEL, U+2028,
// U+2029); each line keeps its boundary. Empty text gives no lines.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

}  // namespace larkspan
