#include "larkspan/verify/dicom_sidecar_reader.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "larkspan/records/token_shape.hpp"
#include "larkspan/verify/text_output_reader.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view INSTANCE_WORDS = "DICOM instance ";
constexpr std::string_view UNKNOWN_TAG_STEM = "Tag_";

bool is_base32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "LK-" + upper-case kind words joined by "-" + "-" + a token of the trace length: the shape of
// every trace and file identifier the program makes.
bool is_generated_identifier(std::string_view text) {
  if (!text.starts_with(TRACE_MARK) || text.size() < TRACE_MARK.size() + TRACE_TOKEN_LENGTH + 2) return false;
  const std::string_view token = text.substr(text.size() - TRACE_TOKEN_LENGTH);
  const std::string_view kind = text.substr(TRACE_MARK.size(), text.size() - TRACE_MARK.size() - TRACE_TOKEN_LENGTH);
  if (!std::all_of(token.begin(), token.end(), is_base32) || kind.back() != TRACE_SEPARATOR) return false;
  bool letter_before = false;
  for (char c : kind) {
    if (c == TRACE_SEPARATOR) {
      if (!letter_before) return false;
      letter_before = false;
    } else if (c >= 'A' && c <= 'Z') {
      letter_before = true;
    } else {
      return false;
    }
  }
  return true;
}

// The dictionary finds a tag by its keyword by walking all its entries, and a sidecar names the
// same few elements on every line: answers are remembered (up to a bound, against a file of
// made-up names).
bool is_dictionary_keyword(const std::string& keyword) {
  constexpr std::size_t MAX_REMEMBERED = 4096;
  static std::mutex mutex;
  static std::unordered_map<std::string, bool> remembered;
  {
    const std::lock_guard lock(mutex);
    if (const auto it = remembered.find(keyword); it != remembered.end()) return it->second;
  }
  DcmTag tag;
  const bool found = DcmTag::findTagFromName(keyword.c_str(), tag).good();
  const std::lock_guard lock(mutex);
  if (remembered.size() < MAX_REMEMBERED) remembered.emplace(keyword, found);
  return found;
}

// A data element keyword of the dictionary, or the name the adapter gives an element without
// one ("Tag_0009_1001").
bool is_element_keyword(std::string_view keyword) {
  if (keyword.starts_with(UNKNOWN_TAG_STEM)) {
    const std::string_view rest = keyword.substr(UNKNOWN_TAG_STEM.size());
    return rest.size() == 9 && rest[4] == '_' &&
           std::all_of(rest.begin(), rest.begin() + 4, is_upper_hex) &&
           std::all_of(rest.begin() + 5, rest.end(), is_upper_hex);
  }
  // Only plain names go to the dictionary, which would also take "gggg,eeee".
  if (keyword.empty() || !std::all_of(keyword.begin(), keyword.end(), is_ascii_alnum)) return false;
  return is_dictionary_keyword(std::string(keyword));
}

}  // namespace

bool is_dicom_sidecar_name(std::string_view file_name) {
  return file_name.starts_with("dicom_") && file_name.ends_with("_trace.txt");
}

std::string dicom_sidecar_checked_text(std::string_view line) {
  if (!line.starts_with(TRACE_LABEL_OPEN)) return std::string(line);
  const std::size_t close = line.find(TRACE_LABEL_CLOSE);
  if (close == std::string_view::npos ||
      !is_generated_identifier(line.substr(TRACE_LABEL_OPEN.size(), close - TRACE_LABEL_OPEN.size()))) {
    return std::string(line);
  }
  const std::string_view rest = line.substr(close + TRACE_LABEL_CLOSE.size());
  if (rest.starts_with(INSTANCE_WORDS) && is_generated_identifier(rest.substr(INSTANCE_WORDS.size()))) return "";
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos || !is_element_keyword(rest.substr(0, colon))) return std::string(line);
  return std::string(rest.substr(colon + 2));
}

void DicomSidecarReader::read_surfaces(const fs::path& path, const TextSurfaceSink& sink) const {
  const std::vector<std::string> lines = split_plain_lines(read_utf8_output(path));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    TextSurface surface{"line:" + std::to_string(i + 1), dicom_sidecar_checked_text(lines[i])};
    if (surface.text.empty()) continue;
    if (!sink(surface)) return;
  }
}

}  // namespace larkspan
