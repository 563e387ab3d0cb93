/*
 * Exercises the documents written into a staged package and the checksum check that reads them
 * back. Small builders supply a project summary, one exported result and one blocked result. The
 * package tests put the data file on disk first, pass summary and results to
 * write_package_documents, then compare the files with exact text, fixed line positions or parsed
 * JSON. Two of them finish with verify_package_checksums, and the last test feeds that function a
 * hand-written checksum list. Each test works in its own TemporaryFolder, so no state passes
 * between them.
 */
#include "larkspan/deliver/package_documents.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryFolder;
using testing::write_file;

// Builds the full selection from the enumeration itself, so a newly added entity type joins the
// full-scope cases without an edit here.
std::vector<std::string> all_type_values() {
  std::vector<std::string> values;
  for (EntityType type : ENTITY_TYPE_ENUMERATION) values.emplace_back(to_string(type));
  return values;
}

// Leaves discovery_complete and the discovered types unset, which is why the tests see a null in
// the manifest and "none" in the readme. The counts are plain inputs: two sources against one
// exported result gives "Released source files: 1/2".
ProjectSummary summary_for(SafetyStatus status) {
  ProjectSummary summary{};
  summary.project_id = "LK-PROJ-ABCDEFGHIJKL";
  summary.project_name = "Project of 张三";
  summary.status = status;
  summary.source_count = 2;
  summary.output_count = 1;
  summary.issue_count = 0;
  summary.trace_count = 3;
  summary.entity_counts = {{"PERSON", 2}, {"DATE", 1}};
  summary.started_at = "2026-12-14T07:30:00+00:00";
  summary.completed_at = "2026-12-14T07:40:46+00:00";
  summary.model_pack_version = std::string(MODEL_PACK_VERSION);
  summary.selected_entity_types = all_type_values();
  return summary;
}

// Takes the stage folder because staged_paths needs the real location, while safe_relative_paths
// and the keys of safe_hashes stay relative to the package root. The tests expect the relative
// form in the checksum list and the manifest.
ArtifactResult released_result(const fs::path& stage) {
  ArtifactResult result{};
  result.source_file_id = "LK-F-AAAAAAAAAAAA";
  result.source_path = "/clinic/张三/visit.txt";
  result.kind = FileKind::TEXT;
  result.status = SafetyStatus::PASS;
  result.staged_paths = {stage / "data" / "AAAAAAAAAAAA_visit.txt"};
  result.safe_relative_paths = {"data/AAAAAAAAAAAA_visit.txt"};
  result.trace_ids = {"LK-T-AAAAAAAAAAAA", "LK-T-BBBBBBBBBBBB"};
  result.entity_counts = {{"PERSON", 2}};
  result.after_counts = {};
  // Hashes the same literal that stage_data writes. Change both together, or the manifest's hash
  // stops describing the file on disk.
  result.safe_hashes = {{"data/AAAAAAAAAAAA_visit.txt", sha256_bytes("LK_PERSON_ABCDEFGHIJ visited\n")}};
  // Disposition and shifted dates appear both here and in the typed fields below; keep the two in
  // step when editing. 0.125 is exact in binary, so the manifest test can compare it without a
  // tolerance.
  result.metadata = Json{{"release_disposition", "EXPORTED"},
                         {"processing_seconds", 0.125},
                         {"detection_routing", {{"model_calls", 1}}},
                         {"approved_shifted_dates", {"2024-01-12"}}};
  result.release_disposition = ReleaseDisposition::EXPORTED;
  result.approved_shifted_dates = {"2024-01-12"};
  return result;
}

