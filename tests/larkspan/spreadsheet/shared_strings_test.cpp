#include "larkspan/spreadsheet/shared_strings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// Empty, multi-byte and long strings, enough of them that a spilled table writes several times
// and still holds some pending when it is read.
std::vector<std::string> sample_strings() {
  std::vector<std::string> strings = {"", "张三", std::string(3u << 20, 'x'), "", "MR0001"};
  for (int i = 0; i < 60000; ++i) strings.push_back("病历 " + std::to_string(i) + (i % 7 == 0 ? "" : " row"));
  strings.push_back(std::string(1, '\0') + "after a zero");
  return strings;
}

// Every string reads back as added, from memory or from disk, and the disk files leave no
// name in the scratch folder.
TEST(SharedStringTable, ReadsBackEveryStringFromMemoryOrDisk) {
  const std::vector<std::string> strings = sample_strings();
  const struct {
    const char* name;
    bool scratch;
    std::size_t budget;
    bool spilled;
  } cases[] = {
      {"no scratch folder", false, 16, false},
      {"within the budget", true, 64u << 20, false},
      {"past the budget", true, 4096, true},
      {"past it at the first string", true, 0, true},
  };
  for (const auto& c : cases) {
    testing::TemporaryFolder scratch;
    SharedStringTable table(c.scratch ? std::optional<fs::path>(scratch.path()) : std::nullopt, c.budget);
    for (const std::string& text : strings) table.add(text);
    EXPECT_EQ(table.spilled(), c.spilled) << c.name;
    ASSERT_EQ(table.size(), strings.size()) << c.name;
    for (std::size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(table.at(i), strings[i]) << c.name << " " << i;
    // Backwards, and leaping between the two ends, past what the block cache holds.
    for (std::size_t i = strings.size(); i-- > 0;) ASSERT_EQ(table.at(i), strings[i]) << c.name << " " << i;
    for (std::size_t i = 0; i < strings.size(); i += 97) {
      ASSERT_EQ(table.at(strings.size() - 1 - i), strings[strings.size() - 1 - i]) << c.name;
      ASSERT_EQ(table.at(i), strings[i]) << c.name;
    }
    EXPECT_EQ(table.at(1), "张三") << c.name;  // again, after later strings
    EXPECT_THROW(table.at(strings.size()), ParserSafetyError) << c.name;
    EXPECT_TRUE(fs::is_empty(scratch.path())) << c.name;
  }
}

// The files under the scratch folder (reached through the process's open descriptors, as they
// have no name) hold none of the texts as written.
TEST(SharedStringTable, TextsOnDiskAreEncrypted) {
  testing::TemporaryFolder scratch;
  SharedStringTable table(scratch.path(), 0);
  for (int i = 0; i < 60000; ++i) table.add("张三 MR" + std::to_string(100000 + i));
  std::string on_disk;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(scratch.path().string())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    on_disk += bytes.str();
  }
  EXPECT_GT(on_disk.size(), 1u << 20);  // past one write of what was pending
  EXPECT_EQ(on_disk.find("张三"), std::string::npos);
  EXPECT_EQ(on_disk.find("MR100"), std::string::npos);
  EXPECT_EQ(table.at(0), "张三 MR100000");
  EXPECT_EQ(table.at(59999), "张三 MR159999");
}

TEST(SharedStringTable, RefusesAScratchFolderItCannotWriteIn) {
  testing::TemporaryFolder scratch;
  SharedStringTable table(scratch.path() / "missing", 0);
  EXPECT_THROW(table.add("张三"), std::system_error);
}

}  // namespace
}  // namespace larkspan
