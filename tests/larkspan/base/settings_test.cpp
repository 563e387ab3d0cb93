/*
 * Checks where private data is kept and how shipped assets are found. Each private-root test sets
 * its environment variables before the call, so the function has to read them afresh each time.
 */
#include "larkspan/base/settings.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

TEST(PrivateRoot, OverrideIsMadeAbsoluteAndCreated) {
  testing::TemporaryFolder folder;
  const fs::path wanted = folder.path() / "not" / "yet";
  testing::ScopedEnvironment root("LARKSPAN_PRIVATE_ROOT", wanted.string());
  const fs::path result = app_private_root();
  // weakly_canonical also works for paths that do not exist and resolves links in the temporary
  // folder's path.
  EXPECT_EQ(result, fs::weakly_canonical(wanted));
  EXPECT_TRUE(result.is_absolute());
  EXPECT_TRUE(fs::is_directory(result));
}

TEST(PrivateRoot, EmptyOverrideFallsBackToPerUserDataFolder) {
  testing::TemporaryFolder folder;
  testing::ScopedEnvironment root("LARKSPAN_PRIVATE_ROOT", "");
  // An empty override counts as unset. Setting this variable keeps the fallback inside the
  // temporary folder and away from the user's real data.
  testing::ScopedEnvironment data("XDG_DATA_HOME", (folder.path() / "data").string());
  EXPECT_EQ(app_private_root(), folder.path() / "data" / "LarkSpan");
  EXPECT_TRUE(fs::is_directory(folder.path() / "data" / "LarkSpan"));
}

TEST(PrivateRoot, TildeExpandsToHome) {
  testing::TemporaryFolder folder;
  // HOME is replaced so that the tilde leads to a known folder.
  testing::ScopedEnvironment home("HOME", folder.path().string());
  testing::ScopedEnvironment root("LARKSPAN_PRIVATE_ROOT", "~/private");
  EXPECT_EQ(app_private_root(), fs::weakly_canonical(folder.path() / "private"));
}

TEST(AssetPath, PointsIntoTheShippedAssetFolder) {
  // An empty list of parts gives the asset folder itself.
  EXPECT_TRUE(fs::is_directory(asset_path({})));
  EXPECT_EQ(asset_path({"rules", "default_rules.json"}), package_root() / "assets" / "rules" / "default_rules.json");
}

}  // namespace
}  // namespace larkspan
