// The detector ensemble: one list of non-overlapping findings per text surface from its column
// header, the rule pack and the token-classification model, with per-surface and per-segment
// caches and a residual mode that re-scans generated output around approved values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "larkspan/detect/clinical_keep.hpp"
#include "larkspan/detect/document_names.hpp"
#include "larkspan/detect/english_lexicon.hpp"
#include "larkspan/detect/lru_cache.hpp"
#include "larkspan/detect/protected_value_matcher.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "larkspan/detect/rule_pack.hpp"
#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/counts.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {

// Matches the generated pseudonyms and trace identifiers (records/token_shape.hpp), each exactly
// as long as the generator makes it, and a trace identifier's whole line label; they are never
// findings.
extern const std::string SAFE_TOKEN;
inline constexpr std::size_t DETECTION_CACHE_MAX_ITEMS = 4096;
inline constexpr std::size_t DETECTION_CACHE_MAX_TEXT = 2048;
inline constexpr std::size_t MODEL_SEGMENT_CACHE_MAX_ITEMS = 65536;
inline constexpr std::size_t MODEL_SEGMENT_CACHE_MAX_TEXT = 512;
inline constexpr std::string_view MODEL_SEGMENT_BREAK = "[\\r\\n,，;；、|]+";
inline constexpr double INTEGRITY_MODEL_THRESHOLD_MARGIN = 0.01;

using EntityTypeSet = std::set<EntityType>;
// nullopt allows every type.
using AllowedEntityTypes = std::optional<EntityTypeSet>;
using HeaderList = std::vector<std::optional<std::string>>;

// Text normalised code point by code point, with the source index of every result code point
// plus one final entry equal to the source length. No offsets at all means every index maps to
// itself (ASCII text, or any text normalised character for character when asked to leave the
// identity out).
struct NormalizedText {
  std::string text;
  std::vector<std::int64_t> offsets;
};

// Each code point is normalised to NFKC on its own, so an expansion maps every piece back to
// the one source code point. Throws std::invalid_argument for malformed UTF-8. With
// `empty_when_identity`, offsets are left empty whenever every index maps to itself (every code
// point normalised to exactly one), as for ASCII.
NormalizedText normalize_with_offsets(std::string_view text, bool empty_when_identity = false);

// A finding on normalised text moved onto the source; a finding ending inside an expansion
// covers the whole source code point. Empty `offsets` map every index to itself. `replacement` is
// cleared.
Entity remap_entity(const Entity& finding, std::string_view source_text, const std::vector<std::int64_t>& offsets);

// Every character inside a SAFE_TOKEN match or an approved value's occurrence becomes a space,
// except carriage return and line feed; the length in code points is kept, so offsets found on
// the masked text hold for the original.
std::string mask_protected_values(std::string_view text, const ProtectedValueMatcher& approved_values);

// The detector interface that adapters, discovery and the residual scanner rely on.
//
// Callers use the public detection calls, whose defaults live here once; a detector implements
// the do_ operations, which take every argument. (A default on a virtual would be chosen by the
// static type of the call, not by the detector that runs.)
class EntityDetector {
 public:
  virtual ~EntityDetector() = default;

  // True when detect calls honour allowed_entity_types by not running unselected detection.
  virtual bool supports_entity_filtering() const { return false; }

