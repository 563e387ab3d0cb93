/*
 * Runs project workspaces on a real temporary file system, through creation, staging, delivery,
 * recovery export, restore and reopening. A fixture supplies a private root and an output path,
 * and the delivery tests create a workspace, stage a package, record mappings where they need them
 * and call finalize_delivery. Refusals are compared by their exact error text, and failed
 * deliveries also by what the output folder still holds. Recovery files with chosen payloads are
 * sealed here directly with Argon2id and AES-256-GCM, so the restore code meets an independent
 * writer. The key store round trip is skipped unless a test Secret Service is announced.
 */
#include "larkspan/core/workspace.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "larkspan/base64.hpp"
#include "larkspan/core/package_documents.hpp"
#include "larkspan/core/pseudonymizer.hpp"
#include "larkspan/errors.hpp"
#include "larkspan/file_utils.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::write_file;

constexpr const char* PASSPHRASE = "correct horse battery";
// Passed to finalize_delivery in place of the current time, so that the delivery folder name can
// be predicted.
constexpr const char* COMPLETED_AT = "2026-12-14T07:40:46+00:00";

// The step of 11 is odd, so no byte value repeats within 256 positions and a shifted or shortened
// key cannot compare equal. Sums above 255 wrap in the cast: seed 3 gives 3, 14, 25 and, at index
// 23, 256, which becomes 0.
ProjectKey fixed_key(unsigned char seed = 3) {
  ProjectKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + i * 11);
  return key;
}


// Lists the direct children only, dot-prefixed names included, and throws if the folder does not
// exist.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Folders are visited but not counted, so the empty folder in the stage adds nothing.
std::size_t listed_file_count(const fs::path& root) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// lstat does not follow links, so a symbolic link would report its own mode and not its target's.
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every entry of the xlsx archive, concatenated: enough to find a text the workbook holds.
std::string workbook_text(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // An archive that cannot be opened gives an empty text, so the caller's search fails its
  // expectation instead of crashing here.
  if (archive == nullptr) return "";
  std::string text;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t info;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &info);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // info.size is the uncompressed size, so the buffer has room for the whole decompressed entry.
    std::string bytes(info.size, '\0');
    zip_fread(file, bytes.data(), info.size);
    zip_fclose(file);
    text += bytes;
  }
  zip_close(archive);
  return text;
}

// A recovery file (version 1: uncompressed JSON) with any payload, sealed independently.
void write_recovery(const fs::path& path, const std::string& json) {
  // The file is a 9-byte header (eight letters and the version byte 1), this 16-byte salt, the
  // 12-byte nonce and the ciphertext with its tag. The salt therefore starts at offset 9, the
  // nonce at 25 and the ciphertext at 37.
  const std::string salt = "salt-sixteen-byt";
  const std::string nonce = "twelve-nonce";
  // One derivation serves every crafted file: the salt is fixed.
  static const std::array<unsigned char, 32> key = [&] {
    std::array<unsigned char, 32> derived{};
    // 3 passes, 65536 KiB of memory and 2 lanes. These costs have to equal those of the restore
    // code; with another key the tag check would fail and no crafted payload would ever be looked
    // at.
    argon2id_hash_raw(3, 65536, 2, PASSPHRASE, std::strlen(PASSPHRASE), salt.data(), salt.size(), derived.data(), 32);
    return derived;
  }();
  const std::string header = std::string("LRKREC01") + '\x01';
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as its plaintext; the 16 extra bytes take the tag behind it.
  std::string sealed(json.size() + 16, '\0');
  int length = 0;
  EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // With a null output buffer OpenSSL takes the header as additional authenticated data: it stays
  // readable in the file, but the tag covers it. It has to go in before the payload.
  EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(header.data()),
                    static_cast<int>(header.size()));
  EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(sealed.data()), &length,
                    reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
  // GCM has no padding block, so nothing is written and a null buffer will do, but the tag can be
  // read only after this call.
  EVP_EncryptFinal_ex(context.get(), nullptr, &length);
  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + json.size());
  write_file(path, header + salt + nonce + sealed);
}

