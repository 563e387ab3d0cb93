/*
 * Loads the whole output, splits it into lines and hands them out in order, numbered from 1, until
 * the sink asks for no more.
 */
#include "larkspan/verify/text_output_reader.hpp"

namespace larkspan {
namespace fs = std::filesystem;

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
  const std::vector<std::string> lines = split_plain_lines(read_utf8_output(path));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    TextSurface surface{"line:" + std::to_string(i + 1), lines[i]};
    if (!sink(surface)) return;
  }
}

}  // namespace larkspan
