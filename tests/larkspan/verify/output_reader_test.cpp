#include "larkspan/verify/output_reader.hpp"

#include <gtest/gtest.h>

#include "larkspan/base/errors.hpp"
#include "larkspan/verify/text_output_reader.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

TEST(OutputReaders, EachSuffixHasItsReaderAndOthersNone) {
  testing::TemporaryFolder folder;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> surfaces;  // "name=text"; empty with no reader
  };
  const std::vector<Case> cases = {
      {"a.TXT", "\xEF\xBB\xBF张三\r\nline two\rthree", {"line:1=张三", "line:2=line two", "line:3=three"}},
      {"b.jsonl", "{\"a\":1}\n", {"line:1={\"a\":1}"}},
      {"c.tsv", "x\t\"y\tz\"\n", {"row:1/column:1=x", "row:1/column:2=y\tz"}},
      {"d.csv", "\xEF\xBB\xBFName,MRN\n", {"row:1/column:1=Name", "row:1/column:2=MRN"}},
      {"e.png", "not read", {}},
      {"f", "no suffix", {}},
  };
  for (const Case& c : cases) {
    const fs::path path = folder.path() / c.name;
    testing::write_file(path, c.bytes);
    const OutputReader* reader = output_reader_for(path);
    if (c.surfaces.empty()) {
      EXPECT_EQ(reader, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(reader, nullptr) << c.name;
    std::vector<std::string> named;
    for (const TextSurface& surface : reader->text_surfaces(path)) named.push_back(surface.name + "=" + surface.text);
    EXPECT_EQ(named, c.surfaces) << c.name;
  }
  testing::write_file(folder.path() / "bad.txt", "\xFF\xFE");
  EXPECT_THROW(output_reader_for(folder.path() / "bad.txt")->text_surfaces(folder.path() / "bad.txt"),
               UnsupportedFormatError);
  // A character split across the reader's chunks is still one character; a broken one is refused.
  const std::string long_cell(1 << 20, 'x');
  testing::write_file(folder.path() / "long.csv", "a" + long_cell.substr(2) + "张三,b\n");
  const auto surfaces = output_reader_for(folder.path() / "long.csv")->text_surfaces(folder.path() / "long.csv");
  ASSERT_EQ(surfaces.size(), 2u);
  EXPECT_TRUE(surfaces[0].text.ends_with("x张三"));
  testing::write_file(folder.path() / "bad.csv", "a,\xE5\xBC\n");
  EXPECT_THROW(output_reader_for(folder.path() / "bad.csv")->text_surfaces(folder.path() / "bad.csv"),
               UnsupportedFormatError);
  testing::write_file(folder.path() / "open.csv", "a,\"never closed\n");
  EXPECT_THROW(output_reader_for(folder.path() / "open.csv")->text_surfaces(folder.path() / "open.csv"),
               std::runtime_error);
}

}  // namespace
}  // namespace larkspan