  // Non-overlapping findings of one surface ordered by start, offsets and text referring to
  // `text`; a surface under a classified header is one whole finding. Any valid UTF-8 text is
  // accepted; malformed UTF-8 throws std::invalid_argument.
  std::vector<Entity> detect(std::string_view text, const std::optional<std::string>& header = std::nullopt,
                             const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    return do_detect(text, header, allowed_entity_types);
  }
  // One list per text, in input order. `headers`, when not null, must be as long as `texts`;
  // otherwise std::invalid_argument "headers and texts must have the same length".
  std::vector<std::vector<Entity>> detect_many(const std::vector<std::string>& texts,
                                               const HeaderList* headers = nullptr, double model_threshold_margin = 0.0,
                                               const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    return do_detect_many(texts, headers, model_threshold_margin, allowed_entity_types);
  }
  // detect for each text, one list per text in input order, each text read whole as detect reads
  // it (detect_many reads texts in pieces split at breaks). A detector may run the texts' model
  // inferences side by side; the findings are those of detect, text after text. `headers` as for
  // detect_many.
  std::vector<std::vector<Entity>> detect_each(const std::vector<std::string_view>& texts,
                                               const HeaderList* headers = nullptr,
                                               const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    if (headers != nullptr && headers->size() != texts.size()) {
      throw std::invalid_argument("headers and texts must have the same length");
    }
    return do_detect_each(texts, headers, allowed_entity_types);
  }
  // A hint that detect_each will soon read these texts: a detector may start their model
  // inferences on a processor that would otherwise idle. Changes no finding and no counter;
  // never throws.
  void prefetch_each(const std::vector<std::string_view>& texts,
                     const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    do_prefetch_each(texts, allowed_entity_types);
  }
  // Findings a document's texts hold beyond their first pass (`findings`, one list per text, as
  // detect_each gave them): its chat speakers and the further occurrences of the names it gave
  // (DocumentNames), of allowed types only; one list per text, none overlapping the text's own.
  // `memory` carries the document from one call to the next. std::invalid_argument when the two
  // lists differ in length.
  std::vector<std::vector<Entity>> detect_in_document(const std::vector<std::string_view>& texts,
                                                      const std::vector<std::vector<Entity>>& findings,
                                                      DocumentNames& memory,
                                                      const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    if (findings.size() != texts.size()) throw std::invalid_argument("findings and texts must have the same length");
    return do_detect_in_document(texts, findings, memory, allowed_entity_types);
  }
  // Re-scans generated output with approved values and generated tokens masked.
  std::vector<Entity> residual_detect(std::string_view text, const ProtectedValueMatcher& approved_values,
                                      const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    return do_residual_detect(text, approved_values, allowed_entity_types);
  }
  std::vector<std::vector<Entity>> residual_detect_many(const std::vector<std::string>& texts,
                                                        const ProtectedValueMatcher& approved_values,
                                                        const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    return do_residual_detect_many(texts, approved_values, allowed_entity_types);
  }
  // residual_detect for each text with its own approved values (`approved_values[i]` for
  // `texts[i]`, never null), read whole as residual_detect reads it; the model inferences may run
  // side by side. std::invalid_argument when the two lists differ in length.
  std::vector<std::vector<Entity>> residual_detect_each(const std::vector<std::string_view>& texts,
                                                        const std::vector<const ProtectedValueMatcher*>& approved_values,
                                                        const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    if (approved_values.size() != texts.size()) {
      throw std::invalid_argument("approved values and texts must have the same length");
    }
    return do_residual_detect_each(texts, approved_values, allowed_entity_types);
  }
  std::vector<Entity> residual_detect(std::string_view text, const std::vector<std::string>& approved_values = {},
                                      const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    return do_residual_detect(text, prepare_approved_values(approved_values), allowed_entity_types);
  }
  std::vector<std::vector<Entity>> residual_detect_many(const std::vector<std::string>& texts,
                                                        const std::vector<std::string>& approved_values = {},
                                                        const AllowedEntityTypes& allowed_entity_types = std::nullopt) {
    return do_residual_detect_many(texts, prepare_approved_values(approved_values), allowed_entity_types);
  }

  virtual ProtectedValueMatcher prepare_approved_values(const std::vector<std::string>& values) const {
    return ProtectedValueMatcher(values);
  }
  // Findings per entity type value, keys in order of first appearance.
  virtual Counts counts(const std::vector<Entity>& findings) const;
  // INFORMATIONAL for no findings.
  virtual Severity highest_severity(const std::vector<Entity>& findings) const;
  virtual bool model_available() const = 0;
  virtual std::optional<std::string> model_error() const = 0;
  virtual Json routing_metrics() const = 0;
  virtual void reset_routing_metrics() = 0;
  virtual void release_runtime() = 0;

