/*
 * Runs byte strings through TextAdapter and checks the output text, the line traces and the
 * reported encodings. run_text places the bytes in a TestProject, processes them and reads the
 * staged file back. without_prefixes then removes the trace markers, whose ids the tests do not
 * predict, so the remaining text can be compared exactly, line endings included.
 */
#include "larkspan/adapters/text/text_adapter.hpp"

#include <gtest/gtest.h>

#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

using testing::LiteralDetector;
using testing::TestProject;

struct TextRun {
  ArtifactResult result;
  // Empty both for an empty output file and for no file at all; result.staged_paths tells the two
  // apart.
  std::string output;
};

TextRun run_text(TestProject& project, LiteralDetector& detector, const std::string& name, const std::string& bytes) {
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source(name, bytes);
  TextAdapter adapter;
  TextRun run{adapter.process(context, item), ""};
  if (!run.result.staged_paths.empty()) run.output = testing::read_file(run.result.staged_paths.front());
  return run;
}

// "[TraceID:LK-T-…] " prefixes removed, so tests can compare bodies and endings.
std::string without_prefixes(const std::string& output) {
  std::string out;
  std::size_t at = 0;
  while (at < output.size()) {
    // The marker is 9 bytes long. In "[TraceID:LK-T-A] hi" the closing "] " is found at 15 and
    // copying resumes at 17 with "hi". A marker must be followed by that closing pair.
    if (output.compare(at, 9, "[TraceID:") == 0) {
      at = output.find("] ", at) + 2;
      continue;
    }
    out.push_back(output[at++]);
  }
  return out;
}

TEST(TextAdapter, KeepsLineEndingsAndTracesEveryNonEmptyLine) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  // Six lines go in. The second is empty and gets no trace, which leaves five units. The form feed
  // ends a line and is kept, and the last line must not gain an ending.
  const TextRun run = run_text(project, detector, "note.txt", "患者张三\r\n\r\n   \r\nform\ffeed\nlast");
  EXPECT_EQ(run.result.status, SafetyStatus::PASS);
  EXPECT_EQ(run.result.metadata["unit_count"], 5);  // "   " has a body; "form\f" and "feed" are lines of their own
  EXPECT_EQ(run.result.metadata["source_encoding"], "utf-8");
  EXPECT_EQ(run.result.metadata["output_encoding"], "utf-8");
  const std::string pseudonym = project.trace_factory.pseudonym(EntityType::PERSON, "张三");
  EXPECT_EQ(without_prefixes(run.output), "患者" + pseudonym + "\r\n\r\n   \r\nform\ffeed\nlast");
  EXPECT_EQ(run.output.rfind("[TraceID:LK-T-", 0), 0u);
  EXPECT_EQ(run.result.safe_relative_paths, std::vector<std::string>{"data/text/text_ABCDEFGHIJKL.txt"});
  EXPECT_EQ(run.result.trace_ids.size(), 5u);
}

// A file is read a megabyte at a time and detected a block of lines at a time: a line boundary
// split between two reads ("\r" then "\n"), a line longer than a read, and more lines than a block
// must come out exactly as a small file's would, with every line's number.
TEST(TextAdapter, LinesAcrossReadsAndBlocksComeOutWhole) {
  TestProject project;
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  const std::size_t read_size = std::size_t{1} << 20;
  std::string text;
  std::string expected;
  const std::string pseudonym = project.trace_factory.pseudonym(EntityType::PERSON, "张三");
  std::int64_t lines = 0;
  // Builds the input and the expected output side by side. Moving at past the inserted pseudonym
  // keeps the search from looking into it.
  auto add = [&](const std::string& body, const std::string& ending) {
    text += body + ending;
    std::string replaced = body;
    for (std::size_t at = replaced.find("张三"); at != std::string::npos; at = replaced.find("张三", at)) {
      replaced.replace(at, std::string("张三").size(), pseudonym);
      at += pseudonym.size();
    }
    expected += replaced + ending;
    ++lines;
  };
  while (text.size() + 40 < read_size - 1) add("患者张三 line " + std::to_string(lines), "\n");
  // The loop's margin of 40 bytes is more than one of its lines takes, so this length cannot drop
  // below zero. The body then ends at read_size - 1 bytes, leaving the last byte of the first read
  // for "\r" while "\n" opens the second.
  add(std::string(read_size - 1 - text.size(), 'x'), "\r\n");  // its "\r" ends the first read
  // Starts one byte into the second read and ends in the third, so the name at its end arrives in
  // a later read than the line's start.
  add(std::string(read_size + 100, 'y') + "张三", "\n");        // longer than a read
  add("last 张三", "");
  const TextRun run = run_text(project, detector, "long.txt", text);
  ASSERT_EQ(run.result.status, SafetyStatus::PASS);
  EXPECT_EQ(run.result.metadata["unit_count"], lines);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(without_prefixes(run.output) == expected);
  ASSERT_EQ(run.result.trace_ids.size(), static_cast<std::size_t>(lines));
  // Confirms that the input spans more than one block, which would stop being so if
  // TEXT_BLOCK_LINES grew past it.
  EXPECT_GT(lines, static_cast<std::int64_t>(TEXT_BLOCK_LINES));
}

