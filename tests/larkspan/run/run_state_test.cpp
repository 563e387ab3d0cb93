#include "larkspan/run/run_state.hpp"

#include <gtest/gtest.h>

#include "larkspan/base/settings.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// The trace identifiers are spliced into the document rather than dumped with it: the text must
// still be exactly what the JSON library writes, with every list in its own result, including a
// result without traces and a metadata key of the same name one level deeper.
TEST(RunState, TraceIdentifiersAreWrittenAsTheDocumentDumpWouldWriteThem) {
  testing::TemporaryFolder folder;
  ProjectSummary summary;
  summary.project_id = "LK-PROJ-AAAAAAAAAAAA";
  summary.status = SafetyStatus::PASS;
  summary.source_count = 3;
  summary.output_count = 2;
  summary.issue_count = 0;
  summary.trace_count = 4;
  std::vector<ArtifactResult> results;
  results.push_back({"LK-F-A", "/a.txt", FileKind::TEXT, SafetyStatus::PASS});
  results.back().trace_ids = {"LK-T-1", "LK-T-2", "LK-T-\"3\""};
  results.push_back({"LK-F-B", "/b.rtf", FileKind::UNSUPPORTED, SafetyStatus::BLOCKED});
  results.push_back({"LK-F-C", "/c.txt", FileKind::TEXT, SafetyStatus::PASS});
  results.back().trace_ids = {"LK-T-4"};
  results.back().metadata["trace_ids"] = Json::array();
  results.back().metadata["note"] = "\n      \"trace_ids\": []";

  const std::string text = run_state_json(summary, results);
  const nlohmann::json document = nlohmann::json::parse(text);
  EXPECT_EQ(document.dump(2, ' ', false), text);
  const std::vector<std::vector<std::string>> expected = {{"LK-T-1", "LK-T-2", "LK-T-\"3\""}, {}, {"LK-T-4"}};
  ASSERT_EQ(document.at("results").size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(document.at("results")[i].at("trace_ids").get<std::vector<std::string>>(), expected[i]) << i;
  }
  EXPECT_TRUE(document.at("results")[2].at("metadata").at("trace_ids").empty());

  write_run_state(folder.path() / std::string(RUN_STATE_FILENAME), summary, results);
  EXPECT_EQ(testing::read_file(folder.path() / std::string(RUN_STATE_FILENAME)), text);
  const RunState loaded = read_run_state(folder.path());
  ASSERT_EQ(loaded.results.size(), 3u);
  EXPECT_EQ(loaded.results[0].trace_ids, results[0].trace_ids);
  EXPECT_TRUE(loaded.results[1].trace_ids.empty());
}

}  // namespace
}  // namespace larkspan
