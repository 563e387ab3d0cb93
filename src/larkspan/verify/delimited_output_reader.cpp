#include "larkspan/verify/delimited_output_reader.hpp"

#include <stdexcept>

namespace larkspan {
namespace fs = std::filesystem;

std::vector<std::vector<std::string>> read_delimited_rows(std::string_view text, char delimiter) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  bool row_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    row_started = true;
    if (c == '"') {
      in_quotes = true;
    } else if (c == delimiter) {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      row_started = false;
    } else {
      field.push_back(c);
    }
  }
  if (in_quotes) throw std::runtime_error("unterminated quoted field");
  if (row_started) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TextSurface> DelimitedOutputReader::text_surfaces(const fs::path& path) const {
  std::vector<TextSurface> surfaces;
  const auto rows = read_delimited_rows(read_utf8_output(path), delimiter_);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      surfaces.push_back({"row:" + std::to_string(r + 1) + "/column:" + std::to_string(c + 1), rows[r][c]});
    }
  }
  return surfaces;
}

}  // namespace larkspan
