/*
 * Checks how a selection of entity types is validated and then enforced around a detector. Raw
 * choices become a set, which the filtering wrapper applies to findings, counts and residual
 * checks. The wrapper is tried first over a stub that returns the same three findings whatever it
 * is asked, so what disappears was removed by the wrapper, and then over a real ensemble with a
 * small rule pack. Both inner detectors are declared before their wrapper, which keeps using them
 * on later calls.
 */
#include "larkspan/detect/selection_filter.hpp"

#include <gtest/gtest.h>

#include "detector_fixtures.hpp"

namespace larkspan {
namespace {

// The sizes and the loop together pin a partition: 3 visual plus 19 textual types make 22, with no
// type in both sets. Adding an entity type means updating these counts.
TEST(EntityTypeSets, SplitVisualFromTextual) {
  EXPECT_EQ(ALL_ENTITY_TYPES.size(), 22U);
  EXPECT_EQ(VISUAL_ENTITY_TYPES, (EntityTypeSet{EntityType::BARCODE, EntityType::FACE, EntityType::SIGNATURE}));
  EXPECT_EQ(TEXTUAL_ENTITY_TYPES.size(), 19U);
  for (EntityType type : VISUAL_ENTITY_TYPES) EXPECT_FALSE(TEXTUAL_ENTITY_TYPES.contains(type));
}

// The loop makes a newly added type fail here until it has a label that is not empty.
TEST(EntityTypeLabels, EveryTypeHasOneInDeclarationOrder) {
  EXPECT_EQ(ENTITY_TYPE_ORDER, ENTITY_TYPE_ENUMERATION);
  EXPECT_EQ(entity_type_label(EntityType::PERSON), "患者姓名 / Patient name");
  EXPECT_EQ(entity_type_label(EntityType::BARCODE), "二维码与条码 / QR & barcode");
  EXPECT_EQ(entity_type_label(EntityType::UNKNOWN_SENSITIVE), "疑似敏感内容 / Suspected sensitive content");
  for (EntityType type : ENTITY_TYPE_ENUMERATION) EXPECT_FALSE(entity_type_label(type).empty());
}

TEST(NormalizeSelectedEntityTypes, ValidatesTheRawSelection) {
  // The repeated PHONE collapses, so three names give a set of two.
  EXPECT_EQ(normalize_selected_entity_types(std::vector<std::string>{"PERSON", "PHONE", "PHONE"}),
            (EntityTypeSet{EntityType::PERSON, EntityType::PHONE}));
  // No selection at all means every type, whereas an empty list, tested below, is rejected.
  EXPECT_EQ(normalize_selected_entity_types(std::nullopt), ALL_ENTITY_TYPES);
  EXPECT_EQ(normalize_selected_entity_types(std::vector<EntityType>{EntityType::URL}), EntityTypeSet{EntityType::URL});
  // Names are matched case-sensitively, so a lower-case spelling is an error and is not skipped.
  EXPECT_THROW(normalize_selected_entity_types(std::vector<std::string>{"person"}), std::invalid_argument);
  // The explicit optional holds an empty list, which keeps this case distinct from nullopt.
  for (const auto& empty : {std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
    try {
      normalize_selected_entity_types(empty);
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "at least one de-identification option must be selected");
    }
  }
  EXPECT_THROW(normalize_selected_entity_types(std::vector<EntityType>{}), std::invalid_argument);
}

// An inner detector that ignores selections and records what it was asked.
class RecordingDetector : public EntityDetector {
 public:
  bool model_available() const override { return false; }
  std::optional<std::string> model_error() const override { return "none here"; }
  Json routing_metrics() const override { return Json{{"surfaces_seen", 7}}; }
  void reset_routing_metrics() override {}
  void release_runtime() override { ++releases; }

  // Offsets count characters, not bytes: 张三 ends at 2 although it takes six bytes in UTF-8, and
  // the eleven-digit number runs from 3 to 14.
  std::vector<Entity> findings{
      {EntityType::PERSON, 0, 2, "张三", 0.9, Severity::CRITICAL, "rule", "r1"},
      {EntityType::PHONE, 3, 14, "13800138000", 0.9, Severity::CRITICAL, "rule", "r2"},
      {EntityType::DATE, 15, 25, "2024-03-05", 0.9, Severity::HIGH, "rule", "r3"},
  };
  // Overwritten by each detection call, so it must be checked before the next one.
  AllowedEntityTypes last_allowed;
  int releases = 0;

