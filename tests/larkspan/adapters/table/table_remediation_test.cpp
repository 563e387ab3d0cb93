#include "larkspan/adapters/table/table_remediation.hpp"

#include <gtest/gtest.h>

#include "larkspan/adapters/table/table_adapter.hpp"
#include "larkspan/verify/residual_scanner.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;

// The adapter's detector misses "李四" (as a batch pass can miss a name that only stands out once
// its neighbours are replaced); the independent scan, with a detector that knows it, flags the
// cell, and repair in place lets the rescan pass while every trace identifier stays.
TEST(TableRemediation, RepairsWhatTheIndependentScanFindsAndKeepsTraces) {
  TestProject project;
  LiteralDetector adapter_detector({{"张三", EntityType::PERSON}});
  LiteralDetector scan_detector({{"张三", EntityType::PERSON}, {"李四", EntityType::PERSON}});
  AdapterContext context = project.context(adapter_detector);
  const InventoryItem item =
      project.source("t.csv", "Name,Contact\n张三,\"家属 李四, \"\"mobile\"\"\"\n王五,none\n", FileKind::TABLE);
  TableAdapter adapter;
  ArtifactResult result = adapter.process(context, item);
  ASSERT_EQ(result.status, SafetyStatus::PASS);
  const std::string before = testing::read_file(result.staged_paths.front());

  ResidualIntegrityScanner scanner(scan_detector);
  const std::vector<Issue> issues = scanner.verify(result);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues.front().locator["surface"], "row:2/column:3");

  AdapterContext repair_context = project.context(scan_detector);
  ASSERT_TRUE(adapter.remediate_residuals(repair_context, item, result, issues));
  EXPECT_TRUE(scanner.verify(result).empty());
  const std::string after = testing::read_file(result.staged_paths.front());
  EXPECT_EQ(after.find("李四"), std::string::npos);
  EXPECT_NE(after.find(project.trace_factory.pseudonym(EntityType::PERSON, "李四") + ", \"\"mobile\"\"\""),
            std::string::npos);
  for (const std::string& trace : result.trace_ids) {
    if (trace.starts_with("LK-R-")) {
      EXPECT_NE(after.find(trace), std::string::npos);
    }
  }
  EXPECT_EQ(result.metadata["integrity_remediation_count"], 1);
  EXPECT_NE(before, after);
  // Nothing but the output is left in its folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(result.staged_paths.front().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"table_ABCDEFGHIJKL.csv"});
}

// Anything the repair does not understand or cannot find leaves every output as it was.
TEST(TableRemediation, DeclinesWithoutTouchingTheOutput) {
  TestProject project;
  LiteralDetector detector({{"李四", EntityType::PERSON}});
  LiteralDetector blind({});
  AdapterContext blind_context = project.context(blind);
  const InventoryItem item = project.source("t.csv", "Name\n李四\n", FileKind::TABLE);
  TableAdapter adapter;
  ArtifactResult result = adapter.process(blind_context, item);
  const std::string before = testing::read_file(result.staged_paths.front());
  const auto residual = [&result](Json locator) {
    return Issue::from_code(IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED, result.source_file_id, std::nullopt, locator);
  };
  const Issue good = residual(Json{{"surface", "row:2/column:2"}, {"output_index", 1}});
  const struct {
    const char* why;
    std::vector<Issue> issues;
  } cases[] = {
      {"another code among them", {good, Issue::from_code(IssueCode::OUTPUT_REOPEN_FAILED, result.source_file_id)}},
      {"no output index", {residual(Json{{"surface", "row:2/column:2"}})}},
      {"output index out of range", {residual(Json{{"surface", "row:2/column:2"}, {"output_index", 2}})}},
      {"a text line surface", {residual(Json{{"surface", "line:2"}, {"output_index", 1}})}},
      {"beyond the row's last column", {good, residual(Json{{"surface", "row:2/column:3"}, {"output_index", 1}})}},
      {"no such row", {residual(Json{{"surface", "row:9/column:2"}, {"output_index", 1}})}},
  };
  for (const auto& c : cases) {
    AdapterContext context = project.context(detector);
    EXPECT_FALSE(adapter.remediate_residuals(context, item, result, c.issues)) << c.why;
    EXPECT_EQ(testing::read_file(result.staged_paths.front()), before) << c.why;
  }
  // A value that stays sensitive however often it is replaced is not repaired.
  detector.always_residual = true;
  AdapterContext context = project.context(detector);
  EXPECT_FALSE(adapter.remediate_residuals(context, item, result, {good}));
  EXPECT_EQ(testing::read_file(result.staged_paths.front()), before);
  // The same cell reported twice is repaired once.
  detector.always_residual = false;
  EXPECT_TRUE(adapter.remediate_residuals(context, item, result, {good, good}));
  EXPECT_EQ(result.metadata["integrity_remediation_count"], 1);
}

}  // namespace
}  // namespace larkspan
