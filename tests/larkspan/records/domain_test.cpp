/*
 * Checks the plain record types in memory, without files or a pipeline: their JSON forms, the list
 * that packs trace identifiers into one buffer, the text and number forms of the enumerations, and
 * the extension sets. The entity tests start from one shared sample and change only the field they
 * are about. Exact key orders, numbers and sizes are asserted, so adding an enumerator or a key
 * means changing the expected values here as well.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/issue.hpp"
#include "larkspan/records/trace_id_list.hpp"
#include "larkspan/base/settings.hpp"

namespace larkspan {
namespace {

// The offsets 3 and 14 span the eleven digits of the number, so the end is exclusive. The
// replacement is left unset, and the null test below depends on that.
Entity sample_entity() {
  return Entity{EntityType::PHONE, 3, 14, "13800138000", 0.95, Severity::HIGH, "rule", "cn_mobile"};
}

TEST(EntityToDict, DefaultFormCarriesNeitherOriginalNorPseudonym) {
  Entity entity = sample_entity();
  entity.replacement = "LK_PHONE_ABCDEFGHIJ";
  const Json plain = entity.to_dict();
  EXPECT_FALSE(plain.contains("text"));
  EXPECT_FALSE(plain.contains("replacement"));
  EXPECT_EQ(plain["entity_type"], "PHONE");
  // Severity is written as its number: HIGH gives 4 here, and CRITICAL gives 5 in the issue test.
  EXPECT_EQ(plain["severity"], 4);

  const Json full = entity.to_dict(true);
  EXPECT_EQ(full["text"], "13800138000");
  EXPECT_EQ(full["replacement"], "LK_PHONE_ABCDEFGHIJ");
  // The keys are compared as a sequence, so the JSON type has to keep insertion order; a type that
  // sorted its keys would put confidence first.
  std::vector<std::string> keys;
  for (const auto& item : full.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entity_type", "start", "end", "text", "confidence", "severity",
                                            "detector", "rule_id", "replacement", "metadata"}));
}

TEST(EntityToDict, AbsentReplacementIsNullWithText) {
  const Json full = sample_entity().to_dict(true);
  ASSERT_TRUE(full.contains("replacement"));
  EXPECT_TRUE(full["replacement"].is_null());
}

TEST(EntityToDict, MetadataIsAlwaysAnObject) {
  Entity entity = sample_entity();
  EXPECT_EQ(entity.to_dict()["metadata"], Json::object());
  entity.metadata["source"] = "ocr";
  EXPECT_EQ(entity.to_dict()["metadata"], (Json{{"source", "ocr"}}));
}

TEST(IssueToDict, StoresSeverityAsIntegerAndStatusAsText) {
  const Issue issue{IssueCode::SOURCE_CHANGED_DURING_PROCESSING, "Source changed.", Severity::CRITICAL,
                    SafetyStatus::BLOCKED};
  const Json dict = issue.to_dict();
  EXPECT_EQ(dict["code"], "SOURCE_CHANGED_DURING_PROCESSING");
  EXPECT_EQ(dict["message"], "Source changed.");
  EXPECT_EQ(dict["severity"], 5);
  EXPECT_EQ(dict["status"], "BLOCKED");
  EXPECT_TRUE(dict["source_file_id"].is_null());
  EXPECT_TRUE(dict["locator"].is_object());
}

// One buffer holds every identifier: each reads back whole and in order, whatever its length
// (empty included), by index, by loop and by iterator arithmetic, and lists compare by content.
TEST(Records, TraceIdListReadsBackEveryIdentifierInOrder) {
  // The empty identifier gives a zero-length slice, the 40 characters a length well apart from the
  // others, and the last one carries quotes that must come back unescaped.
  const std::vector<std::string> ids = {"LK-T-AAAAAAAAAAAA", "", "LK-R-B", std::string(40, 'C'), "LK-T-\"D\""};
  TraceIdList list;
  for (const std::string& id : ids) list.push_back(id);
  ASSERT_EQ(list.size(), ids.size());
  std::vector<std::string> looped;
  for (const std::string& id : list) looped.push_back(id);
  EXPECT_EQ(looped, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(list[i], ids[i]);
    EXPECT_EQ(list.view(i), ids[i]);
    EXPECT_EQ(*(list.begin() + static_cast<std::ptrdiff_t>(i)), ids[i]);
  }
  EXPECT_EQ(list.front(), ids.front());
  EXPECT_EQ(list.back(), ids.back());
  EXPECT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(ids.size()));
  EXPECT_NE(std::find(list.begin(), list.end(), "LK-R-B"), list.end());
  EXPECT_EQ(TraceIdList(ids), list);
  // The same characters cut differently are a different list.
  EXPECT_NE(TraceIdList({"LK-T-A", "B"}), TraceIdList({"LK-T-", "AB"}));
  list.clear();
  EXPECT_TRUE(list.empty());
}

TEST(Records, DefaultContainersAreNeverShared) {
  ArtifactResult first{"LK-F-A", "a.txt", FileKind::TEXT, SafetyStatus::PASS};
  ArtifactResult second{"LK-F-B", "b.txt", FileKind::TEXT, SafetyStatus::PASS};
  // Changes three containers of the first result only; a default shared between instances would
  // show up in the second, which is left untouched.
  first.trace_ids.push_back("LK-T-X");
  first.entity_counts["PERSON"] = 1;
  first.metadata["k"] = 1;
  EXPECT_TRUE(second.trace_ids.empty());
  EXPECT_TRUE(second.entity_counts.empty());
  EXPECT_TRUE(second.metadata.empty());
}

TEST(Enumerations, TextFormsRoundTripInDeclarationOrder) {
  ASSERT_EQ(ENTITY_TYPE_ENUMERATION.size(), 22u);
  EXPECT_EQ(to_string(ENTITY_TYPE_ENUMERATION.front()), "PERSON");
  EXPECT_EQ(to_string(ENTITY_TYPE_ENUMERATION.back()), "UNKNOWN_SENSITIVE");
  for (EntityType type : ENTITY_TYPE_ENUMERATION) EXPECT_EQ(entity_type_from_string(to_string(type)), type);
  EXPECT_EQ(to_string(FileKind::UNSUPPORTED), "unsupported");
  EXPECT_EQ(safety_status_from_string("NEEDS_REVIEW"), SafetyStatus::NEEDS_REVIEW);
  // Parsing is case sensitive and strict: the lower-case name and 6, one above CRITICAL, throw
  // instead of falling back to UNKNOWN_SENSITIVE or to the nearest severity.
  EXPECT_THROW(entity_type_from_string("person"), std::invalid_argument);
  EXPECT_THROW(severity_from_int(6), std::invalid_argument);
}

TEST(Settings, ExtensionSetsMatchTheSupportedInputs) {
  EXPECT_EQ(ALL_SUPPORTED_INPUTS.size(), 18u);
  EXPECT_EQ(RESULT_EXTENSIONS.size(), 20u);
  EXPECT_TRUE(IGNORED_SYSTEM_FILES.contains("Thumbs.db"));
  EXPECT_FALSE(IGNORED_SYSTEM_FILES.contains("thumbs.db"));
}

}  // namespace
}  // namespace larkspan