 private:
  std::vector<Entity> do_detect(std::string_view, const std::optional<std::string>&,
                                const AllowedEntityTypes& allowed) override {
    last_allowed = allowed;
    return findings;
  }
  // Returns one copy of the findings per text, keeping results aligned with the inputs.
  std::vector<std::vector<Entity>> do_detect_many(const std::vector<std::string>& texts, const HeaderList*, double,
                                                  const AllowedEntityTypes& allowed) override {
    last_allowed = allowed;
    return std::vector<std::vector<Entity>>(texts.size(), findings);
  }
  std::vector<Entity> do_residual_detect(std::string_view, const ProtectedValueMatcher&,
                                         const AllowedEntityTypes& allowed) override {
    last_allowed = allowed;
    return findings;
  }
  std::vector<std::vector<Entity>> do_residual_detect_many(const std::vector<std::string>& texts,
                                                           const ProtectedValueMatcher&,
                                                           const AllowedEntityTypes& allowed) override {
    last_allowed = allowed;
    return std::vector<std::vector<Entity>>(texts.size(), findings);
  }
};

TEST(EntityFilteringDetector, FiltersResultsOfAnUnawareInnerDetector) {
  RecordingDetector inner;
  EntityFilteringDetector filtered(inner, {EntityType::PHONE, EntityType::DATE});
  // Not filtering-aware: the caller's set passes through and limits what comes back, within the selection.
  for (const auto& [caller, expected] : std::vector<std::pair<AllowedEntityTypes, std::size_t>>{
           {EntityTypeSet{EntityType::URL}, 0U}, {EntityTypeSet{EntityType::PHONE, EntityType::PERSON}, 1U}}) {
    // With PHONE and DATE selected, a caller asking for URL gets nothing, and one asking for PHONE
    // and PERSON gets just the phone: PERSON is allowed by the caller but lies outside the
    // selection.
    EXPECT_EQ(filtered.detect("x", std::nullopt, caller).size(), expected);
    EXPECT_EQ(inner.last_allowed, caller);
  }
  // Without a caller's set the selection alone decides, so PERSON is dropped and two of three
  // findings remain, in their original order.
  EXPECT_EQ(filtered.detect("x").size(), 2U);
  const auto batch = filtered.detect_many({"a", "b"});
  ASSERT_EQ(batch.size(), 2U);
  EXPECT_EQ(batch[1][0].entity_type, EntityType::PHONE);
  EXPECT_EQ(batch[1][1].entity_type, EntityType::DATE);
  EXPECT_EQ(filtered.residual_detect("x").size(), 2U);
  EXPECT_EQ(filtered.residual_detect_many({"x"}, std::vector<std::string>{"v"}).at(0).size(), 2U);

  // The raw list still holds PERSON, so counting has to apply the selection itself.
  const Counts counts = filtered.counts(inner.findings);
  EXPECT_EQ(counts.count("PERSON"), 0U);
  EXPECT_EQ(counts.at("PHONE"), 1);
  // PHONE is CRITICAL too, so the result stays CRITICAL with PERSON left out.
  EXPECT_EQ(filtered.highest_severity(inner.findings), Severity::CRITICAL);
  EXPECT_EQ(filtered.routing_metrics()["surfaces_seen"], 7);
  EXPECT_EQ(filtered.model_error(), "none here");
  filtered.release_runtime();
  EXPECT_EQ(inner.releases, 1);
}

TEST(EntityFilteringDetector, PassesTheSelectionDownToTheEnsemble) {
  DetectorEnsemble ensemble(testing::small_rule_pack());
  EntityFilteringDetector phone_only(ensemble, {EntityType::PHONE});
  EXPECT_TRUE(phone_only.supports_entity_filtering());
  EXPECT_TRUE(phone_only.detect("张三 13800138000", std::string("患者姓名")).empty());
  // Headers pair with texts by position; nullopt marks a text without one.
  const HeaderList headers{std::string("患者姓名"), std::nullopt};
  const auto batch = phone_only.detect_many({"张三 13800138000", "患者：张三 13800138000"}, &headers);
  // Same outcome as the single call above: under the name header the number is not reported as a
  // phone.
  EXPECT_TRUE(batch[0].empty());
  ASSERT_EQ(batch[1].size(), 1U);
  EXPECT_EQ(batch[1][0].entity_type, EntityType::PHONE);
  // The number is passed as a protected value, so it is not residual, and the name is outside the
  // selection.
  EXPECT_EQ(phone_only.residual_detect("患者：张三 13800138000", std::vector<std::string>{"13800138000"}).size(), 0U);
  // A caller's set narrows the selection and never widens it.
  const std::string text = "患者：张三 13800138000";
  EXPECT_TRUE(phone_only.detect(text, std::nullopt, EntityTypeSet{EntityType::PERSON}).empty());
  EXPECT_EQ(phone_only.detect(text, std::nullopt, EntityTypeSet{EntityType::PERSON, EntityType::PHONE}).size(), 1U);
  // An empty caller's set allows nothing, unlike an omitted one, which leaves the selection in
  // force.
  EXPECT_TRUE(phone_only.residual_detect_many({text}, std::vector<std::string>{}, EntityTypeSet{}).at(0).empty());
}

}  // namespace
}  // namespace larkspan
