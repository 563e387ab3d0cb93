// The vocabulary of the user's category choice (sets, display order, bilingual labels), the
// validation of a raw selection, and the wrapper through which a run's adapters and residual
// scanner see only the selected categories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/detect/detector_ensemble.hpp"

namespace larkspan {

extern const EntityTypeSet ALL_ENTITY_TYPES;
// Found in pixels rather than in text.
extern const EntityTypeSet VISUAL_ENTITY_TYPES;
extern const EntityTypeSet TEXTUAL_ENTITY_TYPES;
// The order in which the window lists categories.
extern const std::vector<EntityType> ENTITY_TYPE_ORDER;
extern const std::vector<std::pair<EntityType, std::string_view>> ENTITY_TYPE_LABELS;

// Whether the selection holds a type found in text (so that text must be read at all).
bool selects_textual_type(const EntityTypeSet& selection);

// The types' stored values, sorted (as run states and the workbook list a selection).
std::vector<std::string> sorted_type_values(const EntityTypeSet& types);

// "患者姓名 / Patient name" and the like; every type has one.
std::string_view entity_type_label(EntityType entity_type);

// No selection gives ALL_ENTITY_TYPES. Texts must be entity type values ("PHONE"); an unknown
// value throws std::invalid_argument, and so does an empty selection ("at least one
// de-identification option must be selected").
EntityTypeSet normalize_selected_entity_types(const std::optional<std::vector<std::string>>& selection);
EntityTypeSet normalize_selected_entity_types(const std::vector<EntityType>& selection);

// Restricts an inner detector to the selected types: a filtering-aware inner detector receives
// the selection as allowed_entity_types (replacing the caller's), and every result is filtered
// again. Other operations pass through. Borrows the inner detector, which must outlive it.
class EntityFilteringDetector : public EntityDetector {
 public:
  EntityFilteringDetector(EntityDetector& inner, EntityTypeSet selected_entity_types);

  const EntityTypeSet& selected_entity_types() const { return selected_; }
  EntityDetector& inner() const { return inner_; }

  bool supports_entity_filtering() const override { return inner_.supports_entity_filtering(); }
  // The inner detector's counts over findings of selected types only.
  Counts counts(const std::vector<Entity>& findings) const override;

  ProtectedValueMatcher prepare_approved_values(const std::vector<std::string>& values) const override {
    return inner_.prepare_approved_values(values);
  }
  Severity highest_severity(const std::vector<Entity>& findings) const override {
    return inner_.highest_severity(findings);
  }
  bool model_available() const override { return inner_.model_available(); }
  std::optional<std::string> model_error() const override { return inner_.model_error(); }
  Json routing_metrics() const override { return inner_.routing_metrics(); }
  void reset_routing_metrics() override { inner_.reset_routing_metrics(); }
  void release_runtime() override { inner_.release_runtime(); }

 private:
  std::vector<Entity> do_detect(std::string_view text, const std::optional<std::string>& header,
                                const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_detect_many(const std::vector<std::string>& texts, const HeaderList* headers,
                                                  double model_threshold_margin,
                                                  const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_detect_each(const std::vector<std::string_view>& texts, const HeaderList* headers,
                                                  const AllowedEntityTypes& allowed_entity_types) override;
  void do_prefetch_each(const std::vector<std::string_view>& texts,
                        const AllowedEntityTypes& allowed_entity_types) override {
    inner_.prefetch_each(texts, passed_down(allowed_entity_types));
  }
  std::vector<std::vector<Entity>> do_detect_in_document(const std::vector<std::string_view>& texts,
                                                         const std::vector<std::vector<Entity>>& findings,
                                                         DocumentNames& memory,
                                                         const AllowedEntityTypes& allowed_entity_types) override {
    return keep_selected(inner_.detect_in_document(texts, findings, memory, passed_down(allowed_entity_types)),
                         allowed_entity_types);
  }
  std::vector<Entity> do_residual_detect(std::string_view text, const ProtectedValueMatcher& approved_values,
                                         const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_residual_detect_many(const std::vector<std::string>& texts,
                                                           const ProtectedValueMatcher& approved_values,
                                                           const AllowedEntityTypes& allowed_entity_types) override;
  std::vector<std::vector<Entity>> do_residual_detect_each(const std::vector<std::string_view>& texts,
                                                           const std::vector<const ProtectedValueMatcher*>& approved_values,
                                                           const AllowedEntityTypes& allowed_entity_types) override;

  // The caller's allowed set within the selection when the inner detector honours one, else the
  // caller's set as it came.
  AllowedEntityTypes passed_down(const AllowedEntityTypes& caller) const;
  // Findings of selected types that the caller allows.
  std::vector<Entity> keep_selected(std::vector<Entity> findings, const AllowedEntityTypes& caller = std::nullopt) const;
  std::vector<std::vector<Entity>> keep_selected(std::vector<std::vector<Entity>> batches,
                                                 const AllowedEntityTypes& caller) const;

  EntityDetector& inner_;
  const EntityTypeSet selected_;
};

}  // namespace larkspan
