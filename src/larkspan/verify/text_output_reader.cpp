#include "larkspan/verify/text_output_reader.hpp"

#include <fstream>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

// Read a piece at a time: an output can be as large as its source, and a line vector of it
// costs several times its size.
constexpr std::size_t READ_PIECE_BYTES = std::size_t{1} << 20;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Calls `visit` with each line of the file (the leading byte-order mark removed, breaks as
// split_plain_lines) until it returns false. Line breaks are ASCII, so the file is valid UTF-8
// exactly when every line is.
template <typename Visit>
void visit_lines(const fs::path& path, Visit&& visit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open output");
  std::string buffer;
  std::string piece(READ_PIECE_BYTES, '\0');
  bool first_piece = true;
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto count = static_cast<std::size_t>(in.gcount());
    const bool at_end = count < piece.size();
    if (in.bad()) throw std::runtime_error("cannot read output");
    buffer.append(piece, 0, count);
    if (first_piece && (buffer.size() >= BYTE_ORDER_MARK.size() || at_end)) {
      if (buffer.starts_with(BYTE_ORDER_MARK)) buffer.erase(0, BYTE_ORDER_MARK.size());
      first_piece = false;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (buffer[i] != '\n' && buffer[i] != '\r') continue;
      // A carriage return at the end of what was read may be the first half of CRLF.
      if (buffer[i] == '\r' && i + 1 == buffer.size() && !at_end) break;
      if (!visit(std::string_view(buffer).substr(start, i - start))) return;
      if (buffer[i] == '\r' && i + 1 < buffer.size() && buffer[i + 1] == '\n') ++i;
      start = i + 1;
    }
    buffer.erase(0, start);
    if (at_end) break;
  }
  if (!buffer.empty()) visit(std::string_view(buffer));
}

}  // namespace

std::vector<std::string> split_plain_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CRLF is one break, but blank lines are kept: "a\r\n\nb" gives "a", an empty line and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

void TextOutputReader::read_surfaces(const fs::path& path, const TextSurfaceSink& sink) const {
  // The whole file is checked before any line is scanned, as a file read whole would be.
  visit_lines(path, [](std::string_view line) {
    if (!is_valid_utf8(line)) throw UnsupportedFormatError("output is not valid UTF-8");
    return true;
  });
  std::size_t number = 0;
  visit_lines(path, [&](std::string_view line) {
    TextSurface surface{"line:" + std::to_string(++number), std::string(line)};
    return sink(surface);
  });
}

}  // namespace larkspan