// Sets no metadata and no disposition, so NOT_EXPORTED, the null processing time and the empty
// routing object expected by the tests come from defaults.
ArtifactResult blocked_result() {
  ArtifactResult result{};
  result.source_file_id = "LK-F-CCCCCCCCCCCC";
  result.source_path = "/clinic/张三/scan.pdf";
  result.kind = FileKind::PDF;
  result.status = SafetyStatus::BLOCKED;
  result.trace_ids = {"LK-P-CCCCCCCCCCCC"};
  // The message holds a comma and double quotes on purpose: the exclusions CSV then has to quote
  // the field and double the inner quotes.
  Issue issue{IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT, "PDF could not be opened, \"safely\"", Severity::HIGH,
              SafetyStatus::BLOCKED};
  issue.source_file_id = "LK-F-CCCCCCCCCCCC";
  issue.technical_detail = "ParserSafetyError";
  result.issues = {issue};
  return result;
}

// Must run before write_package_documents, since the tests expect this file among the checksummed
// paths.
void stage_data(const fs::path& stage) {
  write_file(stage / "data" / "AAAAAAAAAAAA_visit.txt", "LK_PERSON_ABCDEFGHIJ visited\n");
}

// A final newline adds no empty last element, but blank lines in the middle are kept, so indexes
// match file lines: "a\n\nb\n" gives "a", "", "b". With no newline left, end is npos and substr
// stops at the end of the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> listed_paths(const fs::path& stage) {
  std::vector<std::string> paths;
  // The path starts at offset 66: 64 hex digits of SHA-256 followed by two spaces. substr throws
  // on a line shorter than that.
  for (const std::string& line : lines_of(read_file(stage / "SHA256SUMS.txt"))) paths.push_back(line.substr(66));
  return paths;
}

