// A detected sensitive span, and the link from a trace identifier to a place in a source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/base/interned_string.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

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

}  // namespace larkspan
