/*
 * Publishes a project's staging folder and checks the two-item delivery that results, a mapping
 * workbook beside a folder of de-identified data, as well as the refusals that must leave the
 * output folder as it was. A test usually creates a workspace, lets stage_package fill the stage,
 * keeps the returned allow list in allowed_ and then calls publish. record_mappings comes in
 * between where the journal needs content. Tampering has to happen after staging, because the
 * allow list describes the files as they were at that point.
 */
#include "larkspan/deliver/publication.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/interruption.hpp"
#include "larkspan/deliver/package_documents.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/workspace.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::write_file;

// The delivery folder name is derived from this time, so two deliveries of one project that both
// use it collide.
constexpr const char* COMPLETED_AT = "2026-12-14T07:40:46+00:00";

// A repeatable key with differing bytes: 3, 14, 25 and so on, with sums past 255 wrapping in the
// cast.
ProjectKey fixed_key() {
  ProjectKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(3 + i * 11);
  return key;
}

// Hidden names are included, so an unfinished folder whose name starts with a dot fails a
// comparison too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::size_t listed_file_count(const fs::path& root) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat describes a symbolic link itself instead of its target. The mask also keeps the setuid,
  // setgid and sticky bits, so a match with 0700 rules those out.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every entry of the xlsx archive, concatenated: enough to find a text the workbook holds.
std::string workbook_text(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // An archive that cannot be opened gives an empty text, and the searches in the calling test
  // then fail.
  if (archive == nullptr) return "";
  std::string text;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t info;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &info);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // The size in the entry's record is the uncompressed one, so a single read takes in the whole
    // entry. Searching the raw file would miss texts inside compressed entries.
    std::string bytes(info.size, '\0');
    zip_fread(file, bytes.data(), info.size);
    zip_fclose(file);
    text += bytes;
  }
  zip_close(archive);
  return text;
}

class PublicationTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProjectWorkspace> make_workspace() {
    return ProjectWorkspace::create("Cardiology 张三 study", output_, fixed_key(), false);
  }

  // Data files of one released result, an empty folder and the package documents, as a run
  // leaves them; returns what the delivery may hold.
  static std::vector<DeliveryFile> stage_package(ProjectWorkspace& workspace) {
    const fs::path stage = workspace.safe_stage_root();
    write_file(stage / "data" / "AAAAAAAAAAAA_visit.txt", "LK_PERSON_ABCDEFGHIJ visited\n");
    write_file(stage / "data" / "nested" / "AAAAAAAAAAAA_table.csv", "a,b\r\n");
    // Holds no file and is expected to be absent from the delivery.
    fs::create_directories(stage / "data" / "empty");
    // A mode unlike that of a freshly written file, so the delivery test can tell that modes are
    // carried over. Tests that change this file must first make it writable.
    fs::permissions(stage / "data" / "AAAAAAAAAAAA_visit.txt", fs::perms::owner_read);
    ArtifactResult released{"LK-F-AAAAAAAAAAAA", "/src/visit.txt", FileKind::TEXT, SafetyStatus::PASS};
    released.release_disposition = ReleaseDisposition::EXPORTED;
    for (const char* relative : {"data/AAAAAAAAAAAA_visit.txt", "data/nested/AAAAAAAAAAAA_table.csv"}) {
      released.staged_paths.push_back(stage / relative);
      released.safe_relative_paths.emplace_back(relative);
      // The hash is taken from the finished file. Publication compares against it, so a later
      // change to the file is refused.
      released.safe_hashes[relative] = sha256_file(stage / relative);
    }
    ProjectSummary summary{};
    summary.project_id = workspace.project_id();
    summary.project_name = workspace.project_name();
    summary.status = SafetyStatus::PASS;
    summary.source_count = 1;
    summary.output_count = 2;
    summary.issue_count = 0;
    summary.trace_count = 0;
    summary.started_at = COMPLETED_AT;
    const std::vector<ArtifactResult> results = {released};
    // The package documents are written once the data files are in place. What that call returns
    // joins the released files in the allow list, because the documents lie in the stage as well
    // and would otherwise count as undeclared.
    return delivery_allow_list(results, write_package_documents(stage, summary, results));
  }

  static void record_mappings(ProjectWorkspace& workspace) {
    Pseudonymizer pseudonymizer(workspace.trace_factory(), workspace.vault(), &workspace.mapping_journal());
    // Entity offsets count characters, not UTF-8 bytes: 张三 spans 0 to 2, the space is at 2, and
    // the ten characters of the date run from 3 to 13. The journal pointer is what makes the
    // replacements reach the mapping workbook.
    pseudonymizer.transform_text("张三 2024-01-05", {Entity{EntityType::PERSON, 0, 2, "张三", 1.0, Severity::HIGH, "t", "t"},
                                                   Entity{EntityType::DATE, 3, 13, "2024-01-05", 1.0, Severity::HIGH, "t", "t"}},
                                 "case-1");
  }

  fs::path publish(ProjectWorkspace& workspace, const std::string& completed_at = COMPLETED_AT) {
    // Passes an empty selection and no progress callback. allowed_ is empty until a test assigns
    // it.
    return publish_delivery(workspace, completed_at, allowed_, {}, {});
  }

  // Without an argument this demands that the output folder exists and is empty.
  void expect_output_untouched(const std::set<std::string>& expected = {}) const {
    EXPECT_EQ(names_in(output_), expected);
  }

  // Must stay the first member: the private root and the output path are built from it.
  // Destruction runs in reverse, so the environment variable is restored before the folder goes
  // away.
  TemporaryFolder folder_;
  ScopedEnvironment private_root_{"LARKSPAN_PRIVATE_ROOT", (folder_.path() / "private").string()};
  fs::path output_ = folder_.path() / "output";
  std::vector<DeliveryFile> allowed_;
};

