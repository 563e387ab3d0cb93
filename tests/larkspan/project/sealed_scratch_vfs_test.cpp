#include "larkspan/project/sealed_scratch_vfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

SqliteDatabase scratch_database(const fs::path& folder, int page_size) {
  SqliteDatabase db = SqliteDatabase::open((folder / "scratch.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                           step_and_reason, sealed_scratch_vfs_name());
  db.execute("PRAGMA journal_mode = MEMORY; PRAGMA temp_store = MEMORY; PRAGMA locking_mode = EXCLUSIVE", "open");
  db.execute(("PRAGMA page_size = " + std::to_string(page_size)).c_str(), "open");
  return db;
}

// The unnamed scratch file behind `folder`'s database, found through this process's descriptors.
fs::path scratch_file(const fs::path& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) return entry.path();
  }
  return {};
}

std::string read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  char buffer[65536];
  for (ssize_t count; fd >= 0 && (count = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(count));
  if (fd >= 0) ::close(fd);
  return bytes;
}

void fill(SqliteDatabase& db, int rows) {
  db.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)", "schema");
  db.execute("BEGIN", "begin");
  SqliteStatement insert = db.prepare("INSERT INTO t VALUES (?, ?)", 0, "prepare");
  for (int i = 0; i < rows; ++i) {
    const std::string key = "patient-" + std::to_string(i * 7919 % rows);
    const std::string value = "张三 record " + std::string(static_cast<std::size_t>(i % 700), 'x') + std::to_string(i);
    SqliteStatementUse(insert, "write").bind(key).bind(value).run();
  }
  db.execute("COMMIT", "commit");
}

// Pages smaller than, equal to and larger than the sealed blocks read back as written, and the
// plain image handed out is byte for byte what SQLite itself serialises.
TEST(SealedScratchVfs, PagesOfEverySizeReadBackAndTheImageIsSQLitesOwn) {
  for (const int page_size : {1024, 4096, 16384}) {
    const testing::TemporaryFolder folder;
    SqliteDatabase db = scratch_database(folder.path(), page_size);
    fill(db, 3000);
    SqliteStatement count = db.prepare("SELECT count(*), sum(length(v)) FROM t WHERE v LIKE '张三%'", 0, "query");
    SqliteStatementUse use(count, "query");
    ASSERT_TRUE(use.step());
    EXPECT_EQ(use.integer(0), 3000) << page_size;

    std::string image;
    read_sealed_database(db.handle(), [&](std::span<const unsigned char> piece) {
      image.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    sqlite3_int64 size = 0;
    unsigned char* serialized = sqlite3_serialize(db.handle(), "main", &size, 0);
    ASSERT_NE(serialized, nullptr);
    EXPECT_EQ(image, std::string(reinterpret_cast<const char*>(serialized), static_cast<std::size_t>(size))) << page_size;
    sqlite3_free(serialized);
    // Only the folder's own files: the scratch file has no name.
    EXPECT_TRUE(fs::is_empty(folder.path())) << page_size;
  }
}

// What reaches the disk is sealed: no plain text of a row is in the file, an altered block fails
// as an I/O error instead of reading as other data, and a journal file is refused outright.
TEST(SealedScratchVfs, NothingPlainOnDiskAndAnAlteredBlockFails) {
  const testing::TemporaryFolder folder;
  SqliteDatabase db = scratch_database(folder.path(), 4096);
  fill(db, 2000);
  const fs::path file = scratch_file(folder.path());
  ASSERT_FALSE(file.empty());
  const std::string sealed = read_all(file);
  ASSERT_GT(sealed.size(), 100000u);
  EXPECT_EQ(sealed.find("patient-"), std::string::npos);
  EXPECT_EQ(sealed.find("张三"), std::string::npos);
  EXPECT_EQ(sealed.find("SQLite format 3"), std::string::npos);

  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const char flipped = static_cast<char>(sealed[sealed.size() / 2] ^ 1);
  ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(sealed.size() / 2)), 1);
  ::close(fd);
  sqlite3_db_release_memory(db.handle());
  try {
    db.execute("SELECT sum(length(v)) FROM t", "query");
    ADD_FAILURE() << "an altered block was read";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "query: disk I/O error");
  }

  const testing::TemporaryFolder other;
  SqliteDatabase journaled = SqliteDatabase::open((other.path() / "scratch.db").string(),
                                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, step_and_reason,
                                                  sealed_scratch_vfs_name());
  // Without journal_mode MEMORY every write needs a rollback journal file.
  EXPECT_THROW(journaled.execute("CREATE TABLE t (x)", "schema"), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(other.path()));
}

}  // namespace
}  // namespace larkspan
