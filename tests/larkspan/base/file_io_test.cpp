/*
 * Checks timestamp text, name cleaning, SHA-256 digests, atomic replacement of files and
 * owner-only permissions. The atomic-write tests depend on the fixed name of the temporary file,
 * which is a dot, the target's name and ".larkspan-tmp" in the target's own folder: one test
 * checks that it is gone afterwards, the other blocks it to force a failure.
 */
#include "larkspan/base/file_io.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(UtcTimestamp, TruncatesFractionsAndUsesNumericOffset) {
  using namespace std::chrono;
  const sys_days day = year{2026} / August / 1;
  // The 999 milliseconds tell cutting from rounding: the expected second stays 03 and does not
  // become 04.
  const auto when = day + hours{9} + minutes{5} + seconds{3} + milliseconds{999};
  EXPECT_EQ(utc_iso(when), "2026-08-01T09:05:03+00:00");
  EXPECT_EQ(compact_timestamp("2026-08-01T09:05:03+00:00"), "20260801T090503Z");
  // 19 characters of date and time plus 6 for "+00:00" make 25.
  EXPECT_EQ(utc_now_iso().size(), 25u);
}

TEST(SanitizeComponent, KnownAnswers) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A run of unwanted characters becomes one underscore, so "b>:c" turns into "b_c". Dots and
  // underscores are stripped at the ends but kept inside, and full-width letters and digits become
  // ASCII. When nothing is left, as with "...", the name is "item"; without a given limit it is
  // cut at 80 characters.
  const std::vector<Case> cases = {
      {"  a<b>:c  ", "a_b_c"},
      {"...", "item"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"first\nsecond", "first_second"},
      {"two  words\u3000here", "two_words_here"},
      {"ＡＢＣ１２３", "ABC123"},
      {"_.report.v1._", "report.v1"},
      {"患者 张三/病历", "患者_张三_病历"},
      {"a\x01\x02|?*b", "a_b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_component(c.input), c.expected) << c.input;
  // The limit applies to the fallback as well, so "fallback-name" is cut to its first four
  // letters.
  EXPECT_EQ(sanitize_component("", "fallback-name", 4), "fall");
}

TEST(Sha256, KnownDigests) {
  TemporaryFolder folder;
  testing::write_file(folder.path() / "empty", "");
  testing::write_file(folder.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(folder.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The extra argument of 1 must not change the result: it equals the digest of the same three
  // letters in memory below.
  EXPECT_EQ(sha256_file(folder.path() / "abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(sha256_file(folder.path() / "missing"), std::system_error);
}

TEST(AtomicWrite, CreatesFoldersReplacesTargetAndLeavesNoTemporary) {
  // Staged writes skip only the flushes: the target is still whole, replaced in one step.
  for (const WriteDurability durability : {WriteDurability::FLUSHED, WriteDurability::STAGED}) {
    TemporaryFolder folder;
    const fs::path target = folder.path() / "new" / "nested" / "run_state.json";
    // The first write has to create two missing folders; the second finds a target already there
    // and must replace it.
    atomic_write_text(target, "first", 0600, durability);
    atomic_write_text(target, "第二", 0600, durability);
    EXPECT_EQ(testing::read_file(target), "第二");
    EXPECT_FALSE(fs::exists(target.parent_path() / ".run_state.json.larkspan-tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
      // The writer is destroyed after one write and nothing else, so "half" must not reach the
      // target and the temporary file must be removed.
      AtomicFileWriter abandoned(target, 0600, std::nullopt, durability);
      abandoned.write("half");
    }
    EXPECT_EQ(testing::read_file(target), "第二");
    EXPECT_FALSE(fs::exists(target.parent_path() / ".run_state.json.larkspan-tmp"));
  }
}

TEST(AtomicWrite, FailureKeepsThePreviousTarget) {
  TemporaryFolder folder;
  const fs::path target = folder.path() / "kept.txt";
  atomic_write_text(target, "original");
  // A folder standing where the temporary file must go makes the write fail before the rename.
  fs::create_directory(folder.path() / ".kept.txt.larkspan-tmp");
  EXPECT_THROW(atomic_write_text(target, "replacement"), std::system_error);
  EXPECT_EQ(testing::read_file(target), "original");
}

TEST(PrivateFiles, FolderAndFileModesAreOwnerOnly) {
  TemporaryFolder folder;
  const fs::path dir = folder.path() / "a" / "b";
  // The second call finds the folder in place and has to accept it.
  ensure_private_directory(dir);
  ensure_private_directory(dir);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  testing::write_file(dir / "f", "x");
  restrict_private_file(dir / "f");
  EXPECT_EQ(fs::status(dir / "f").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NO_THROW(fsync_file(dir / "f"));
  EXPECT_NO_THROW(fsync_directory(dir));
  EXPECT_THROW(restrict_private_file(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace larkspan