// GoogleTest builds a new fixture for each test, so no test sees another's projects. The output
// folder is only named here; it comes into being when a workspace is created, and
// expect_output_untouched needs it to exist.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The final false keeps the project key out of the OS key store. Such a workspace needs no
  // Secret Service, but it cannot be reopened later.
  std::unique_ptr<ProjectWorkspace> make_workspace(const std::string& name = "Cardiology 张三 study") {
    return ProjectWorkspace::create(name, output_, fixed_key(), false);
  }

  // Data files, an empty folder and the package documents, as a run leaves them.
  static void stage_package(ProjectWorkspace& workspace) {
    const fs::path stage = workspace.safe_stage_root();
    write_file(stage / "data" / "AAAAAAAAAAAA_visit.txt", "LK_PERSON_ABCDEFGHIJ visited\n");
    write_file(stage / "data" / "nested" / "AAAAAAAAAAAA_table.csv", "a,b\r\n");
    fs::create_directories(stage / "data" / "empty");
    // Mode 0400 differs from what a newly written file normally gets, so a delivery that copies
    // only the contents is noticed.
    fs::permissions(stage / "data" / "AAAAAAAAAAAA_visit.txt", fs::perms::owner_read);
    ProjectSummary summary{};
    summary.project_id = workspace.project_id();
    summary.project_name = workspace.project_name();
    summary.status = SafetyStatus::PASS;
    summary.source_count = 1;
    // Matches the two data files above; the empty folder does not count as output.
    summary.output_count = 2;
    summary.issue_count = 0;
    summary.trace_count = 0;
    summary.started_at = COMPLETED_AT;
    // Comes last, with the data files in place, because the SHA256SUMS.txt it leaves in the stage
    // is what the delivered copy is verified against.
    write_package_documents(stage, summary, {});
  }

  static void record_mappings(ProjectWorkspace& workspace) {
    // Transforming a text with the workspace's own vault and journal is what fills them; the
    // transformed text itself is not needed.
    Pseudonymizer pseudonymizer(workspace.trace_factory(), workspace.vault(), &workspace.mapping_journal());
    // Offsets count characters, not bytes, and the end is exclusive: 张三 is 0 to 2 although it
    // takes six bytes in UTF-8, the space sits at 2, and the ten characters of the date run from 3
    // to 13.
    pseudonymizer.transform_text("张三 2024-01-05", {Entity{EntityType::PERSON, 0, 2, "张三", 1.0, Severity::HIGH, "t", "t"},
                                                   Entity{EntityType::DATE, 3, 13, "2024-01-05", 1.0, Severity::HIGH, "t", "t"}},
                                 "case-1");
  }

  // Compares the complete listing, so a leftover temporary folder fails just as a missing delivery
  // does. Without an argument the output has to be empty.
  void expect_output_untouched(const std::set<std::string>& expected = {}) const {
    EXPECT_EQ(names_in(output_), expected);
  }

  // Declared first because the two members below are built from its path. Members are destroyed in
  // reverse order, so the folder also goes last.
  TemporaryFolder folder_;
  ScopedEnvironment private_root_{"LARKSPAN_PRIVATE_ROOT", (folder_.path() / "private").string()};
  fs::path output_ = folder_.path() / "output";
};

