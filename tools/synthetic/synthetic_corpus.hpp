// Synthetic bilingual clinical documents with gold spans, for measuring detection quality and
// throughput without any real patient data. The same seed always yields the same documents.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan::synthetic {

// One sensitive value placed in a document. Offsets count code points, end exclusive.
struct GoldSpan {
  std::int64_t start;
  std::int64_t end;
  EntityType entity_type;
  // True when a field label or title introduces the value ("姓名：", "MRN:", "Dr.").
  bool labelled;
};

struct SyntheticDocument {
  std::string kind;      // "discharge_summary", "progress_note", "referral_letter", "lab_table", "form"
  std::string language;  // "zh" or "en"
  std::string text;
  std::vector<GoldSpan> spans;  // in text order, never overlapping

  Json to_json() const;
};

class SyntheticCorpus {
 public:
  explicit SyntheticCorpus(std::uint64_t seed);

  SyntheticDocument next();

 private:
  std::mt19937_64 random_;
};

}  // namespace larkspan::synthetic