 private:
  virtual std::vector<Entity> do_detect(std::string_view text, const std::optional<std::string>& header,
                                        const AllowedEntityTypes& allowed_entity_types) = 0;
  virtual std::vector<std::vector<Entity>> do_detect_many(const std::vector<std::string>& texts,
                                                          const HeaderList* headers, double model_threshold_margin,
                                                          const AllowedEntityTypes& allowed_entity_types) = 0;
  virtual std::vector<std::vector<Entity>> do_detect_each(const std::vector<std::string_view>& texts,
                                                          const HeaderList* headers,
                                                          const AllowedEntityTypes& allowed_entity_types) {
    std::vector<std::vector<Entity>> findings;
    findings.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      findings.push_back(do_detect(texts[i], headers != nullptr ? (*headers)[i] : std::nullopt, allowed_entity_types));
    }
    return findings;
  }
  virtual void do_prefetch_each(const std::vector<std::string_view>& texts,
                                const AllowedEntityTypes& allowed_entity_types) {
    (void)texts, (void)allowed_entity_types;
  }
  // No document reading by default.
  virtual std::vector<std::vector<Entity>> do_detect_in_document(const std::vector<std::string_view>& texts,
                                                                 const std::vector<std::vector<Entity>>& findings,
                                                                 DocumentNames& memory,
                                                                 const AllowedEntityTypes& allowed_entity_types) {
    (void)findings, (void)memory, (void)allowed_entity_types;
    return std::vector<std::vector<Entity>>(texts.size());
  }
  virtual std::vector<Entity> do_residual_detect(std::string_view text, const ProtectedValueMatcher& approved_values,
                                                 const AllowedEntityTypes& allowed_entity_types) = 0;
  virtual std::vector<std::vector<Entity>> do_residual_detect_each(
      const std::vector<std::string_view>& texts, const std::vector<const ProtectedValueMatcher*>& approved_values,
      const AllowedEntityTypes& allowed_entity_types) {
    std::vector<std::vector<Entity>> findings;
    findings.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      findings.push_back(do_residual_detect(texts[i], *approved_values[i], allowed_entity_types));
    }
    return findings;
  }
  virtual std::vector<std::vector<Entity>> do_residual_detect_many(const std::vector<std::string>& texts,
                                                                   const ProtectedValueMatcher& approved_values,
                                                                   const AllowedEntityTypes& allowed_entity_types) = 0;
};

// One instance serves one worker thread at a time and takes no lock.
class DetectorEnsemble : public EntityDetector {
 public:
  // Loads the default rule pack when none is given, reads the clinical keep list and verifies
  // the model pack (default: the bundled one) without loading its runtime. Throws when the rule
  // pack or the keep list cannot be loaded; an unusable model pack only makes the model
  // unavailable.
  explicit DetectorEnsemble(std::shared_ptr<const RulePack> rule_pack = nullptr,
                            const std::optional<std::filesystem::path>& model_dir = std::nullopt,
                            double model_threshold = 0.3);
  // Takes a ready model detector, e.g. one that scripts its findings.
  DetectorEnsemble(std::shared_ptr<const RulePack> rule_pack, std::unique_ptr<OnnxPIIDetector> model_detector);

  bool supports_entity_filtering() const override { return true; }
  bool model_available() const override { return model_detector_->available(); }
  std::optional<std::string> model_error() const override { return model_detector_->error(); }
  // Every counter touched since the last reset, by name, then the model's runtime statistics.
  Json routing_metrics() const override;
  // Clears counters and both caches and resets the model's statistics.
  void reset_routing_metrics() override;
  void release_runtime() override { model_detector_->release_runtime(); }

