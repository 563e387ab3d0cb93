#include "larkspan/spreadsheet/shared_strings.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(table.at(1), "张三") << c.name;  // again, after later strings
    EXPECT_THROW(table.at(strings.size()), ParserSafetyError) << c.name;
    EXPECT_TRUE(fs::is_empty(scratch.path())) << c.name;
  }
}

TEST(SharedStringTable, RefusesAScratchFolderItCannotWriteIn) {
  testing::TemporaryFolder scratch;
  SharedStringTable table(scratch.path() / "missing", 0);
  EXPECT_THROW(table.add("张三"), std::system_error);
}

}  // namespace
}  // namespace larkspan