TEST(TextAdapter, DecodesMarkedAndLegacyEncodingsIntoPlainUtf8) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string encoding;
    std::string body;
  };
  // The UTF-16 bytes need the explicit length 6 because they contain zeros. The last case has no
  // byte order mark and is not valid UTF-8, as 0xBB cannot start a character, so it has to be
  // recognised as gb18030.
  const std::vector<Case> cases = {
      {"bom.txt", "\xEF\xBB\xBFhello", "utf-8-sig", "hello"},
      {"wide.txt", std::string("\xFF\xFEh\0i\0", 6), "utf-16", "hi"},
      {"legacy.md", "\xBB\xBC\xD5\xDF", "gb18030", "患者"},
  };
  for (const Case& c : cases) {
    TestProject project;
    LiteralDetector detector({});
    const TextRun run = run_text(project, detector, c.name, c.bytes);
    EXPECT_EQ(run.result.metadata["source_encoding"], c.encoding) << c.name;
    EXPECT_EQ(without_prefixes(run.output), c.body) << c.name;
    EXPECT_EQ(run.output.find("\xEF\xBB\xBF"), std::string::npos);
  }
  TestProject project;
  LiteralDetector detector({});
  EXPECT_EQ(run_text(project, detector, "legacy.md", "x").result.safe_relative_paths.front(),
            "data/text/text_ABCDEFGHIJKL.md");
}

TEST(TextAdapter, EmptyFileGivesAnEmptyOutput) {
  TestProject project;
  LiteralDetector detector({});
  const TextRun run = run_text(project, detector, "empty.txt", "");
  EXPECT_EQ(run.result.status, SafetyStatus::PASS);
  EXPECT_EQ(run.result.metadata["unit_count"], 0);
  // The file must be there although it is empty; an empty run.output alone would not show that.
  ASSERT_EQ(run.result.staged_paths.size(), 1u);
  EXPECT_EQ(run.output, "");
}

TEST(TextAdapter, RefusedContentBlocksWithoutOutput) {
  // The first input keeps its inner zero byte through the explicit length 5; the second is not
  // valid UTF-8.
  for (const std::string& bytes : {std::string("ab\0cd", 5), std::string("\xFF\xFF\xFF")}) {
    TestProject project;
    LiteralDetector detector({});
    const TextRun run = run_text(project, detector, "odd.txt", bytes);
    EXPECT_EQ(run.result.status, SafetyStatus::BLOCKED);
    ASSERT_EQ(run.result.issues.size(), 1u);
    EXPECT_EQ(run.result.issues[0].code, IssueCode::TEXT_DECODE_FAILED);
    EXPECT_EQ(run.result.issues[0].technical_detail, "TextDecodeError");
    EXPECT_TRUE(run.result.staged_paths.empty());
    // Stricter than an empty folder: refused text must not even lead to the output folder being
    // made.
    EXPECT_FALSE(std::filesystem::exists(project.folder.path() / "stage" / "data" / "text"));
  }
}

}  // namespace
}  // namespace larkspan
