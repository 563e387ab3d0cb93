// Line-oriented text outputs (.txt, .md and the package's .html, .json, .jsonl): one surface
// per line, whatever its line break.
#pragma once

#include <string_view>

#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class TextOutputReader : public OutputReader {
 public:
  void read_surfaces(const std::filesystem::path& path, const TextSurfaceSink& sink) const override;
  bool text_only() const override { return true; }
};

// Lines split at LF, CR or CRLF; a final line without a break counts, a trailing break adds none.
std::vector<std::string> split_plain_lines(std::string_view text);

}  // namespace larkspan
