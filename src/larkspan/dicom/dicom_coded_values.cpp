#include "larkspan/dicom/dicom_coded_values.hpp"

#include <algorithm>
#include <array>

namespace larkspan {
namespace {

constexpr std::size_t CODE_STRING_MAX_LENGTH = 16;
constexpr std::array<std::string_view, 3> CODE_KEYWORDS = {"CodeValue", "CodingSchemeDesignator",
                                                           "CodingSchemeVersion"};

bool is_code_string_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
}

}  // namespace

bool is_coded_dicom_value(std::string_view vr, std::string_view keyword, std::string_view value) {
  if (value.empty() || value.size() > CODE_STRING_MAX_LENGTH) return false;
  if (vr == "CS") return std::all_of(value.begin(), value.end(), is_code_string_character);
  // Short strings by their VR; a code of a scheme may hold any printable character ("mm", "{ratio}").
  return vr == "SH" && std::find(CODE_KEYWORDS.begin(), CODE_KEYWORDS.end(), keyword) != CODE_KEYWORDS.end();
}

}  // namespace larkspan