TEST(PackageDocuments, PassingRunWritesFiveDocumentsAndSealsThem) {
  TemporaryFolder tmp;
  const fs::path stage = tmp.path() / "safe_package";
  stage_data(stage);
  write_package_documents(stage, summary_for(SafetyStatus::PASS), {released_result(stage)});

  EXPECT_FALSE(fs::exists(stage / "LARKSPAN_EXCLUSIONS.csv"));
  // Five documents plus the data file. The checksum file does not list itself, and the order is by
  // byte value, which puts upper-case names ahead of "data/".
  EXPECT_EQ(listed_paths(stage), (std::vector<std::string>{"AGENT_INSTRUCTIONS.md", "LARKSPAN_MANIFEST.json",
                                                           "QUALITY_REPORT.html", "README_FIRST.txt", "TRACE_IDS.csv",
                                                           "data/AAAAAAAAAAAA_visit.txt"}));
  const std::string sums = read_file(stage / "SHA256SUMS.txt");
  EXPECT_EQ(sums.back(), '\n');
  EXPECT_EQ(lines_of(sums).back(),
            sha256_file(stage / "data/AAAAAAAAAAAA_visit.txt") + "  data/AAAAAAAAAAAA_visit.txt");
  for (const char* name : {"LARKSPAN_MANIFEST.json", "README_FIRST.txt", "QUALITY_REPORT.html", "SHA256SUMS.txt"}) {
    // Masking with perms::all drops the set-id and sticky bits, so the comparison covers just the
    // nine access bits and requires 0600.
    EXPECT_EQ(fs::status(stage / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }

  // The checks below use fixed line numbers, so a line added to the readme shifts those after it
  // as well as the total.
  const std::vector<std::string> readme = lines_of(read_file(stage / "README_FIRST.txt"));
  EXPECT_EQ(readme[0], "雀桥 LarkSpan 安全数据包 / Safe Data Package");
  EXPECT_EQ(readme[2], "Project ID: LK-PROJ-ABCDEFGHIJKL");
  EXPECT_EQ(readme[6], "Automatically discovered entity types: none");
  EXPECT_EQ(readme[7], "Released source files: 1/2");
  EXPECT_EQ(readme[9], "本次因保守兜底使用全部敏感类别。 / This run used the conservative full scope.");
  EXPECT_EQ(readme.back(), "the plaintext mapping workbook, LarkSpan private storage, or original files.");
  EXPECT_EQ(readme.size(), 28u);

  const std::vector<std::string> agent = lines_of(read_file(stage / "AGENT_INSTRUCTIONS.md"));
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(agent.size(), 13u);
  EXPECT_EQ(agent[0], "# Instructions for the student's analysis agent");
  EXPECT_EQ(agent[11], "10. Scope status: conservative full.");

  // The index has one row per trace ID, not per file, so the single source with two IDs gives two
  // rows. The text starts with a UTF-8 byte order mark and ends its rows with CRLF.
  EXPECT_EQ(read_file(stage / "TRACE_IDS.csv"),
            "\xEF\xBB\xBFSourceFileID,TraceID,ArtifactKind\r\n"
            "LK-F-AAAAAAAAAAAA,LK-T-AAAAAAAAAAAA,text\r\nLK-F-AAAAAAAAAAAA,LK-T-BBBBBBBBBBBB,text\r\n");
  EXPECT_TRUE(verify_package_checksums(stage).passed);
}

TEST(PackageDocuments, PartialRunExplainsEveryExclusion) {
  TemporaryFolder tmp;
  const fs::path stage = tmp.path() / "safe_package";
  stage_data(stage);
  // An exported-with-omissions result that has no issue to explain it. It must still get an
  // exclusion row, with the fallback code UNSPECIFIED_PARTIAL_SURFACE, and its trace ID must still
  // be indexed because part of it was released.
  ArtifactResult silent = blocked_result();
  silent.source_file_id = "LK-F-DDDDDDDDDDDD";
  silent.issues.clear();
  silent.trace_ids = {"LK-P-DDDDDDDDDDDD"};
  silent.metadata = Json{{"release_disposition", "EXPORTED_WITH_OMISSIONS"}};
  silent.release_disposition = ReleaseDisposition::EXPORTED_WITH_OMISSIONS;
  silent.status = SafetyStatus::PARTIAL;
  write_package_documents(stage, summary_for(SafetyStatus::PARTIAL), {released_result(stage), blocked_result(), silent});

  // The six paths of a passing run plus LARKSPAN_EXCLUSIONS.csv, which is itself covered by the
  // checksums.
  EXPECT_EQ(listed_paths(stage).size(), 7u);
  EXPECT_EQ(read_file(stage / "LARKSPAN_EXCLUSIONS.csv"),
            "\xEF\xBB\xBFSourceFileID,Type / 类型,Disposition / 处理结果,ReasonCode / 原因代码,Explanation / 说明\r\n"
            "LK-F-CCCCCCCCCCCC,pdf,NOT_EXPORTED,UNSUPPORTED_OR_UNSAFE_FORMAT,"
            "\"原始内容未复制；能安全重建的派生内容才会导出。 / PDF could not be opened, \"\"safely\"\"\"\r\n"
            "LK-F-DDDDDDDDDDDD,pdf,EXPORTED_WITH_OMISSIONS,UNSPECIFIED_PARTIAL_SURFACE,"
            "该表面无法安全处理，未复制原始内容。 / The surface could not be safely processed; no original content "
            "was copied.\r\n");
  // Only released results are indexed.
  const std::string index = read_file(stage / "TRACE_IDS.csv");
  EXPECT_EQ(index.find("LK-P-CCCCCCCCCCCC"), std::string::npos);
  EXPECT_NE(index.find("LK-F-DDDDDDDDDDDD,LK-P-DDDDDDDDDDDD,pdf"), std::string::npos);
  EXPECT_TRUE(verify_package_checksums(stage).passed);
}

TEST(PackageDocuments, ManifestIsSortedSelfHashedAndCarriesNoSourceDetail) {
  TemporaryFolder tmp;
  const fs::path stage = tmp.path() / "safe_package";
  stage_data(stage);
  write_package_documents(stage, summary_for(SafetyStatus::PARTIAL), {released_result(stage), blocked_result()});
  const std::string text = read_file(stage / "LARKSPAN_MANIFEST.json");
  nlohmann::json manifest = nlohmann::json::parse(text);
  EXPECT_EQ(text, manifest.dump(2));  // sorted keys, two-space indentation, UTF-8 as is
  EXPECT_NE(text.find("雀桥 LarkSpan"), std::string::npos);

  EXPECT_EQ(manifest["schema"], "io.larkspan.safe-package/1");
  EXPECT_EQ(manifest["application_version"], "1.0.12");
  EXPECT_EQ(manifest["review_approved"], false);
  EXPECT_EQ(manifest["rule_pack_version"], std::string(RULE_PACK_VERSION));
  EXPECT_EQ(manifest["released_source_count"], 1);
  EXPECT_EQ(manifest["excluded_source_count"], 1);
  // The summary's optional was never set, and it has to show as null rather than false: "not
  // known" differs from "incomplete".
  EXPECT_EQ(manifest["discovery_complete"], nullptr);
  const nlohmann::json& first = manifest["artifacts"][0];
  EXPECT_EQ(first["processing_seconds"], 0.125);
  EXPECT_EQ(first["trace_count"], 2);
  EXPECT_EQ(first["output_sha256"]["data/AAAAAAAAAAAA_visit.txt"], sha256_bytes("LK_PERSON_ABCDEFGHIJ visited\n"));
  const nlohmann::json& second = manifest["artifacts"][1];
  EXPECT_EQ(second["release_disposition"], "NOT_EXPORTED");
  EXPECT_EQ(second["processing_seconds"], nullptr);
  EXPECT_EQ(second["detection_routing"], nlohmann::json::object());
  const nlohmann::json& issue = second["issues"][0];
  EXPECT_EQ(issue["severity"], 4);
  std::vector<std::string> issue_keys;
  for (const auto& item : issue.items()) issue_keys.push_back(item.key());
  // An exact key list, so adding a field to the exported issue fails here. The fixture's
  // source_file_id and technical_detail are set but must not appear.
  EXPECT_EQ(issue_keys, (std::vector<std::string>{"code", "locator", "message", "severity", "status", "trace_id"}));

  const std::string stored = manifest["manifest_content_sha256"];
  // The stored hash covers the manifest without its own hash entry, so that key has to be removed
  // before recomputing. The hash is taken over the canonical_json form, not over the indented text
  // on disk.
  manifest.erase("manifest_content_sha256");
  EXPECT_EQ(sha256_bytes(canonical_json(manifest)), stored);
  manifest["trace_count"] = 4;
  EXPECT_NE(sha256_bytes(canonical_json(manifest)), stored);
}

TEST(PackageDocuments, ScopeWordingFollowsSelectionFacts) {
  // One row of selection facts and the scope they must lead to. The table's braces follow this
  // field order.
  struct Case {
    bool complete;
    std::string origin;
    std::vector<std::string> selected;
    std::vector<std::string> discovered;
    std::optional<bool> discovery_complete;
    PackageScope expected;
  };
  // The second row is the reference for DISCOVERED: automatic origin, finished discovery, and
  // selected types equal to discovered ones whatever their order. The four rows after it each
  // break one of these conditions, by unfinished discovery, unknown discovery, a discovered type
  // left out, or a manual origin, and so fall to CUSTOM.
  const std::vector<Case> cases = {
      {true, "automatic_source_analysis", all_type_values(), {"PERSON"}, true, PackageScope::FULL},
      {false, "automatic_source_analysis", {"PHONE", "PERSON"}, {"PERSON", "PHONE"}, true, PackageScope::DISCOVERED},
      {false, "automatic_source_analysis", {"PERSON", "PHONE"}, {"PERSON", "PHONE"}, false, PackageScope::CUSTOM},
      {false, "automatic_source_analysis", {"PERSON"}, {"PERSON"}, std::nullopt, PackageScope::CUSTOM},
      {false, "automatic_source_analysis", {"PERSON"}, {"PERSON", "PHONE"}, true, PackageScope::CUSTOM},
      {false, "manual_or_default", {"PERSON"}, {"PERSON"}, true, PackageScope::CUSTOM},
  };
  for (const Case& c : cases) {
    ProjectSummary summary = summary_for(SafetyStatus::PASS);
    summary.selection_complete = c.complete;
    summary.selection_origin = c.origin;
    summary.selected_entity_types = c.selected;
    summary.discovered_entity_types = c.discovered;
    summary.discovery_complete = c.discovery_complete;
    EXPECT_EQ(package_scope(summary), c.expected) << c.origin << " " << c.selected.size();
  }

  TemporaryFolder tmp;
  ProjectSummary custom = summary_for(SafetyStatus::PASS);
  custom.selection_complete = false;
  custom.selected_entity_types = {"PERSON"};
  stage_data(tmp.path());
  write_package_documents(tmp.path(), custom, {released_result(tmp.path())});
  const std::vector<std::string> readme = lines_of(read_file(tmp.path() / "README_FIRST.txt"));
  EXPECT_EQ(readme[4], "Selected entity types: PERSON");
  EXPECT_EQ(readme[10].substr(0, 8), "WARNING:");
  // One line more than the 28 of the full-scope readme; the custom wording includes a WARNING
  // line.
  EXPECT_EQ(readme.size(), 29u);
  EXPECT_NE(read_file(tmp.path() / "AGENT_INSTRUCTIONS.md")
                .find("10. Scope status: custom; unselected discovered identifiers may remain.\n"),
            std::string::npos);
}

TEST(PackageDocuments, QualityReportEscapesEveryProjectText) {
  TemporaryFolder tmp;
  stage_data(tmp.path());
  ProjectSummary summary = summary_for(SafetyStatus::PARTIAL);
  summary.selection_origin = "<b>origin</b>";
  ArtifactResult hostile = blocked_result();
  // IDs normally have a fixed shape, but the report must escape them too. The single quotes check
  // that &#x27; is produced as well as the angle-bracket entities.
  hostile.source_file_id = "LK-F-<script>alert('x')</script>";
  write_package_documents(tmp.path(), summary, {released_result(tmp.path()), hostile});
  const std::string html = read_file(tmp.path() / "QUALITY_REPORT.html");
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>origin"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;origin&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("LK-F-&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("<td>UNSUPPORTED_OR_UNSAFE_FORMAT</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>None</td>"), std::string::npos);  // the passing result has no issues
  EXPECT_NE(html.find("<title>LarkSpan quality report</title>"), std::string::npos);
  EXPECT_NE(html.find("<strong>Human review approved:</strong> False"), std::string::npos);
  EXPECT_NE(html.find("<strong>Project:</strong> <code>LK-PROJ-ABCDEFGHIJKL</code>"), std::string::npos);
}

// Plants a marker in fields that must stay out of the package, then searches the text of the
// written documents for it. To cover a new private field, give it a value containing PLANTED.
TEST(PackageDocuments, NoDocumentCarriesOriginalsPathsOrProjectName) {
  TemporaryFolder tmp;
  const fs::path stage = tmp.path() / "safe_package";
  stage_data(stage);
  ProjectSummary summary = summary_for(SafetyStatus::PARTIAL);
  summary.project_name = "PLANTED-PROJECT-NAME";
  summary.output_dir = "/PLANTED-OUTPUT-DIR";
  summary.issues = {Issue::from_code(IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT, "LK-F-X", std::nullopt, Json::object(),
                                     std::string("PLANTED-SUMMARY-DETAIL"))};
  ArtifactResult released = released_result(stage);
  released.source_path = "/PLANTED-SOURCE-PATH/visit.txt";
  released.metadata["approved_shifted_dates"] = {"PLANTED-DATE"};
  released.approved_shifted_dates = {"PLANTED-DATE"};
  released.metadata["original_fields"] = {{"name", "PLANTED-ORIGINAL"}};
  ArtifactResult blocked = blocked_result();
  blocked.source_path = "/PLANTED-SOURCE-PATH/scan.pdf";
  blocked.staged_paths = {"/PLANTED-STAGED-PATH"};
  blocked.issues[0].technical_detail = "PLANTED-TECHNICAL-DETAIL";
  blocked.issues[0].source_file_id = "PLANTED-ISSUE-SOURCE";
  write_package_documents(stage, summary, {released, blocked});

  std::size_t documents = 0;
  for (const auto& entry : fs::directory_iterator(stage)) {
    // The iteration is not recursive and the data folder is skipped, so only top-level documents
    // are searched and counted.
    if (!entry.is_regular_file()) continue;
    ++documents;
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find("PLANTED"), std::string::npos) << entry.path().filename();
    EXPECT_EQ(text.find(tmp.path().string()), std::string::npos) << entry.path().filename();
  }
  // Guards against a search that passes because files were absent: six documents, exclusions
  // included, plus SHA256SUMS.txt.
  EXPECT_EQ(documents, 7u);
}

