/*
 * Runs the residual scanner over generated text, table and workbook files and checks the issues,
 * hashes and counts it leaves. Outputs writes the files and registers them in an ArtifactResult;
 * verify reads that result, adds hashes and counts to it and returns the issues in output order.
 * LiteralDetector stands in for real detection, so a test decides which words count as findings.
 * Besides plain hits, the tests fix what is exempt from reporting, where reporting stops, and that
 * an output which cannot be read blocks instead of passing.
 */
#include "larkspan/verify/residual_scanner.hpp"

#include <gtest/gtest.h>

#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

using testing::LiteralDetector;
namespace fs = std::filesystem;

struct Outputs {
  testing::TemporaryFolder folder;
  ArtifactResult result{"LK-F-ABCDEFGHIJKL", "/src/a.txt", FileKind::TEXT, SafetyStatus::PASS};

  // Writes the file and registers it under both its full and its relative path. The lists must
  // stay the same length and order, since a file's position gives the output_index in locators,
  // counted from 1. The returned path lets a test delete or overwrite the file after it is
  // registered.
  fs::path add(const std::string& relative, const std::string& bytes) {
    const fs::path path = folder.path() / relative;
    testing::write_file(path, bytes);
    result.staged_paths.push_back(path);
    result.safe_relative_paths.push_back(relative);
    return path;
  }
};

std::vector<IssueCode> codes(const std::vector<Issue>& issues) {
  std::vector<IssueCode> out;
  for (const Issue& issue : issues) out.push_back(issue.code);
  return out;
}

TEST(ResidualScan, CleanOutputsAreHashedAndPass) {
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  ResidualIntegrityScanner scanner(detector);
  Outputs outputs;
  outputs.add("data/text/text_A.txt", "[TraceID:LK-T-AAAA] 患者LK_PERSON_ABCDEFGHIJ\n");
  std::vector<std::pair<std::string, double>> progress;
  const std::vector<Issue> issues =
      scanner.verify(outputs.result, [&](std::string_view m, double f) { progress.emplace_back(m, f); });
  EXPECT_TRUE(issues.empty());
  // The hash is stored under the relative path, not the staged one, as 64 characters.
  EXPECT_EQ(outputs.result.safe_hashes.at("data/text/text_A.txt").size(), 64u);
  // This has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().first, "Opening generated artifact");
  EXPECT_EQ(progress.back().first, "Generated artifact verified");
  EXPECT_DOUBLE_EQ(progress.back().second, 1.0);
}

// The scan reads a text line as the in-unit check did: the label, words included, is masked;
// whatever follows it is not.
TEST(ResidualScan, MasksTheWholeTraceLabelOfALine) {
  // "TraceID" is made a finding on purpose: masking the id alone would leave that word of the
  // label to be reported.
  LiteralDetector detector({{"TraceID", EntityType::PERSON}, {"张三", EntityType::PERSON}});
  ResidualIntegrityScanner scanner(detector);
  Outputs outputs;
  outputs.add("data/text/text_A.txt", trace_label("LK-T-ABCDEFGHIJKL") + "复诊\n");
  EXPECT_TRUE(scanner.verify(outputs.result).empty());
  Outputs leaking;
  // Two issues are expected. The first line has the name after a well-formed label. The second has
  // an id of eleven characters instead of twelve, so it is not masked as a label and its word
  // "TraceID" is found.
  leaking.add("data/text/text_A.txt", trace_label("LK-T-ABCDEFGHIJKL") + "张三\n" + trace_label("LK-T-ABCDEFGHIJK") + "x\n");
  EXPECT_EQ(codes(scanner.verify(leaking.result)),
            std::vector<IssueCode>(2, IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED));
}