TEST_F(WorkspaceTest, CreateLaysOutAPrivateProject) {
  fs::create_directories(folder_.path() / "real-output");
  fs::create_directory_symlink(folder_.path() / "real-output", folder_.path() / "linked-output");
  // The output lies behind a symbolic link and does not exist yet: the workspace has to create it
  // and remember the resolved path, real-output/new instead of linked-output/new.
  const auto workspace = ProjectWorkspace::create("Cardiology 张三 study", folder_.path() / "linked-output" / "new",
                                                  fixed_key(), false);
  const fs::path private_dir = folder_.path() / "private" / "projects" / workspace->project_id();
  EXPECT_EQ(workspace->private_dir(), private_dir);
  // The temporary folder is resolved too, since its own path may run through a link.
  EXPECT_EQ(workspace->output_parent(), fs::canonical(folder_.path()) / "real-output" / "new");
  EXPECT_TRUE(fs::is_directory(workspace->output_parent()));
  EXPECT_EQ(mode_of(private_dir), 0700u);
  EXPECT_EQ(mode_of(private_dir / "staging"), 0700u);
  EXPECT_TRUE(fs::is_empty(private_dir / "staging"));
  // This is only a name so far: staging is still empty, and the folder appears once something is
  // staged.
  EXPECT_EQ(workspace->safe_stage_root(), private_dir / "staging" / "safe_package");
  EXPECT_EQ(workspace->trace_factory().project_key(), fixed_key());

  const std::string metadata = read_file(private_dir / "project.json");
  EXPECT_EQ(mode_of(private_dir / "project.json"), 0600u);
  const Json expected = {{"project_id", workspace->project_id()},
                         {"project_name", "Cardiology 张三 study"},
                         {"created_at", workspace->created_at()},
                         {"output_parent", workspace->output_parent().string()},
                         {"vault_path", (private_dir / "project.lkvault.enc").string()}};
  EXPECT_EQ(metadata, expected.dump(2));  // member order, no trailing line break, UTF-8 as is
  // The same form as COMPLETED_AT: 19 characters of date and time and 6 for +00:00.
  EXPECT_EQ(workspace->created_at().size(), 25u);

  // The vault was saved under the project's own identifier and key.
  EXPECT_EQ(read_file(private_dir / "project.lkvault.enc").substr(0, 8), "LRKVAULT");
  EXPECT_NO_THROW(EncryptedTraceVault::load(workspace->project_id(), fixed_key(), private_dir / "project.lkvault.enc"));
  EXPECT_NE(workspace->final_folder_name(COMPLETED_AT).find(workspace->project_id()), std::string::npos);
}

TEST_F(WorkspaceTest, DeliveryFolderNameUsesIdentifierAndCompactTime) {
  const auto workspace = make_workspace();
  // Dashes and colons are dropped and +00:00 becomes Z, which leaves whole seconds as the finest
  // distinction between two deliveries.
  EXPECT_EQ(workspace->final_folder_name(COMPLETED_AT), "LarkSpan_" + workspace->project_id() + "_20261214T074046Z");
}