  const RulePack& rule_pack() const { return *rule_pack_; }
  const OnnxPIIDetector& model_detector() const { return *model_detector_; }
  const ClinicalKeep& clinical_keep() const { return clinical_keep_; }
  std::size_t surface_cache_size() const { return surface_cache_.size(); }
  std::size_t segment_cache_size() const { return segment_cache_.size(); }

 private:
  std::vector<Entity> do_detect(std::string_view text, const std::optional<std::string>& header,
                                const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_detect_many(const std::vector<std::string>& texts, const HeaderList* headers,
                                                  double model_threshold_margin,
                                                  const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_detect_each(const std::vector<std::string_view>& texts, const HeaderList* headers,
                                                  const AllowedEntityTypes& allowed_entity_types) override;
  // The normal forms of the texts that hold a letter go to the model's prefetch.
  void do_prefetch_each(const std::vector<std::string_view>& texts,
                        const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_detect_in_document(const std::vector<std::string_view>& texts,
                                                         const std::vector<std::vector<Entity>>& findings,
                                                         DocumentNames& memory,
                                                         const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<Entity> do_residual_detect(std::string_view text, const ProtectedValueMatcher& approved_values,
                                         const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_residual_detect_many(const std::vector<std::string>& texts,
                                                           const ProtectedValueMatcher& approved_values,
                                                           const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_residual_detect_each(const std::vector<std::string_view>& texts,
                                                           const std::vector<const ProtectedValueMatcher*>& approved_values,
                                                           const AllowedEntityTypes& allowed_entity_types) override;

  struct Pending;
  using SegmentVariants = std::map<std::int64_t, std::vector<Entity>>;

  void count(std::string_view name, std::int64_t amount = 1);
  std::optional<Entity> header_finding(std::string_view text, const std::optional<std::string>& header);
  std::vector<Entity> run_rules(std::string_view normalized, const AllowedEntityTypes& allowed_entity_types);
  // detect's reading of each text (whole, under its header when `headers` is not null), with the
  // model inferences of every text in one call.
  std::vector<std::vector<Entity>> detect_whole(const std::vector<std::string_view>& texts, const HeaderList* headers,
                                                const AllowedEntityTypes& allowed_entity_types);
  bool model_selected(const AllowedEntityTypes& allowed_entity_types) const;
  bool segment_needs_model(std::string_view segment, std::int64_t segment_start,
                           const std::vector<Entity>& rule_findings) const;
  // Fills the pending entries' model findings: cached segments first, each distinct remaining
  // segment inferred once.
  void route_segments_to_model(std::vector<Pending>& pending, double model_threshold_margin);
  // Candidates must already be remapped onto `text`, so their texts are the source's.
  std::vector<Entity> resolve_overlaps(std::string_view text, std::vector<Entity> candidates) const;
  // Findings on `masked` (the masked form of `text`) as findings on `text`, trimmed of masked edges.
  std::vector<Entity> finish_residual(std::string_view text, std::string_view masked,
                                      std::vector<Entity> findings) const;
  std::shared_ptr<const RulePack> rule_pack_;
  ClinicalKeep clinical_keep_;
  // Borrowed from the shipped lexicon, which lives as long as the program.
  const EnglishLexicon& english_lexicon_;
  std::unique_ptr<OnnxPIIDetector> model_detector_;
  LruCache<std::vector<Entity>> surface_cache_{DETECTION_CACHE_MAX_ITEMS};
  LruCache<SegmentVariants> segment_cache_{MODEL_SEGMENT_CACHE_MAX_ITEMS};
  std::map<std::string, std::int64_t, std::less<>> counters_;
  // classify_header runs a dozen searches; a column repeats its header for every cell.
  struct HeaderClass {
    EntityType entity_type;
    Severity severity;
    InternedString rule_id;
  };
  std::unordered_map<std::string, std::optional<HeaderClass>> header_classes_;
};

}  // namespace larkspan