TEST(ResidualScan, NamesTheSurfaceOfAResidual) {
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  ResidualIntegrityScanner scanner(detector);
  Outputs outputs;
  outputs.add("a.txt", "clean\n");
  // The quoted cell in row 2 holds a comma and doubled quotes and must be read as one cell. The
  // header counts as row 1, so the name lies in row 3, column 2, and b.csv is output 2.
  outputs.add("b.csv", "\xEF\xBB\xBFName,Note\r\nx,\"a \"\"quoted\"\", cell\"\r\ny,患者张三\r\n");
  const std::vector<Issue> issues = scanner.verify(outputs.result);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED);
  EXPECT_EQ(issues[0].locator, Json({{"surface", "row:3/column:2"}, {"output_index", 2}}));
  EXPECT_EQ(issues[0].status, SafetyStatus::BLOCKED);
  EXPECT_EQ(issues[0].severity, Severity::CRITICAL);
  EXPECT_EQ(outputs.result.after_counts.at("PERSON"), 1);
}

TEST(ResidualScan, ApprovedDatesAndGeneratedTokensAreNotResiduals) {
  // Both literals occur in the file and the detector is set to find both. The date is let through
  // because the result lists it as approved, the other because it is part of a complete generated
  // token.
  LiteralDetector detector({{"2024-03-08", EntityType::DATE}, {"LK_PERSON", EntityType::PERSON}});
  ResidualIntegrityScanner scanner(detector);
  Outputs outputs;
  outputs.result.approved_shifted_dates = {"2024-03-08"};
  outputs.add("a.txt", "seen 2024-03-08 by LK_PERSON_ABCDEFGHIJ\n");
  EXPECT_TRUE(scanner.verify(outputs.result).empty());
}

TEST(ResidualScan, BatchFindingsNeedConfirmation) {
  LiteralDetector detector({});
  // The word is in the file, yet no issue may follow: a hit from the batch pass has to be
  // confirmed, and this detector reports the word in the batch pass alone.
  detector.batch_only_literal = "suspicious";
  ResidualIntegrityScanner scanner(detector);
  Outputs outputs;
  outputs.add("a.txt", "suspicious but not confirmed\n");
  EXPECT_TRUE(scanner.verify(outputs.result).empty());
}

TEST(ResidualScan, CapsIssuesPerOutputAndGoesOn) {
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  ResidualIntegrityScanner scanner(detector);
  Outputs outputs;
  std::string many;
  // Of 1500 hits the first 1000 are reported, at indices 0 to 999. The limit issue follows at
  // index 1000, and the single hit of b.txt at 1001, so 1002 in all; reaching the limit in one
  // output does not end the scan of the next.
  for (int i = 0; i < 1500; ++i) many += "张三\n";
  outputs.add("a.txt", many);
  outputs.add("b.txt", "张三\n");
  const std::vector<Issue> issues = scanner.verify(outputs.result);
  ASSERT_EQ(issues.size(), 1002u);
  EXPECT_EQ(issues[1000].code, IssueCode::INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED);
  // The limit issue concerns the output as a whole, so its locator names no surface.
  EXPECT_EQ(issues[1000].locator, Json({{"output_index", 1}}));
  EXPECT_EQ(issues[1001].locator["output_index"], 2);
}

TEST(ResidualScan, UnreadableMissingAndUnknownOutputsFailClosed) {
  LiteralDetector detector({});
  ResidualIntegrityScanner scanner(detector);
  Outputs outputs;
  const fs::path gone = outputs.add("gone.txt", "x");
  fs::remove(gone);
  outputs.add("bad.txt", "\xFF\xFE\xFD");
  outputs.add("image.png", "\x89PNG");  // no vision engine given: its pixels cannot be inspected
  // The link leads to an existing file and is still reported as missing or unsafe, whereas bad.txt
  // itself gives a reopen failure; the link is thus refused before its content is read. It is
  // registered by hand because add() would write a regular file.
  fs::create_symlink(outputs.folder.path() / "bad.txt", outputs.folder.path() / "link.txt");
  outputs.result.staged_paths.push_back(outputs.folder.path() / "link.txt");
  outputs.result.safe_relative_paths.push_back("link.txt");
  const std::vector<Issue> issues = scanner.verify(outputs.result);
  // One issue per output, in the order they were registered: a failure in one does not keep the
  // others from being checked.
  EXPECT_EQ(codes(issues),
            (std::vector<IssueCode>{IssueCode::OUTPUT_MISSING_OR_UNSAFE, IssueCode::OUTPUT_REOPEN_FAILED,
                                    IssueCode::OUTPUT_REOPEN_FAILED, IssueCode::OUTPUT_MISSING_OR_UNSAFE}));
  EXPECT_EQ(issues[1].technical_detail, "UnsupportedFormatError");
  EXPECT_FALSE(outputs.result.safe_hashes.contains("gone.txt"));
}