TEST_F(WorkspaceTest, DeliveryPublishesExactlyTheWorkbookAndACopyOfTheStage) {
  const auto workspace = make_workspace();
  stage_package(*workspace);
  record_mappings(*workspace);
  std::vector<std::pair<std::string, double>> reports;
  const fs::path delivered = workspace->finalize_delivery(
      COMPLETED_AT, std::vector<std::string>{"PERSON", "DATE"}, "automatic_source_analysis",
      std::vector<std::string>{"DATE", "PERSON"}, true,
      [&](std::string_view message, double fraction) { reports.emplace_back(message, fraction); });

  EXPECT_EQ(delivered, workspace->output_parent() / workspace->final_folder_name(COMPLETED_AT));
  // Exactly one entry, so nothing may remain under the temporary name either.
  expect_output_untouched({delivered.filename().string()});
  EXPECT_EQ(names_in(delivered),
            (std::set<std::string>{"1_LarkSpan_脱敏对应表_禁止上传.xlsx", "2_LarkSpan_脱敏后完整数据_可分析"}));

  const fs::path stage = workspace->safe_stage_root();
  const fs::path data = delivered / "2_LarkSpan_脱敏后完整数据_可分析";
  EXPECT_TRUE(verify_package_checksums(data).passed);
  // The stage has this folder, but the delivery carries over files, and folders only where a file
  // needs them.
  EXPECT_FALSE(fs::exists(data / "data" / "empty"));
  EXPECT_EQ(mode_of(data), 0700u);
  // Contents, mode and modification time all have to survive the copy. The check after the loop
  // pins 0400 as a number, because comparing the two sides alone would also pass if the stage had
  // lost that mode.
  for (const char* relative : {"data/AAAAAAAAAAAA_visit.txt", "data/nested/AAAAAAAAAAAA_table.csv"}) {
    EXPECT_EQ(read_file(data / relative), read_file(stage / relative)) << relative;
    EXPECT_EQ(mode_of(data / relative), mode_of(stage / relative)) << relative;
    EXPECT_EQ(fs::last_write_time(data / relative), fs::last_write_time(stage / relative)) << relative;
  }
  EXPECT_EQ(mode_of(data / "data/AAAAAAAAAAAA_visit.txt"), 0400u);

  const fs::path workbook = delivered / "1_LarkSpan_脱敏对应表_禁止上传.xlsx";
  EXPECT_EQ(mode_of(workbook), 0600u);
  const std::string contents = workbook_text(workbook);
  // The workbook quotes the digest of the delivered SHA256SUMS.txt, which ties it to exactly this
  // data folder.
  EXPECT_NE(contents.find(sha256_file(data / "SHA256SUMS.txt")), std::string::npos);
  EXPECT_NE(contents.find("张三"), std::string::npos);
  EXPECT_NE(contents.find(workspace->project_name()), std::string::npos);

  // Has to stop the test, because front and back of an empty vector are undefined.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<std::string, double>{"整理完整脱敏数据 / Preparing de-identified data", 0.02}));
  EXPECT_EQ(reports.back(), (std::pair<std::string, double>{"对应表与脱敏文件夹已生成 / Two-item delivery complete", 1.0}));
  const auto has = [&](const std::string& message) {
    return std::any_of(reports.begin(), reports.end(), [&](const auto& report) { return report.first == message; });
  };
  EXPECT_TRUE(has("生成本地脱敏对应表 / Exporting local mapping table"));
  // Counted in the stage, because the package documents are copied along with the two data files.
  // The last copy message then shows the same number on both sides of the slash.
  const std::size_t file_count = listed_file_count(stage);
  EXPECT_TRUE(has("整理文件 " + std::to_string(file_count) + "/" + std::to_string(file_count) + " / Preparing files"));
  // Copying and workbook export share one scale from 0.02 to 1.0, and progress may stand still but
  // never fall.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].second, reports[i - 1].second);

  // The stage stays as it was; the private folder is never part of the delivery.
  EXPECT_TRUE(fs::exists(stage / "SHA256SUMS.txt"));
}

TEST_F(WorkspaceTest, SecondDeliveryInTheSameSecondCollidesAndLeavesTheFirstIntact) {
  const auto workspace = make_workspace();
  stage_package(*workspace);
  const fs::path first = workspace->finalize_delivery(COMPLETED_AT);
  const std::string workbook = read_file(first / "1_LarkSpan_脱敏对应表_禁止上传.xlsx");

  // The same project and the same second give the same folder name, so the call has to fail
  // without replacing what is there.
  EXPECT_EQ(testing::error_of<PathPolicyError>([&] { workspace->finalize_delivery(COMPLETED_AT); }),
            "final output collision; choose another project name or output path");
  expect_output_untouched({first.filename().string()});
  EXPECT_EQ(read_file(first / "1_LarkSpan_脱敏对应表_禁止上传.xlsx"), workbook);

  // A leftover temporary folder of someone else is a collision too, and is not ours to remove.
  const std::string later = "2026-12-14T07:40:47+00:00";
  // One second later the final name is free again, so only this hidden temporary name can cause
  // the collision.
  const fs::path stale = output_ / ("." + workspace->final_folder_name(later) + ".finalizing");
  fs::create_directory(stale);
  EXPECT_EQ(testing::error_of<PathPolicyError>([&] { workspace->finalize_delivery(later); }),
            "final output collision; choose another project name or output path");
  EXPECT_TRUE(fs::exists(stale));
}

