#include "larkspan/project/private_temp_vfs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "larkspan/project/sqlite_database.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

std::exception_ptr step_and_reason(std::string_view step, std::string_view reason) {
  return std::make_exception_ptr(std::runtime_error(std::string(step) + ": " + std::string(reason)));
}

// Every removed file this process holds open.
std::vector<std::string> open_removed_files() {
  std::vector<std::string> targets;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.ends_with(" (deleted)")) targets.push_back(target);
  }
  return targets;
}

// A temporary table too large for its cache spills to a temporary file: it is in the folder
// given, never in the system's temporary folder, and nothing of it stays after the close.
TEST(PrivateTempVfs, TemporaryFilesLiveInTheFolderGivenAndGoWithTheConnection) {
  const testing::TemporaryFolder folder;
  const fs::path database = folder.path() / "journal.sqlite3";
  const std::vector<std::string> before = open_removed_files();
  {
    const PrivateTempVfs vfs(folder.path());
    SqliteDatabase db = SqliteDatabase::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                             step_and_reason, vfs.name());
    db.execute("PRAGMA temp_store = FILE; PRAGMA temp.cache_size = 8; CREATE TEMP TABLE t (v TEXT)", "setup");
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
               " INSERT INTO t SELECT printf('%0100d', i) FROM n",
               "fill");
    std::vector<std::string> temporary;
    for (const std::string& target : open_removed_files()) {
      if (std::find(before.begin(), before.end(), target) == before.end()) temporary.push_back(target);
    }
    ASSERT_FALSE(temporary.empty());
    for (const std::string& target : temporary) EXPECT_TRUE(target.starts_with(folder.path().string() + "/")) << target;
    // The main database is opened by name as usual.
    SqliteStatement count = db.prepare("SELECT count(*) FROM t", 0, "query");
    SqliteStatementUse use(count, "query");
    ASSERT_TRUE(use.step());
    EXPECT_EQ(use.integer(0), 20000);
  }
  EXPECT_EQ(open_removed_files(), before);
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"journal.sqlite3"});
}

}  // namespace
}  // namespace larkspan
