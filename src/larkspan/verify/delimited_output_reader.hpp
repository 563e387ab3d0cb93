// Delimited tables (.csv, .tsv): one surface per cell, named by row and column, read as a
// stream so that a table of any size is checked in bounded memory.
#pragma once

#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class DelimitedOutputReader : public OutputReader {
 public:
  explicit DelimitedOutputReader(char delimiter) : delimiter_(delimiter) {}
  void read_surfaces(const std::filesystem::path& path, const TextSurfaceSink& sink) const override;
  bool text_only() const override { return true; }

 private:
  char delimiter_;
};

}  // namespace larkspan