TEST_F(WorkspaceTest, FailedWorkbookExportLeavesNothingInTheOutput) {
  const auto workspace = make_workspace();
  stage_package(*workspace);
  record_mappings(*workspace);

  // Interrupted while the workbook is being written.
  EXPECT_THROW(workspace->finalize_delivery(COMPLETED_AT, {}, "manual_or_default", {}, std::nullopt,
                                            [](std::string_view message, double) {
                                              // rfind from position 0 matches only at the start of
                                              // the message. The copying messages pass, and the
                                              // throw comes once the data folder has been prepared
                                              // and rows are being written.
                                              if (message.rfind("写入对应表", 0) == 0) throw OperationInterrupted();
                                            }),
               OperationInterrupted);
  expect_output_untouched();

  // The journal cannot be read.
  workspace->mapping_journal().close();
  // Written after close, so that the journal has let go of the file. 4096 bytes of x do not begin
  // with an SQLite header, so the next read has to fail.
  write_file(workspace->private_dir() / "mapping_journal.sqlite3", std::string(4096, 'x'));
  EXPECT_THROW(workspace->finalize_delivery(COMPLETED_AT), std::runtime_error);
  expect_output_untouched();
}

TEST_F(WorkspaceTest, UnsafeStagesFailWithTheirMessagesAndLeaveNothing) {
  const auto workspace = make_workspace();
  // Nothing has been staged, so the stage folder does not even exist; that is reported like a
  // package without files.
  EXPECT_EQ(testing::error_of<PathPolicyError>([&] { workspace->finalize_delivery(COMPLETED_AT); }),
            "safe package contains no files");
  expect_output_untouched();

  stage_package(*workspace);
  const fs::path stage = workspace->safe_stage_root();
  // Original text outside the stage: following a link to it would carry it into the folder meant
  // for analysis.
  write_file(folder_.path() / "elsewhere" / "notes.txt", "张三 original notes");
  // One link per round, to a file or to a folder, since a recursive copy meets the two in
  // different ways.
  struct Plant {
    fs::path link;
    bool to_folder;
  };
  for (const Plant& plant : {Plant{stage / "data" / "zz_notes.txt", false}, Plant{stage / "data" / "linked", true}}) {
    if (plant.to_folder) {
      fs::create_directory_symlink(folder_.path() / "elsewhere", plant.link);
    } else {
      fs::create_symlink(folder_.path() / "elsewhere" / "notes.txt", plant.link);
    }
    EXPECT_EQ(testing::error_of<PathPolicyError>([&] { workspace->finalize_delivery(COMPLETED_AT); }),
              "safe data folder cannot contain symbolic links")
        << plant.link;
    expect_output_untouched();
    // Removes the link and not its target, so the next round is refused for its own link alone.
    fs::remove(plant.link);
  }
}

