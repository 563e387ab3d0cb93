/*
 * Turns each cell of a delimited file into a surface with a 1-based row and column, until the sink
 * declines one.
 */
#include "larkspan/verify/delimited_output_reader.hpp"

#include "larkspan/base/delimited_records.hpp"

namespace larkspan {
namespace fs = std::filesystem;

void DelimitedOutputReader::read_surfaces(const fs::path& path, const TextSurfaceSink& sink) const {
  std::size_t row = 0;
  // Kept outside the callback so that a refusal lasts: later records are still read, but none of
  // their cells reach the sink.
  bool wanted = true;
  read_delimited_utf8_file(path, delimiter_, [&](DelimitedRecord& record) {
    ++row;
    for (std::size_t column = 0; column < record.size() && wanted; ++column) {
      TextSurface surface{"row:" + std::to_string(row) + "/column:" + std::to_string(column + 1),
                          std::move(record[column])};
      wanted = sink(surface);
    }
  });
}

}  // namespace larkspan
