/*
 * Drives an XlsxStreamWriter and reads the saved workbook back with XlsxReader, so the two are
 * checked against each other. Rows go in through append, addressed by the index add_sheet
 * returned. The second argument of add_sheet decides how long a sheet takes rows: one added with
 * true takes them until the next such sheet is added, while one added with false can still be
 * filled after that. The output file comes from save; a writer destroyed without it leaves neither
 * file behind.
 */
#include "larkspan/spreadsheet/xlsx_stream_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "larkspan/spreadsheet/xlsx_reader.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using Rows = std::vector<std::vector<std::string>>;

void append(XlsxStreamWriter& writer, std::size_t sheet, const std::vector<std::string>& cells,
            RowStyle style = RowStyle::PLAIN) {
  // The views borrow the caller's strings, which outlast the append_row call even when cells is a
  // temporary brace list.
  const std::vector<std::string_view> views(cells.begin(), cells.end());
  writer.append_row(sheet, views, style);
}

// Sheets filled in any order come back in the order they were added, with every text as written
// but the controls a sheet cannot hold; a streamed sheet large enough to reach the archive in
// many pieces reads back whole, and the archive passes the reader's consistency checks.
TEST(XlsxStreamWriter, WritesSheetsFilledInAnyOrderInTabOrder) {
  TemporaryFolder folder;
  const fs::path output = folder.path() / "report.xlsx";
  const fs::path temporary = folder.path() / ".report.tmp.xlsx";
  // The \x07 escape ends before the g, which is no hex digit. XML 1.0 cannot carry that control,
  // and an XML parser turns a raw CR LF into LF, so the last cell shows whether the CR was
  // escaped.
  const Rows texts = {
      {"a & b < c > d", "\"quoted\" 'single'", "  leading", "trailing\t", "患者 张伟，2023-01-05"},
      {"line\nbreak", "", "bell\x07gone", "tab\tinside", "cr\r\nlf"},
  };
  Rows large;
  {
    XlsxStreamWriter writer(output, temporary);
    const std::size_t guide = writer.add_sheet("请先阅读", false);
    const std::size_t first = writer.add_sheet("恢复字段_1", true);
    append(writer, first, {"序号", "值"}, RowStyle::SENSITIVE_HEADER);
    for (int n = 1; n <= 30000; ++n) {
      large.push_back({std::to_string(n), "LK_PERSON_" + std::to_string(n * 7919) + " 张伟"});
      append(writer, first, large.back());
    }
    const std::size_t second = writer.add_sheet("恢复字段_2", true);
    for (const auto& row : texts) append(writer, second, row);
    append(writer, guide, {"文件性质", "说明"}, RowStyle::BOLD);
    writer.save();
  }
  EXPECT_FALSE(fs::exists(temporary));

  const XlsxReader reader(output);
  ASSERT_EQ(reader.sheets().size(), 3u);
  EXPECT_EQ(reader.sheets()[0].name, "请先阅读");
  EXPECT_EQ(reader.sheets()[1].name, "恢复字段_1");
  EXPECT_EQ(reader.sheets()[2].name, "恢复字段_2");
  EXPECT_EQ(testing::rendered_rows(reader, 0), (Rows{{"文件性质", "说明"}}));
  const Rows first = testing::rendered_rows(reader, 1);
  // 30001 rows are expected; the assert also keeps front() and begin() + 1 off an empty vector.
  ASSERT_EQ(first.size(), large.size() + 1);
  EXPECT_EQ(first.front(), (std::vector<std::string>{"序号", "值"}));
  EXPECT_EQ(Rows(first.begin() + 1, first.end()), large);
  EXPECT_EQ(testing::rendered_rows(reader, 2), (Rows{texts[0], {"line\nbreak", "", "bellgone", "tab\tinside", "cr\r\nlf"}}));
}

TEST(XlsxStreamWriter, RefusesWhatASheetCannotHoldAndLeavesNoFile) {
  TemporaryFolder folder;
  const fs::path output = folder.path() / "report.xlsx";
  const fs::path temporary = folder.path() / ".report.tmp.xlsx";
  {
    XlsxStreamWriter writer(output, temporary);
    writer.add_sheet("Sheet", false);
    // The last two titles hold no forbidden character: 32 characters is one over the 31 accepted
    // below, and "SHEET" differs from the existing "Sheet" in case alone.
    for (const std::string& title : std::vector<std::string>{"", "a[b", "a:b", "a/b", "a?b", "'quoted'", std::string(32, 'x'), "SHEET"}) {
      try {
        writer.add_sheet(title, false);
        ADD_FAILURE() << title;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "workbook could not be written: sheet title refused") << title;
      }
    }
    EXPECT_NO_THROW(writer.add_sheet(std::string(31, 'x'), false));

    const std::size_t first = writer.add_sheet("first", true);
    writer.add_sheet("second", true);
    EXPECT_THROW(append(writer, first, {"late"}), std::logic_error);

    const std::size_t last = writer.add_sheet("last", false);
    EXPECT_NO_THROW(append(writer, last, {std::string(32767, 'x')}));
    try {
      append(writer, last, {std::string(32768, 'x')});
      ADD_FAILURE() << "a text longer than a cell can hold was written";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "workbook could not be written: String exceeds Excel's limit of 32,767 characters.");
    }
    // Nothing was saved, so the temporary file lasts until the writer's destructor runs at the end
    // of this block.
    EXPECT_TRUE(fs::exists(temporary));
  }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace larkspan
