// The shared vocabulary of LarkSpan: enumerations and plain records that travel between the
// pipeline, the adapters, the detectors, verification and the window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "larkspan/interned_string.hpp"

namespace larkspan {

// JSON-like values keep their insertion order, as the stored documents do.
using Json = nlohmann::ordered_json;

// A small map that keeps its keys in the order they were first inserted (nlohmann's
// ordered_map cannot be copy-assigned). Lookups are linear: these maps hold a few dozen keys.
template <typename Value>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<std::string, Value>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(std::initializer_list<value_type> items) {
    for (const value_type& item : items) (*this)[item.first] = item.second;
  }

  Value& operator[](std::string_view key) {
    if (auto it = find(key); it != items_.end()) return it->second;
    items_.emplace_back(std::string(key), Value{});
    return items_.back().second;
  }
  const Value& at(std::string_view key) const {
    if (auto it = find(key); it != items_.end()) return it->second;
    throw std::out_of_range("no such key: " + std::string(key));
  }
  iterator find(std::string_view key) {
    return std::find_if(items_.begin(), items_.end(), [key](const value_type& item) { return item.first == key; });
  }
  const_iterator find(std::string_view key) const {
    return std::find_if(items_.begin(), items_.end(), [key](const value_type& item) { return item.first == key; });
  }
  bool contains(std::string_view key) const { return find(key) != items_.end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool operator==(const InsertionOrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

// Counts per entity type value, in the order their keys were first met.
using Counts = InsertionOrderedMap<std::int64_t>;

enum class SafetyStatus { PASS, PARTIAL, NEEDS_REVIEW, BLOCKED };

enum class Severity : int { INFORMATIONAL = 1, LOW = 2, MODERATE = 3, HIGH = 4, CRITICAL = 5 };

enum class EntityType {
  PERSON,
  PROVIDER,
  PATIENT_ID,
  GOVERNMENT_ID,
  PASSPORT,
  PHONE,
  EMAIL,
  ADDRESS,
  ORGANIZATION,
  FACILITY,
  DATE,
  ACCOUNT,
  IP_ADDRESS,
  URL,
  DEVICE_ID,
  LICENSE,
  BARCODE,
  FACE,
  SIGNATURE,
  SECRET,
  QUASI_IDENTIFIER,
  UNKNOWN_SENSITIVE,
};

enum class FileKind { TEXT, TABLE, DOCUMENT, PDF, IMAGE, DICOM, RESULT, UNSUPPORTED };

// Every member of the enumeration, in declaration order.
extern const std::vector<EntityType> ENTITY_TYPE_ENUMERATION;

// Text forms are the stored forms. from_string throws std::invalid_argument for unknown text.
std::string_view to_string(SafetyStatus value);
std::string_view to_string(EntityType value);
std::string_view to_string(FileKind value);
std::string_view to_string(Severity value);  // member name, e.g. "CRITICAL"
SafetyStatus safety_status_from_string(std::string_view text);
EntityType entity_type_from_string(std::string_view text);
FileKind file_kind_from_string(std::string_view text);
Severity severity_from_int(int value);

// One detected sensitive span. Offsets count code points of the scanned text, end exclusive.
struct Entity {
  EntityType entity_type;
  std::int64_t start;
  std::int64_t end;
  std::string text;  // the original (sensitive)
  double confidence;
  Severity severity;
  std::string detector;
  // Shared: findings of one rule all carry its id, and most ids are too long to be stored inline.
  InternedString rule_id;
  std::optional<std::string> replacement{};
  // Null until something is stored (an empty object would cost an allocation per finding);
  // `to_dict` writes it as an object either way.
  Json metadata{};

  // Without include_text the result carries neither the original nor the pseudonym.
  Json to_dict(bool include_text = false) const;
};

// Resolvable link from one trace identifier to a place in one source file.
struct SourceRef {
  std::string trace_id;
  std::string source_file_id;
  std::string source_path;
  std::string locator_type;
  Json locator;
  std::string source_hash;
  std::optional<std::string> case_id{};
};

struct Issue {
  std::string code;
  std::string message;
  Severity severity;
  SafetyStatus status;
  std::optional<std::string> source_file_id{};
  std::optional<std::string> trace_id{};
  Json locator = Json::object();
  std::optional<std::string> technical_detail{};  // an error kind, never a source value

  Json to_dict() const;
};

struct InventoryItem {
  std::filesystem::path source_path;
  std::string source_file_id;
  std::string source_hash;
  std::uint64_t size_bytes;
  FileKind kind;
  std::string extension;
  bool is_symlink = false;
  bool ignored = false;
};

struct ArtifactResult {
  std::string source_file_id;
  std::filesystem::path source_path;
  FileKind kind;
  SafetyStatus status;
  std::vector<std::filesystem::path> staged_paths{};
  std::vector<std::string> safe_relative_paths{};  // parallel to staged_paths, "/" separators
  std::vector<std::string> trace_ids{};
  std::vector<Issue> issues{};
  Counts entity_counts{};
  Counts before_counts{};
  Counts after_counts{};
  InsertionOrderedMap<std::string> safe_hashes{};
  Json metadata = Json::object();
};

struct ProjectSummary {
  std::string project_id;
  std::string project_name;
  SafetyStatus status;
  std::optional<std::filesystem::path> output_dir{};
  std::int64_t source_count;
  std::int64_t output_count;
  std::int64_t issue_count;
  std::int64_t trace_count;
  Counts entity_counts{};
  std::vector<Issue> issues{};
  std::string started_at;
  std::optional<std::string> completed_at{};
  std::string rule_pack_version;
  std::string model_pack_version;
  std::vector<std::string> selected_entity_types{};
  bool selection_complete = true;
  std::string selection_origin = "manual_or_default";
  std::vector<std::string> discovered_entity_types{};
  std::optional<bool> discovery_complete{};
};

}  // namespace larkspan