TEST(ResidualScan, VisualOnlySelectionReadsNoText) {
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  // A face cannot be found in plain text, so the name goes unreported, but the file must still be
  // hashed.
  ResidualIntegrityScanner scanner(detector, EntityTypeSet{EntityType::FACE});
  Outputs outputs;
  outputs.add("a.txt", "张三\n");
  EXPECT_TRUE(scanner.verify(outputs.result).empty());
  EXPECT_TRUE(outputs.result.safe_hashes.contains("a.txt"));
}

}  // namespace
}  // namespace larkspan

namespace larkspan {
namespace {

// A generated workbook is read cell by cell, sheet by sheet; its package is checked for parts and
// links that must never ship, each found one blocking it.
TEST(ResidualScan, ReadsWorkbookCellsAndChecksTheirPackage) {
  LiteralDetector detector({{"张三", EntityType::PERSON}});
  ResidualIntegrityScanner scanner(detector);
  testing::WorkbookParts parts;
  parts.shared_strings = "<si><t>患者张三</t></si>";
  // C2 on the second sheet points to shared string 0, the text with the name, so the hit is
  // located at sheet:2/row:2/column:3, column C being the third. The empty row 1 still counts.
  parts.sheets = {"<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>clean</t></is></c></row>",
                  "<row r=\"1\"/><row r=\"2\"><c r=\"C2\" t=\"s\"><v>0</v></c></row>"};
  // The copy is taken after the sheets are set, so C2 now resolves to "clean" and the second
  // workbook can be blocked by its package alone.
  testing::WorkbookParts active = parts;
  active.shared_strings = "<si><t>clean</t></si>";
  // The macro part and the embedded object give one issue each. The link gives the third, and its
  // upper-case "EXTERNAL" shows that the target mode is matched without regard to case.
  active.extra = {
      {"xl/vbaProject.bin", "macro"},
      {"xl/embeddings/oleObject1.bin", "object"},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"hyperlink\" Target=\"https://example.invalid/\" TargetMode=\"EXTERNAL\"/>"
       "</Relationships>"},
  };
  Outputs outputs;
  // add() first registers an empty file; write_zip then puts the package at the path it returns.
  testing::write_zip(outputs.add("a.xlsx", ""), testing::workbook_members(parts));
  testing::write_zip(outputs.add("b.xlsx", ""), testing::workbook_members(active));
  const std::vector<Issue> issues = scanner.verify(outputs.result);
  ASSERT_EQ(codes(issues), (std::vector<IssueCode>{IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED,
                                                   IssueCode::ACTIVE_CONTAINER_PART_REMAINS,
                                                   IssueCode::ACTIVE_CONTAINER_PART_REMAINS,
                                                   IssueCode::EXTERNAL_RELATIONSHIP_REMAINS}));
  EXPECT_EQ(issues[0].locator, Json({{"surface", "sheet:2/row:2/column:3"}, {"output_index", 1}}));

  // A workbook the hardened reader refuses cannot be verified.
  Outputs broken;
  // The bytes are no ZIP archive; the scanner must turn the reader's error into an issue and not
  // let it escape.
  broken.add("c.xlsx", "not a package");
  EXPECT_EQ(codes(scanner.verify(broken.result)), std::vector<IssueCode>{IssueCode::OUTPUT_REOPEN_FAILED});
}

}  // namespace
}  // namespace larkspan