TEST_F(PublicationTest, DeliveryFolderNameUsesIdentifierAndCompactTime) {
  const auto workspace = make_workspace();
  // The separators are dropped and the zero offset becomes Z: 2026-12-14T07:40:46+00:00 turns into
  // 20261214T074046Z.
  EXPECT_EQ(delivery_folder_name(workspace->project_id(), COMPLETED_AT), "LarkSpan_" + workspace->project_id() + "_20261214T074046Z");
}

TEST_F(PublicationTest, DeliveryPublishesExactlyTheWorkbookAndACopyOfTheStage) {
  const auto workspace = make_workspace();
  allowed_ = stage_package(*workspace);
  record_mappings(*workspace);
  std::vector<std::pair<std::string, double>> reports;
  const fs::path delivered = publish_delivery(
      *workspace, COMPLETED_AT, allowed_,
      DeliverySelection{std::vector<std::string>{"PERSON", "DATE"}, "automatic_source_analysis",
                        std::vector<std::string>{"DATE", "PERSON"}, true},
      [&](std::string_view message, double fraction) { reports.emplace_back(message, fraction); });

  EXPECT_EQ(delivered, workspace->output_parent() / delivery_folder_name(workspace->project_id(), COMPLETED_AT));
  expect_output_untouched({delivered.filename().string()});
  EXPECT_EQ(names_in(delivered),
            (std::set<std::string>{"1_LarkSpan_脱敏对应表_禁止上传.xlsx", "2_LarkSpan_脱敏后完整数据_可分析"}));

  const fs::path stage = workspace->safe_stage_root();
  const fs::path data = delivered / "2_LarkSpan_脱敏后完整数据_可分析";
  EXPECT_TRUE(verify_package_checksums(data).passed);
  // Folders appear in the delivery only for the files they hold.
  EXPECT_FALSE(fs::exists(data / "data" / "empty"));
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* relative : {"data/AAAAAAAAAAAA_visit.txt", "data/nested/AAAAAAAAAAAA_table.csv"}) {
    // Content, mode and modification time must all match the staged file.
    EXPECT_EQ(read_file(data / relative), read_file(stage / relative)) << relative;
    EXPECT_EQ(mode_of(data / relative), mode_of(stage / relative)) << relative;
    EXPECT_EQ(fs::last_write_time(data / relative), fs::last_write_time(stage / relative)) << relative;
  }
  EXPECT_EQ(mode_of(data / "data/AAAAAAAAAAAA_visit.txt"), 0400u);

  const fs::path workbook = delivered / "1_LarkSpan_脱敏对应表_禁止上传.xlsx";
  EXPECT_EQ(mode_of(workbook), 0600u);
  const std::string contents = workbook_text(workbook);
  // The workbook states the hash of the delivered checksum list, which ties it to exactly this
  // data folder.
  EXPECT_NE(contents.find(sha256_file(data / "SHA256SUMS.txt")), std::string::npos);
  EXPECT_NE(contents.find("张三"), std::string::npos);
  EXPECT_NE(contents.find(workspace->project_name()), std::string::npos);

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<std::string, double>{"整理完整脱敏数据 / Preparing de-identified data", 0.02}));
  EXPECT_EQ(reports.back(), (std::pair<std::string, double>{"对应表与脱敏文件夹已生成 / Two-item delivery complete", 1.0}));
  const auto has = [&](const std::string& message) {
    return std::any_of(reports.begin(), reports.end(), [&](const auto& report) { return report.first == message; });
  };
  EXPECT_TRUE(has("生成本地脱敏对应表 / Exporting local mapping table"));
  // The total in the progress text counts the package documents too, so it is taken from the whole
  // stage and not from the two data files.
  const std::size_t file_count = listed_file_count(stage);
  EXPECT_TRUE(has("整理文件 " + std::to_string(file_count) + "/" + std::to_string(file_count) + " / Preparing files"));
  // The workbook export reports its own fractions from 0.01 up to 1.0. They have to be scaled into
  // the overall range, or the sequence would jump back when the export starts.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].second, reports[i - 1].second);

  // The stage stays as it was; the private folder is never part of the delivery.
  EXPECT_TRUE(fs::exists(stage / "SHA256SUMS.txt"));
}

