// SAFE_TOKEN is how detection recognises the tokens the trace factory writes; these tests hold
// the pattern to the generator over every entity type and every trace kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/base/pcre_pattern.hpp"
#include "larkspan/project/trace_factory.hpp"

namespace larkspan {
namespace {

// Pseudonyms of several originals for every entity type, identifiers of several units for
// every trace kind, and the file, case and project identifiers.
std::vector<std::string> generated_tokens() {
  ProjectKey key{};
  key.fill(9);
  const TraceFactory factory(key);
  std::vector<std::string> tokens;
  for (EntityType type : ENTITY_TYPE_ENUMERATION) {
    for (const char* original : {"张三", "13800138000", "2024-03-05", "x"}) {
      tokens.push_back(factory.pseudonym(type, original));
    }
  }
  const std::string file_id = factory.source_file_id(std::string(64, 'a'), "/data/a.txt");
  for (int index = 0; index <= static_cast<int>(TraceKind::RESULT); ++index) {
    const auto kind = static_cast<TraceKind>(index);
    for (int unit = 0; unit < 4; ++unit) {
      tokens.push_back(factory.trace_id(kind, file_id, Json{{"unit_index", unit}}));
    }
  }
  tokens.push_back(file_id);
  tokens.push_back(factory.case_id("MRN AB12345"));
  tokens.push_back(new_project_id());
  return tokens;
}

TEST(SafeToken, MatchesEveryGeneratedTokenWhole) {
  const PcrePattern pattern(SAFE_TOKEN);
  for (const std::string& token : generated_tokens()) EXPECT_TRUE(pattern.full_match(token)) << token;
}

// In running text the mask covers the token to its last character and nothing around it.
TEST(SafeToken, MasksExactlyTheTokenInRunningText) {
  for (const std::string& token : generated_tokens()) {
    EXPECT_EQ(mask_protected_values("患者 " + token + "，复诊", ProtectedValueMatcher()),
              "患者 " + std::string(token.size(), ' ') + "，复诊")
        << token;
  }
}

}  // namespace
}  // namespace larkspan