TEST_F(WorkspaceTest, UnwritableOutputParentIsRefusedAtCreationAndDelivery) {
  // Everything runs as an unprivileged user, who owns the folders it works in.
  fs::permissions(folder_.path(), fs::perms::all);
  const fs::path root = folder_.path() / "open";
  fs::create_directories(root);
  // Open to everyone, because the unprivileged user has to create the private root and the output
  // folders in here.
  fs::permissions(root, fs::perms::all);
  ScopedEnvironment private_root("LARKSPAN_PRIVATE_ROOT", (root / "private").string());
  // Root may write whatever the mode bits say, so the refusals show only without privileges. Each
  // failed step returns its own number from 1 to 7, which tells from the final comparison where
  // the sequence stopped; 0 means it ran through.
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
      // The requested folder does not exist, and its parent does not allow creating it. The answer
      // has to be the same as for the locked folder itself.
      ProjectWorkspace::create("p", locked / "inner", fixed_key(), false);
      return 3;
    } catch (const PathPolicyError& error) {
      if (std::string(error.what()) != "output parent is not writable") return 4;
    }
    const fs::path output = root / "output";
    auto workspace = ProjectWorkspace::create("p", output, fixed_key(), false);
    stage_package(*workspace);
    // Locked only after creation has succeeded, so finalize_delivery has to find out for itself
    // instead of relying on the earlier check.
    fs::permissions(output, fs::perms::owner_read | fs::perms::owner_exec);
    try {
      workspace->finalize_delivery(COMPLETED_AT);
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

TEST_F(WorkspaceTest, RecoveryFileMustNotBeWrittenIntoTheOutput) {
  const auto workspace = make_workspace();
  fs::create_directories(workspace->output_parent() / "sub");
  fs::create_directory_symlink(workspace->output_parent() / "sub", folder_.path() / "sneaky");
  // Four ways to name a place in the output: directly, by way of a parent step, through a link
  // that lies outside, and the output folder itself. Comparing the paths as written would miss the
  // link.
  for (const fs::path& inside : {workspace->output_parent() / "project.lkrecovery",
                                 workspace->output_parent() / "sub" / ".." / "x.lkrecovery",
                                 folder_.path() / "sneaky" / "x.lkrecovery", workspace->output_parent()}) {
    EXPECT_EQ(testing::error_of<PathPolicyError>([&] { workspace->export_recovery(inside, PASSPHRASE); }),
              "recovery package must not be stored in the safe output directory")
        << inside;
  }
  // The folder name begins with the letters of "output", so a comparison of text instead of path
  // components would wrongly refuse it.
  const fs::path beside = folder_.path() / "output-recovery" / "project.lkrecovery";
  fs::create_directories(beside.parent_path());
  workspace->export_recovery(beside, PASSPHRASE);
  const Json payload = EncryptedTraceVault::read_recovery(beside, PASSPHRASE);
  EXPECT_EQ(payload["project_id"], workspace->project_id());
  // The metadata names no output folder; restore_recovery is given one by its caller.
  EXPECT_EQ(payload["metadata"],
            (Json{{"created_at", workspace->created_at()}, {"project_name", "Cardiology 张三 study"}}));
}

TEST_F(WorkspaceTest, RestoreRefusesBadPayloadsAndExistingProjects) {
  const fs::path recovery = folder_.path() / "crafted.lkrecovery";
  const std::string key = base64_encode(std::string(32, 'k'));
  // Only the first eight bytes of a vault, which is enough because each case has to fail before
  // the vault contents matter.
  const std::string vault = base64_encode(std::string("LRKVAULT"));
  struct Case {
    std::string json;
    std::string message;
  };
  // Each case breaks one thing: the identifier is missing, in lower case or contains the digit 1;
  // the vault is missing; the key is not base64 or decodes to 31 bytes instead of 32. A payload
  // that is an array has no identifier and gets that message.
  const std::vector<Case> cases = {
      {R"({"project_key":")" + key + R"(","vault":")" + vault + R"("})", "recovery package project identifier is invalid"},
      {R"({"project_id":"LK-PROJ-abcdefghijkl","project_key":")" + key + R"(","vault":")" + vault + R"("})",
       "recovery package project identifier is invalid"},
      {R"({"project_id":"LK-PROJ-ABCDEFGHIJK1","project_key":")" + key + R"(","vault":")" + vault + R"("})",
       "recovery package project identifier is invalid"},
      {R"({"project_id":"LK-PROJ-ABCDEFGHIJKL","project_key":")" + key + R"("})", "recovery package payload is damaged"},
      {R"({"project_id":"LK-PROJ-ABCDEFGHIJKL","project_key":"not base64!","vault":")" + vault + R"("})",
       "recovery package payload is damaged"},
      {R"({"project_id":"LK-PROJ-ABCDEFGHIJKL","project_key":")" + base64_encode(std::string(31, 'k')) +
           R"(","vault":")" + vault + R"("})",
       "recovery package project key is invalid"},
      {R"([1,2])", "recovery package project identifier is invalid"},
  };
  for (const Case& c : cases) {
    write_recovery(recovery, c.json);
    EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::restore_recovery(recovery, PASSPHRASE, output_); }),
              c.message)
        << c.json;
  }
  // Several cases carry this well-formed identifier, so a folder could have been made for it
  // before the later checks failed.
  EXPECT_FALSE(fs::exists(folder_.path() / "private" / "projects" / "LK-PROJ-ABCDEFGHIJKL"));

  // The project still lives on this computer.
  const auto workspace = make_workspace();
  const fs::path exported = folder_.path() / "keep" / "project.lkrecovery";
  workspace->export_recovery(exported, PASSPHRASE);
  EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::restore_recovery(exported, PASSPHRASE, output_); }),
            "this project already exists on this computer");
}