// A staged file may become a second name of the delivered one, never a name that something
// outside the stage holds too: writing through that name afterwards must not reach the delivery.
TEST_F(PublicationTest, AStagedFileWithAnotherNameIsDeliveredAsACopy) {
  const auto workspace = make_workspace();
  allowed_ = stage_package(*workspace);
  record_mappings(*workspace);
  const fs::path stage = workspace->safe_stage_root();
  const fs::path outside = folder_.path() / "outside_name.txt";
  // The staged file now has two names for one inode. Linking it into the delivery would add a
  // third, still writable through the outside name.
  fs::create_hard_link(stage / "data" / "AAAAAAAAAAAA_visit.txt", outside);
  const fs::path data = publish(*workspace) / "2_LarkSpan_脱敏后完整数据_可分析";

  // Mode bits belong to the inode, so a shared one would also show this change in the delivery.
  // The 0400 check below covers that, and the content check covers the write.
  fs::permissions(outside, fs::perms::owner_all);
  write_file(outside, "张三 visited\n");
  EXPECT_EQ(read_file(data / "data" / "AAAAAAAAAAAA_visit.txt"), "LK_PERSON_ABCDEFGHIJ visited\n");
  EXPECT_EQ(mode_of(data / "data" / "AAAAAAAAAAAA_visit.txt"), 0400u);
  EXPECT_TRUE(verify_package_checksums(data).passed);
}

TEST_F(PublicationTest, SecondDeliveryInTheSameSecondCollidesAndLeavesTheFirstIntact) {
  const auto workspace = make_workspace();
  allowed_ = stage_package(*workspace);
  const fs::path first = publish(*workspace);
  const std::string workbook = read_file(first / "1_LarkSpan_脱敏对应表_禁止上传.xlsx");

  // The same completion time gives the same folder name, and an existing delivery is refused
  // instead of replaced.
  EXPECT_EQ(testing::error_of<PathPolicyError>([&] { publish(*workspace); }),
            "final output collision; choose another project name or output path");
  expect_output_untouched({first.filename().string()});
  EXPECT_EQ(read_file(first / "1_LarkSpan_脱敏对应表_禁止上传.xlsx"), workbook);

  // A leftover temporary folder of someone else is a collision too, and is not ours to remove.
  const std::string later = "2026-12-14T07:40:47+00:00";
  // One second later the final name is free, so only the temporary name, a dot before and
  // ".finalizing" after the delivery name, can cause the collision.
  const fs::path stale = output_ / ("." + delivery_folder_name(workspace->project_id(), later) + ".finalizing");
  fs::create_directory(stale);
  EXPECT_EQ(testing::error_of<PathPolicyError>([&] { publish(*workspace, later); }),
            "final output collision; choose another project name or output path");
  EXPECT_TRUE(fs::exists(stale));
}

