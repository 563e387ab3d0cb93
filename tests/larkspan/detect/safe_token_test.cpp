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

std::string blanks(const std::string& text) { return std::string(text.size(), ' '); }

// Replacements are spliced in without separators, so tokens touch each other and the original
// characters a finding did not cover: each token is masked alone, and nothing next to it is.
TEST(SafeToken, TouchingTokensAndGluedCharactersStaySeparate) {
  const std::vector<std::string> tokens = generated_tokens();
  const PcrePattern pattern(SAFE_TOKEN);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string& first = tokens[i];
    const std::string& second = tokens[i + 1];
    const std::string joined = first + second;
    const std::vector<PcrePattern::Match> matches = pattern.find_all(joined);
    ASSERT_EQ(matches.size(), 2u) << joined;
    EXPECT_EQ(matches[0].end, first.size()) << joined;
    EXPECT_EQ(mask_protected_values(joined, ProtectedValueMatcher()), blanks(joined)) << joined;
  }
  const struct {
    std::string before;
    std::string after;
  } glued[] = {{"SMITH", "JONES"}, {"Dr", "son"}, {"ABC", "Q27"}, {"张", "伟"}, {"x-", "-ABCDEFG"}, {"_", "_PHONE"}};
  for (const std::string& token : tokens) {
    for (const auto& [before, after] : glued) {
      EXPECT_EQ(mask_protected_values(before + token + after, ProtectedValueMatcher()), before + blanks(token) + after)
          << before + token + after;
    }
  }
}

// A text output line begins with its trace label; none of the label may reach the detectors.
TEST(SafeToken, MasksAWholeTraceLabel) {
  ProjectKey key{};
  key.fill(3);
  const TraceFactory factory(key);
  const std::string trace = factory.trace_id(TraceKind::TEXT, factory.source_file_id("h", "a.txt"), Json{{"line", 1}});
  const std::string label = trace_label(trace);
  EXPECT_EQ(mask_protected_values(label + "seen by dr smith", ProtectedValueMatcher()), blanks(label) + "seen by dr smith");
  // Only the label the text adapter writes: a look-alike keeps its words.
  EXPECT_EQ(mask_protected_values("[TraceID: " + trace + "] x", ProtectedValueMatcher()),
            "[TraceID: " + blanks(trace) + "] x");
}

}  // namespace
}  // namespace larkspan