TEST_F(WorkspaceTest, OpenNeedsIntactMetadataAndAStoredKey) {
  // The folder does not exist at first and then holds three damaged files in turn; all four states
  // give the same message. The last file is valid JSON but lacks the other members.
  const fs::path missing = folder_.path() / "private" / "projects" / "LK-PROJ-AAAAAAAAAAAA";
  EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::open(missing); }), "project metadata is missing or damaged");
  for (const std::string damaged : {"{not json", "[]", R"({"project_id":"LK-PROJ-AAAAAAAAAAAA"})"}) {
    write_file(missing / "project.json", damaged);
    EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::open(missing); }), "project metadata is missing or damaged")
        << damaged;
  }

  // Without a persisted key the project cannot be opened; no Secret Service is reachable here.
  const auto workspace = make_workspace();
  workspace->close();
  // D-Bus clients find a session bus by its address, by a socket in the runtime folder or by
  // autolaunch on a display, so all three settings are changed.
  ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnvironment no_runtime("XDG_RUNTIME_DIR", folder_.path().string());
  ScopedEnvironment no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::open(workspace->private_dir()); }),
            "OS credential backend is unavailable");
}

// Needs the throwaway Secret Service of scripts/with-test-keyring.sh.
TEST_F(WorkspaceTest, KeyStoreRoundTripOpenAndRestore) {
  const char* marker = std::getenv("LARKSPAN_TEST_KEYRING");
  if (marker == nullptr || std::string(marker) != "1") {
    GTEST_SKIP() << "needs the throwaway Secret Service: run under scripts/with-test-keyring.sh (./test.sh does)";
  }
  // Without the last argument the key goes into the OS key store, from which open has to fetch it.
  auto created = ProjectWorkspace::create("Cardiology 张三 study", output_);
  const std::string project_id = created->project_id();
  const fs::path private_dir = created->private_dir();
  stage_package(*created);
  record_mappings(*created);
  const fs::path recovery = folder_.path() / "keep" / "project.lkrecovery";
  created->export_recovery(recovery, PASSPHRASE);
  const ProjectKey key = created->trace_factory().project_key();
  // Closed but not destroyed: its output_parent and created_at are still compared below.
  created->close();

  const auto opened = ProjectWorkspace::open(private_dir);
  EXPECT_EQ(opened->project_id(), project_id);
  EXPECT_EQ(opened->project_name(), "Cardiology 张三 study");
  EXPECT_EQ(opened->output_parent(), created->output_parent());
  EXPECT_EQ(opened->created_at(), created->created_at());
  EXPECT_EQ(opened->trace_factory().project_key(), key);
  EXPECT_TRUE(fs::exists(opened->safe_stage_root() / "SHA256SUMS.txt"));  // staging kept
  // Delivers from the stage and journal that the first workspace left on disk, without staging
  // anything again.
  EXPECT_NO_THROW(opened->finalize_delivery(COMPLETED_AT));
  opened->close();

  // Another computer: the private folder is gone; the recovery file brings the project back.
  fs::remove_all(private_dir);
  const fs::path other_output = folder_.path() / "other-output";
  const auto restored = ProjectWorkspace::restore_recovery(recovery, PASSPHRASE, other_output);
  EXPECT_EQ(restored->project_id(), project_id);
  EXPECT_EQ(restored->project_name(), "Cardiology 张三 study");
  EXPECT_EQ(restored->created_at(), created->created_at());
  EXPECT_EQ(restored->output_parent(), fs::weakly_canonical(other_output));
  EXPECT_EQ(mode_of(private_dir / "project.lkvault.enc"), 0600u);
  EXPECT_TRUE(fs::is_directory(private_dir / "staging"));
  restored->close();
  // Opening once more shows that the new output folder was saved with the project and not just
  // held in memory.
  EXPECT_EQ(ProjectWorkspace::open(private_dir)->output_parent(), fs::weakly_canonical(other_output));
}

}  // namespace
}  // namespace larkspan
