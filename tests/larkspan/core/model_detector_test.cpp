/*
 * Checks how a detector judges a model pack folder when it is constructed and what it reports
 * afterwards. The detector tests write a small fake pack into a temporary folder, build a detector
 * on it and read its availability, error and version. A bad pack gives an unavailable detector
 * with an error text, while a well-formed fake pack counts as available until some text needs
 * inference.
 */
#include "larkspan/core/model_detector.hpp"

#include <gtest/gtest.h>

#include "larkspan/file_utils.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

using testing::TemporaryFolder;
using testing::write_file;

// The model bytes are no real ONNX graph, so such a pack can pass the file checks but can never
// run inference.
void write_pack(const std::filesystem::path& folder, const std::string& config = R"({"id2label": {"0": "O", "1": "B-GIVENNAME1"}})") {
  write_file(folder / "model_quantized.onnx", "onnx bytes");
  write_file(folder / "tokenizer.json", "{}");
  write_file(folder / "config.json", config);
}

TEST(OnnxPIIDetector, MissingFilesLeaveItUnavailable) {
  const TemporaryFolder folder;
  write_file(folder.path() / "model_quantized.onnx", "onnx bytes");
  // config.json is the one file left out, which is enough to make the pack unusable.
  write_file(folder.path() / "tokenizer.json", "{}");
  OnnxPIIDetector detector(folder.path());
  EXPECT_FALSE(detector.available());
  EXPECT_EQ(detector.error(), "model pack files are missing");
  EXPECT_EQ(detector.version(), "unavailable");
  EXPECT_TRUE(detector.detect("John Smith").empty());
  // A batch keeps one result per input even when unavailable; at(1) would throw on a shorter
  // result.
  EXPECT_TRUE(detector.detect_many({"John Smith", ""}).at(1).empty());
  EXPECT_FALSE(detector.runtime_loaded());
  EXPECT_EQ(detector.load_count(), 0);
}

TEST(OnnxPIIDetector, VerifiesManifestDigestsAndLabels) {
  const TemporaryFolder folder;
  write_pack(folder.path());
  {
    OnnxPIIDetector unmanifested(folder.path());
    EXPECT_TRUE(unmanifested.available());
    EXPECT_EQ(unmanifested.version(), "unmanifested");
    EXPECT_EQ(unmanifested.labels().at(1), "B-GIVENNAME1");
  }
  // The model digest is right and the tokenizer digest is not, so the error has to name
  // tokenizer.json.
  Json manifest{{"model_sha256", sha256_file(folder.path() / "model_quantized.onnx")},
                {"tokenizer_sha256", std::string(64, '0')},
                {"version", "pack-7"}};
  write_file(folder.path() / "larkspan_model_manifest.json", manifest.dump());
  {
    OnnxPIIDetector mismatched(folder.path());
    EXPECT_FALSE(mismatched.available());
    EXPECT_EQ(mismatched.error(), "model pack checksum mismatch: tokenizer.json");
    EXPECT_EQ(mismatched.version(), "unavailable");
  }
  manifest["tokenizer_sha256"] = sha256_file(folder.path() / "tokenizer.json");
  write_file(folder.path() / "larkspan_model_manifest.json", manifest.dump());
  OnnxPIIDetector verified(folder.path());
  EXPECT_TRUE(verified.available());
  EXPECT_EQ(verified.version(), "pack-7");
}

TEST(OnnxPIIDetector, MalformedConfigIsReportedNotThrown) {
  // In turn: JSON that does not parse, a config without id2label, and a label index that is not a
  // number.
  for (const std::string config : {"{", R"({"labels": {}})", R"({"id2label": {"x": "O"}})"}) {
    const TemporaryFolder folder;
    write_pack(folder.path(), config);
    OnnxPIIDetector detector(folder.path());
    EXPECT_FALSE(detector.available()) << config;
    EXPECT_TRUE(detector.error().has_value()) << config;
  }
}

TEST(OnnxPIIDetector, VerifiedPackWithoutRuntimeBecomesUnavailableAtFirstUse) {
  const TemporaryFolder folder;
  write_pack(folder.path());
  OnnxPIIDetector detector(folder.path());
  ASSERT_TRUE(detector.available());
  EXPECT_TRUE(detector.detect("   ").empty());
  EXPECT_TRUE(detector.available());  // blank text never needs the runtime
  // The three margins hold two distinct values and the result has one entry for each, hence 2.
  const MarginFindings variants = detector.detect_variants("John Smith", {0.0, 0.01, 0.0});
  EXPECT_EQ(variants.size(), 2U);
  EXPECT_FALSE(detector.available());
  EXPECT_TRUE(detector.error().has_value());
  EXPECT_EQ(detector.load_count(), 0);
  EXPECT_EQ(detector.inference_calls(), 0);
}

TEST(ModelCpuThreads, HalvesTheProcessorsWithinBounds) {
  // Half the processors, rounded down and held between 1 and 4: 3 gives 1, 6 gives 3, and 64 gives
  // 4 instead of 32.
  const std::vector<std::pair<unsigned, int>> cases{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 3}, {8, 4}, {64, 4}};
  for (const auto& [processors, threads] : cases) EXPECT_EQ(model_cpu_threads(processors), threads) << processors;
}

TEST(ModelLabelMap, CoversTwelveEntityTypes) {
  EXPECT_EQ(MODEL_LABEL_MAP.size(), 32U);
  EXPECT_EQ(MODEL_ENTITY_TYPES,
            (std::set<EntityType>{EntityType::PERSON, EntityType::ADDRESS, EntityType::DATE, EntityType::ORGANIZATION,
                                  EntityType::LICENSE, EntityType::EMAIL, EntityType::GOVERNMENT_ID,
                                  EntityType::IP_ADDRESS, EntityType::SECRET, EntityType::PASSPORT, EntityType::PHONE,
                                  EntityType::ACCOUNT}));
}

}  // namespace
}  // namespace larkspan
