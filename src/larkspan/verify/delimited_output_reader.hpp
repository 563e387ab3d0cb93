// Delimited tables (.csv, .tsv): one surface per cell, named by row and column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class DelimitedOutputReader : public OutputReader {
 public:
  explicit DelimitedOutputReader(char delimiter) : delimiter_(delimiter) {}
  std::vector<TextSurface> text_surfaces(const std::filesystem::path& path) const override;
  bool text_only() const override { return true; }

 private:
  char delimiter_;
};

// RFC 4180-style reading: double-quote quoting with doubled quotes inside, every field kept
// (empty ones included). Throws std::runtime_error for an unterminated quoted field.
std::vector<std::vector<std::string>> read_delimited_rows(std::string_view text, char delimiter);

}  // namespace larkspan