TEST_F(PublicationTest, FailedWorkbookExportLeavesNothingInTheOutput) {
  const auto workspace = make_workspace();
  allowed_ = stage_package(*workspace);
  record_mappings(*workspace);

  // Interrupted while the workbook is being written.
  EXPECT_THROW(publish_delivery(*workspace, COMPLETED_AT, allowed_, {},
                                [](std::string_view message, double) {
                                  // rfind with position 0 is a prefix test. With so few mappings
                                  // the row message comes only at the last row, which is still
                                  // before the workbook is complete.
                                  if (message.rfind("写入对应表", 0) == 0) throw OperationInterrupted();
                                }),
               OperationInterrupted);
  expect_output_untouched();

  // The journal cannot be read.
  workspace->mapping_journal().close();
  write_file(workspace->private_dir() / "mapping_journal.sqlite3", std::string(4096, 'x'));
  EXPECT_THROW(publish(*workspace), std::runtime_error);
  expect_output_untouched();
}

TEST_F(PublicationTest, UnsafeStagesFailWithTheirMessagesAndLeaveNothing) {
  const auto workspace = make_workspace();
  // Nothing has been staged yet, and the empty stage is refused rather than delivered as an empty
  // package.
  EXPECT_EQ(testing::error_of<PathPolicyError>([&] { publish(*workspace); }),
            "safe package contains no files");
  expect_output_untouched();

  allowed_ = stage_package(*workspace);
  const fs::path stage = workspace->safe_stage_root();
  write_file(folder_.path() / "elsewhere" / "notes.txt", "张三 original notes");
  struct Plant {
    fs::path link;
    bool to_folder;
  };
  // The links are not on the allow list either, yet the symbolic link message is expected, so that
  // check has to come before the one for undeclared files.
  for (const Plant& plant : {Plant{stage / "data" / "zz_notes.txt", false}, Plant{stage / "data" / "linked", true}}) {
    if (plant.to_folder) {
      fs::create_directory_symlink(folder_.path() / "elsewhere", plant.link);
    } else {
      fs::create_symlink(folder_.path() / "elsewhere" / "notes.txt", plant.link);
    }
    EXPECT_EQ(testing::error_of<PathPolicyError>([&] { publish(*workspace); }),
              "safe data folder cannot contain symbolic links")
        << plant.link;
    expect_output_untouched();
    // Removed so that the next round meets only its own link.
    fs::remove(plant.link);
  }
}

TEST_F(PublicationTest, UnwritableOutputParentIsRefusedAtCreationAndDelivery) {
  // Everything runs as an unprivileged user, who owns the folders it works in.
  fs::permissions(folder_.path(), fs::perms::all);
  const fs::path root = folder_.path() / "open";
  fs::create_directories(root);
  fs::permissions(root, fs::perms::all);
  ScopedEnvironment private_root("LARKSPAN_PRIVATE_ROOT", (root / "private").string());
  // The superuser passes permission checks whatever the mode says, so the refusals can be seen
  // only as an ordinary user. The numbers from 1 to 7 tell which step went wrong, and 0 means that
  // all of them held.
  const int result = testing::run_unprivileged([&]() -> int {
    const fs::path locked = root / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    try {
      ProjectWorkspace::create("p", locked, fixed_key(), false);
      return 1;
    } catch (const PathPolicyError& error) {
      if (std::string(error.what()) != "output parent is not writable") return 2;
    }
    try {
      // The inner folder does not exist, so the refusal has to come from the locked folder above
      // it.
      ProjectWorkspace::create("p", locked / "inner", fixed_key(), false);
      return 3;
    } catch (const PathPolicyError& error) {
      if (std::string(error.what()) != "output parent is not writable") return 4;
    }
    const fs::path output = root / "output";
    auto workspace = ProjectWorkspace::create("p", output, fixed_key(), false);
    const std::vector<DeliveryFile> allowed = stage_package(*workspace);
    // Locked only after the workspace and the stage are complete, so the delivery is the first
    // step to meet it.
    fs::permissions(output, fs::perms::owner_read | fs::perms::owner_exec);
    try {
      publish_delivery(*workspace, COMPLETED_AT, allowed, {}, {});
      return 5;
    } catch (const PathPolicyError& error) {
      if (std::string(error.what()) != "output parent is not writable") return 6;
    }
    if (!fs::is_empty(output)) return 7;
    fs::permissions(output, fs::perms::owner_all);
    fs::permissions(locked, fs::perms::owner_all);
    return 0;
  });
  EXPECT_EQ(result, 0);
}