TEST(PackageChecksums, ReportsEveryProblemWithoutReadingOutside) {
  TemporaryFolder tmp;
  const fs::path package = tmp.path() / "package";
  write_file(package / "data" / "a.txt", "alpha");
  write_file(package / "b.txt", "beta");
  write_file(tmp.path() / "outside.txt", "outside");
  fs::create_symlink(tmp.path() / "outside.txt", package / "link.txt");
  // The three entries that lead to outside.txt carry its correct hash, so comparing hashes alone
  // would accept them; they have to be refused for their path. The last entry names a directory,
  // which is refused like a missing file.
  write_file(package / "SHA256SUMS.txt",
             sha256_bytes("alpha") + "  data/a.txt\n"                  // line 1 fine
             + sha256_bytes("BETA") + "  b.txt\n"                      // line 2 mismatch
             + "\n"                                                    // line 3 blank
             + "no separator here\n"                                   // line 4
             + sha256_bytes("outside") + "  ../outside.txt\n"          // line 5 escapes
             + sha256_bytes("outside") + "  " + (tmp.path() / "outside.txt").string() + "\n"
             + sha256_bytes("outside") + "  link.txt\n"                // a link leading out
             + sha256_bytes("gone") + "  missing.txt\n"
             + sha256_bytes("") + "  data\n");
  const PackageCheck check = verify_package_checksums(package);
  EXPECT_FALSE(check.passed);
  // Failures come in list order, and a bad line does not stop the check. The blank third line
  // raises no failure but is still counted, which is why the line without a separator is reported
  // as 4.
  EXPECT_EQ(check.failures, (std::vector<std::string>{
                                "checksum mismatch: b.txt",
                                "invalid checksum line 4",
                                "missing or unsafe path: ../outside.txt",
                                "missing or unsafe path: " + (tmp.path() / "outside.txt").string(),
                                "missing or unsafe path: link.txt",
                                "missing or unsafe path: missing.txt",
                                "missing or unsafe path: data",
                            }));

  write_file(package / "SHA256SUMS.txt", sha256_bytes("alpha") + "  data/a.txt\n");
  EXPECT_TRUE(verify_package_checksums(package).passed);  // unlisted files are not reported

  fs::remove(package / "SHA256SUMS.txt");
  const PackageCheck missing = verify_package_checksums(package);
  EXPECT_FALSE(missing.passed);
  // A missing list is a failed check with one message, not an exception or an empty pass.
  EXPECT_EQ(missing.failures, std::vector<std::string>{"SHA256SUMS.txt is missing"});
}

}  // namespace
}  // namespace larkspan
