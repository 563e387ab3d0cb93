/*
 * Ties the enumerations to their stored texts through one array per enum, read by index in one
 * direction and searched in the other. Severity differs: its numbers start at 1, and it is read
 * back from a number instead of a text.
 */
#include "larkspan/records/enums.hpp"

#include <array>
#include <stdexcept>

namespace larkspan {
namespace {

constexpr std::array<std::string_view, 4> SAFETY_STATUS_TEXT = {"PASS", "PARTIAL", "NEEDS_REVIEW", "BLOCKED"};

// Position is the only link to EntityType, so a new member needs its text at the same index.
// Giving the array more slots than texts would leave empty trailing entries, and empty input would
// then match one of them.
constexpr std::array<std::string_view, 22> ENTITY_TYPE_TEXT = {
    "PERSON",      "PROVIDER",   "PATIENT_ID", "GOVERNMENT_ID", "PASSPORT", "PHONE",
    "EMAIL",       "ADDRESS",    "ORGANIZATION", "FACILITY",    "DATE",     "ACCOUNT",
    "IP_ADDRESS",  "URL",        "DEVICE_ID",  "LICENSE",       "BARCODE",  "FACE",
    "SIGNATURE",   "SECRET",     "QUASI_IDENTIFIER", "UNKNOWN_SENSITIVE",
};

// These texts are lower case, unlike the member names, and the search is case-sensitive: "pdf" is
// found and "PDF" throws.
constexpr std::array<std::string_view, 8> FILE_KIND_TEXT = {"text", "table",  "document", "pdf",
                                                             "image", "dicom", "result",   "unsupported"};

constexpr std::array<std::string_view, 5> SEVERITY_TEXT = {"INFORMATIONAL", "LOW", "MODERATE", "HIGH", "CRITICAL"};

// Returns the index of the first equal text as the enum value, so it only suits enums numbered
// from 0 without gaps. `what` only names the enum in the error message.
template <typename Enum, std::size_t N>
Enum from_table(const std::array<std::string_view, N>& table, std::string_view text, const char* what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<Enum>(i);
  }
  throw std::invalid_argument(std::string("unknown ") + what + ": " + std::string(text));
}


}  // namespace

// Filled during static initialization, so an initializer in another source file may run before it
// and find it empty.
const std::vector<EntityType> ENTITY_TYPE_ENUMERATION = [] {
  std::vector<EntityType> all;
  for (std::size_t i = 0; i < ENTITY_TYPE_TEXT.size(); ++i) all.push_back(static_cast<EntityType>(i));
  return all;
}();

std::string_view to_string(SafetyStatus value) { return SAFETY_STATUS_TEXT.at(static_cast<std::size_t>(value)); }
std::string_view to_string(EntityType value) { return ENTITY_TYPE_TEXT.at(static_cast<std::size_t>(value)); }
std::string_view to_string(FileKind value) { return FILE_KIND_TEXT.at(static_cast<std::size_t>(value)); }
// Severity starts at 1, so CRITICAL (5) reads index 4. A value of 0 wraps to a huge index, which
// at() rejects with std::out_of_range.
std::string_view to_string(Severity value) { return SEVERITY_TEXT.at(static_cast<std::size_t>(value) - 1); }

SafetyStatus safety_status_from_string(std::string_view text) {
  return from_table<SafetyStatus>(SAFETY_STATUS_TEXT, text, "safety status");
}
EntityType entity_type_from_string(std::string_view text) {
  return from_table<EntityType>(ENTITY_TYPE_TEXT, text, "entity type");
}
FileKind file_kind_from_string(std::string_view text) {
  return from_table<FileKind>(FILE_KIND_TEXT, text, "file kind");
}
Severity severity_from_int(int value) {
  // The bounds repeat the lowest and highest Severity values and must move with them.
  if (value < 1 || value > 5) throw std::invalid_argument("unknown severity: " + std::to_string(value));
  return static_cast<Severity>(value);
}

}  // namespace larkspan