TEST_F(PublicationTest, OnlyDeclaredAndVerifiedFilesArePublished) {
  struct Case {
    const char* name;
    // Runs after the allow list has been made, so each change is one the list does not know about.
    std::function<void(const fs::path& stage)> tamper;
    const char* message;
  };
  // The first two cases add something undeclared, the third alters a declared file and the fourth
  // removes one. The pipe must be refused without being read, since opening a pipe for reading
  // blocks until a writer appears.
  const std::vector<Case> cases = {
      {"stray file", [](const fs::path& stage) { write_file(stage / "data" / "left_behind.txt", "张三"); },
       "the staging folder holds a file that no released result declared"},
      {"stray fifo", [](const fs::path& stage) { ASSERT_EQ(::mkfifo((stage / "data" / "pipe").c_str(), 0600), 0); },
       "the staging folder holds a file that no released result declared"},
      {"changed after verification",
       [](const fs::path& stage) {
         // The staged file is read-only and has to be made writable before it can be changed.
         fs::permissions(stage / "data" / "AAAAAAAAAAAA_visit.txt", fs::perms::owner_all);
         write_file(stage / "data" / "AAAAAAAAAAAA_visit.txt", "张三 visited\n");
       },
       "a released output changed after it was verified"},
      {"declared output gone",
       [](const fs::path& stage) { fs::remove(stage / "data" / "nested" / "AAAAAAAAAAAA_table.csv"); },
       "a released output is missing from the staging folder"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case gets a workspace and stage of its own, so one change cannot affect the next case.
    const auto workspace = make_workspace();
    allowed_ = stage_package(*workspace);
    test.tamper(workspace->safe_stage_root());
    EXPECT_EQ(testing::error_of<IntegrityError>([&] { publish(*workspace); }), test.message);
    expect_output_untouched();
    workspace->close();
  }
}

TEST_F(PublicationTest, AWithheldOutputLeftBehindRefusesTheAllowList) {
  ArtifactResult withheld{"LK-F-BBBBBBBBBBBB", "/src/scan.txt", FileKind::TEXT, SafetyStatus::BLOCKED};
  // A single output left behind is enough to refuse the whole list, even with no released result
  // beside it.
  withheld.withheld_outputs_left = 1;
  EXPECT_EQ(testing::error_of<IntegrityError>([&] { delivery_allow_list({withheld}, {}); }),
            "a withheld output could not be removed from the staging folder");

  ArtifactResult unverified{"LK-F-CCCCCCCCCCCC", "/src/a.txt", FileKind::TEXT, SafetyStatus::PASS};
  unverified.release_disposition = ReleaseDisposition::EXPORTED;
  // The path is declared but safe_hashes has no entry for it, which is what makes the output count
  // as unverified.
  unverified.safe_relative_paths = {"data/CCCCCCCCCCCC_a.txt"};
  EXPECT_EQ(testing::error_of<IntegrityError>([&] { delivery_allow_list({unverified}, {}); }),
            "a released output was not verified");
}

TEST_F(PublicationTest, AnInterruptionWhileCopyingRemovesTheUnfinishedFolder) {
  const auto workspace = make_workspace();
  allowed_ = stage_package(*workspace);
  record_mappings(*workspace);
  // The request stays set until it is cleared. Clearing it on both sides keeps an earlier request
  // out of this test and this one out of later tests.
  clear_interruption();
  EXPECT_THROW(publish_delivery(*workspace, COMPLETED_AT, allowed_, {},
                                [](std::string_view message, double) {
                                  // The callback only sets the request and returns. The exception
                                  // has to come from publication itself, when it next checks after
                                  // the first file.
                                  if (message.rfind("整理文件 1/", 0) == 0) request_interruption();
                                }),
               OperationInterrupted);
  clear_interruption();
  expect_output_untouched();
  // Nothing was lost: the same stage publishes once the user tries again.
  EXPECT_NO_THROW(publish(*workspace));
}

}  // namespace
}  // namespace larkspan
