#include "larkspan/deliver/release_disposition.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::write_file;

TEST(ReleaseDisposition, DeletesOrphansOfReleasedAndEverythingOfWithheldResults) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "safe";
  write_file(root / "data" / "text" / "text_TOKEN.txt", "declared");
  write_file(root / "data" / "text" / "text_TOKEN_tmp.txt", "orphan");
  write_file(root / "data" / "text" / "text_OTHER.txt", "another file");
  ArtifactResult released{"LK-F-TOKEN", "/src/a.txt", FileKind::TEXT, SafetyStatus::PASS};
  released.staged_paths = {root / "data" / "text" / "text_TOKEN.txt"};
  released.safe_relative_paths = {"data/text/text_TOKEN.txt"};
  apply_release_disposition(released, root);
  EXPECT_EQ(released.metadata["orphaned_candidate_count"], 1);
  EXPECT_EQ(released.release_disposition, ReleaseDisposition::EXPORTED);
  EXPECT_TRUE(fs::exists(root / "data" / "text" / "text_TOKEN.txt"));
  EXPECT_FALSE(fs::exists(root / "data" / "text" / "text_TOKEN_tmp.txt"));

  write_file(root / "data" / "deep" / "nested" / "x_TOKEN.bin", "x");
  write_file(tmp.path() / "outside_TOKEN.txt", "never touched");
  fs::create_symlink(tmp.path() / "outside_TOKEN.txt", root / "data" / "link_TOKEN.txt");
  ArtifactResult withheld = released;
  withheld.status = SafetyStatus::BLOCKED;
  withheld.staged_paths.push_back(tmp.path() / "outside_TOKEN.txt");  // outside the safe root: skipped
  apply_release_disposition(withheld, root);
  EXPECT_EQ(withheld.metadata["excluded_output_count"], 3);
  EXPECT_EQ(withheld.release_disposition, ReleaseDisposition::NOT_EXPORTED);
  EXPECT_EQ(withheld.withheld_outputs_left, 0);
  EXPECT_TRUE(withheld.staged_paths.empty());
  EXPECT_TRUE(withheld.safe_hashes.empty());
  EXPECT_FALSE(fs::exists(root / "data" / "deep"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "data" / "link_TOKEN.txt")));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside_TOKEN.txt"));
  EXPECT_TRUE(fs::exists(root / "data" / "text" / "text_OTHER.txt"));

  ArtifactResult empty{"LK-F-NONE", "/src/b.txt", FileKind::TEXT, SafetyStatus::PARTIAL};
  apply_release_disposition(empty, root);
  EXPECT_EQ(empty.release_disposition, ReleaseDisposition::NOT_EXPORTED);
}

TEST(ReleaseDisposition, ARunsResultsAreDisposedTogetherAsEachAloneWouldBe) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "safe";
  const fs::path text = root / "data" / "text";
  write_file(text / "text_AAAA.txt", "kept");
  write_file(text / "text_AAAA_partial.txt", "orphan of a released result");
  write_file(text / "text_BBBB.txt", "withheld");
  write_file(text / "text_CCCC.txt", "kept");
  // Carries two tokens: the withheld result removes it first, so the released one finds it gone
  // and must not count it as its orphan.
  write_file(text / "merge_BBBB_CCCC.txt", "shared");
  write_file(text / "text_DDDD.txt", "a file of no result");

  std::vector<ArtifactResult> results;
  results.push_back({"LK-F-AAAA", "/src/a.txt", FileKind::TEXT, SafetyStatus::PASS});
  results.back().staged_paths = {text / "text_AAAA.txt"};
  results.push_back({"LK-F-BBBB", "/src/b.txt", FileKind::TEXT, SafetyStatus::BLOCKED});
  results.back().staged_paths = {text / "text_BBBB.txt"};
  results.push_back({"LK-F-CCCC", "/src/c.txt", FileKind::TEXT, SafetyStatus::PARTIAL});
  results.back().staged_paths = {text / "text_CCCC.txt"};
  apply_release_dispositions(results, root);

  EXPECT_EQ(results[0].release_disposition, ReleaseDisposition::EXPORTED);
  EXPECT_EQ(results[0].metadata["orphaned_candidate_count"], 1);
  EXPECT_EQ(results[1].release_disposition, ReleaseDisposition::NOT_EXPORTED);
  EXPECT_EQ(results[1].metadata["excluded_output_count"], 2);
  EXPECT_TRUE(results[1].staged_paths.empty());
  EXPECT_EQ(results[2].release_disposition, ReleaseDisposition::EXPORTED_WITH_OMISSIONS);
  EXPECT_FALSE(results[2].metadata.contains("orphaned_candidate_count"));
  EXPECT_TRUE(fs::exists(text / "text_AAAA.txt"));
  EXPECT_TRUE(fs::exists(text / "text_CCCC.txt"));
  EXPECT_TRUE(fs::exists(text / "text_DDDD.txt"));
  EXPECT_FALSE(fs::exists(text / "text_AAAA_partial.txt"));
  EXPECT_FALSE(fs::exists(text / "text_BBBB.txt"));
  EXPECT_FALSE(fs::exists(text / "merge_BBBB_CCCC.txt"));
}

TEST(ReleaseDisposition, AWithheldOutputThatCannotBeRemovedIsCountedNotSkipped) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "safe";
  const fs::path locked = root / "data" / "text";
  write_file(locked / "text_TOKEN.txt", "withheld");
  ArtifactResult withheld{"LK-F-TOKEN", "/src/a.txt", FileKind::TEXT, SafetyStatus::BLOCKED};
  withheld.staged_paths = {locked / "text_TOKEN.txt"};
  withheld.safe_relative_paths = {"data/text/text_TOKEN.txt"};
  // Readable and searchable by anyone (the check may run as an unprivileged user), writable by
  // no one, so the output inside cannot be removed.
  fs::permissions(tmp.path(), fs::perms::all);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const int status = testing::run_unprivileged([&]() -> int {
    apply_release_disposition(withheld, root);
    if (withheld.withheld_outputs_left != 1) return 1;
    if (withheld.release_disposition != ReleaseDisposition::NOT_EXPORTED) return 2;
    return fs::exists(locked / "text_TOKEN.txt") ? 0 : 3;
  });
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace larkspan
