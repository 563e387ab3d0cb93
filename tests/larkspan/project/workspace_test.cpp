/*
 * These tests drive a project workspace through its life on disk: creation, export of a recovery
 * file, restore, reopening and discarding. The fixture points LARKSPAN_PRIVATE_ROOT at a folder
 * inside its temporary folder, so private project folders and published output both land there.
 * Most tests supply a fixed key and store nothing, which lets them run without a key store; the
 * last one needs a real Secret Service and skips itself otherwise. Refusals are checked by error
 * type and exact message, so rewording a message breaks a test.
 */
#include "larkspan/project/workspace.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "larkspan/base/base64.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::write_file;

// Both the crafted recovery files and the restore calls use this passphrase. If they differed,
// decryption would fail before the payload checks under test were reached.
constexpr const char* PASSPHRASE = "correct horse battery";
constexpr const char* COMPLETED_AT = "2026-12-14T07:40:46+00:00";

// Byte i is seed + 11 * i, reduced to eight bits by the cast. With seed 3 the key starts 3, 14,
// 25, and at index 23 the sum 256 wraps to 0.
ProjectKey fixed_key(unsigned char seed = 3) {
  ProjectKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + i * 11);
  return key;
}


// lstat does not follow a symbolic link, so a link would report its own mode. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so comparing with 0700 also proves those
// are clear.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A recovery file (version 1: uncompressed JSON) with any payload, sealed independently.
void write_recovery(const fs::path& path, const std::string& json) {
  // The salt is 16 bytes. The nonce is 12, the default IV length for GCM in OpenSSL, so no call to
  // set the length is needed.
  const std::string salt = "salt-sixteen-byt";
  const std::string nonce = "twelve-nonce";
  // One derivation serves every crafted file: the salt is fixed.
  static const std::array<unsigned char, 32> key = [&] {
    std::array<unsigned char, 32> derived{};
    // Three passes over 65536 KiB (64 MiB) with two lanes give 32 bytes, the key size of AES-256.
    // The reader must arrive at the same key, so these costs have to match the ones it uses. The
    // work is slow enough to be worth doing once.
    argon2id_hash_raw(3, 65536, 2, PASSPHRASE, std::strlen(PASSPHRASE), salt.data(), salt.size(), derived.data(), 32);
    return derived;
  }();
  // Eight marker bytes and a version byte. They are stored in clear text but also authenticated
  // below, so the reader must feed in the same nine bytes.
  const std::string header = std::string("LRKREC01") + '\x01';
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as its plaintext; the extra 16 bytes hold the tag.
  std::string sealed(json.size() + 16, '\0');
  int length = 0;
  EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output buffer makes OpenSSL take the input as additional authenticated data. This has
  // to come before the plaintext.
  EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(header.data()),
                    static_cast<int>(header.size()));
  EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(sealed.data()), &length,
                    reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
  // GCM has no padding to flush, so no output buffer is needed, but the tag can be read only after
  // this call.
  EVP_EncryptFinal_ex(context.get(), nullptr, &length);
  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + json.size());
  // The layout is header 9, salt 16, nonce 12, ciphertext n, tag 16. The five-byte payload [1,2]
  // therefore makes a file of 58 bytes.
  write_file(path, header + salt + nonce + sealed);
}

class WorkspaceTest : public ::testing::Test {
 protected:
  // The key is supplied and the last argument is false, so creation does not depend on a key
  // store. Such a project cannot be reopened later, which the open test relies on.
  std::unique_ptr<ProjectWorkspace> make_workspace(const std::string& name = "Cardiology 张三 study") {
    return ProjectWorkspace::create(name, output_, fixed_key(), false);
  }

  // A staged file, as a run leaves one.
  static void stage_package(ProjectWorkspace& workspace) {
    write_file(workspace.safe_stage_root() / "SHA256SUMS.txt", "");
  }

  static void record_mappings(ProjectWorkspace& workspace) {
    Pseudonymizer pseudonymizer(workspace.trace_factory(), workspace.vault(), &workspace.mapping_journal());
    // Offsets are half-open and count characters, not UTF-8 bytes: the name is 0 to 2, the space
    // is 2, and the ten-character date is 3 to 13. In bytes the name alone would end at 6.
    pseudonymizer.transform_text("张三 2024-01-05", {Entity{EntityType::PERSON, 0, 2, "张三", 1.0, Severity::HIGH, "t", "t"},
                                                   Entity{EntityType::DATE, 3, 13, "2024-01-05", 1.0, Severity::HIGH, "t", "t"}},
                                 "case-1");
  }

  // Members are initialised in declaration order and the two below read this path, so the folder
  // must stay first.
  TemporaryFolder folder_;
  ScopedEnvironment private_root_{"LARKSPAN_PRIVATE_ROOT", (folder_.path() / "private").string()};
  fs::path output_ = folder_.path() / "output";
};

TEST_F(WorkspaceTest, CreateLaysOutAPrivateProject) {
  fs::create_directories(folder_.path() / "real-output");
  // The output is requested through a link, in a subfolder that does not exist yet. Creation must
  // make the folder and record its resolved location.
  fs::create_directory_symlink(folder_.path() / "real-output", folder_.path() / "linked-output");
  const auto workspace = ProjectWorkspace::create("Cardiology 张三 study", folder_.path() / "linked-output" / "new",
                                                  fixed_key(), false);
  const fs::path private_dir = folder_.path() / "private" / "projects" / workspace->project_id();
  EXPECT_EQ(workspace->private_dir(), private_dir);
  EXPECT_EQ(workspace->output_parent(), fs::canonical(folder_.path()) / "real-output" / "new");
  EXPECT_TRUE(fs::is_directory(workspace->output_parent()));
  EXPECT_EQ(mode_of(private_dir), 0700u);
  EXPECT_EQ(mode_of(private_dir / "staging"), 0700u);
  // The stage root checked next is therefore only a path at this point; nothing has created it.
  EXPECT_TRUE(fs::is_empty(private_dir / "staging"));
  EXPECT_EQ(workspace->safe_stage_root(), private_dir / "staging" / "safe_package");
  EXPECT_EQ(workspace->trace_factory().project_key(), fixed_key());

  const std::string metadata = read_file(private_dir / "project.json");
  EXPECT_EQ(mode_of(private_dir / "project.json"), 0600u);
  const Json expected = {{"project_id", workspace->project_id()},
                         {"project_name", "Cardiology 张三 study"},
                         {"created_at", workspace->created_at()},
                         {"output_parent", workspace->output_parent().string()},
                         {"vault_path", (private_dir / "project.lkvault.enc").string()},
                         {"key_stored", false}};
  EXPECT_EQ(metadata, expected.dump(2));  // member order, no trailing line break, UTF-8 as is
  // The time varies, so only its length is checked: date 10, the T 1, time 8 and offset 6 make 25.
  EXPECT_EQ(workspace->created_at().size(), 25u);

  // The vault was saved under the project's own identifier and key.
  EXPECT_EQ(read_file(private_dir / "project.lkvault.enc").substr(0, 8), "LRKVAULT");
  EXPECT_NO_THROW(EncryptedTraceVault::load(workspace->project_id(), fixed_key(), private_dir / "project.lkvault.enc"));
}

TEST_F(WorkspaceTest, RecoveryFileMustNotBeWrittenIntoTheOutput) {
  const auto workspace = make_workspace();
  fs::create_directories(workspace->output_parent() / "sub");
  // This link lies outside the output but leads into it, so comparing the paths as written would
  // miss it.
  fs::create_directory_symlink(workspace->output_parent() / "sub", folder_.path() / "sneaky");
  for (const fs::path& inside : {workspace->output_parent() / "project.lkrecovery",
                                 workspace->output_parent() / "sub" / ".." / "x.lkrecovery",
                                 folder_.path() / "sneaky" / "x.lkrecovery", workspace->output_parent()}) {
    EXPECT_EQ(testing::error_of<PathPolicyError>([&] { workspace->export_recovery(inside, PASSPHRASE); }),
              "recovery package must not be stored in the safe output directory")
        << inside;
  }
  // The folder name begins with the same text as the output folder, "output". A plain string
  // prefix test would wrongly refuse it; the comparison has to go by whole path components.
  const fs::path beside = folder_.path() / "output-recovery" / "project.lkrecovery";
  fs::create_directories(beside.parent_path());
  workspace->export_recovery(beside, PASSPHRASE);
  const Json payload = EncryptedTraceVault::read_recovery(beside, PASSPHRASE);
  EXPECT_EQ(payload["project_id"], workspace->project_id());
  // Exact equality shows that the metadata carries no output path, which is why a restore is told
  // where to publish.
  EXPECT_EQ(payload["metadata"],
            (Json{{"created_at", workspace->created_at()}, {"project_name", "Cardiology 张三 study"}}));
}

TEST_F(WorkspaceTest, RestoreRefusesBadPayloadsAndExistingProjects) {
  const fs::path recovery = folder_.path() / "crafted.lkrecovery";
  const std::string key = base64_encode(std::string(32, 'k'));
  const std::string vault = base64_encode(std::string("LRKVAULT"));
  struct Case {
    std::string json;
    std::string message;
  };
  // The first three cases lack an identifier, use lower case, or end in the digit 1. The next
  // three have an acceptable identifier, so they get past that check and fail on a missing vault,
  // undecodable text, or a key of 31 bytes instead of 32. The array has no identifier to find and
  // is reported as such.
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
  // Three of the cases carried this acceptable identifier, so a refused restore must not leave a
  // folder behind.
  EXPECT_FALSE(fs::exists(folder_.path() / "private" / "projects" / "LK-PROJ-ABCDEFGHIJKL"));

  // The project still lives on this computer.
  const auto workspace = make_workspace();
  const fs::path exported = folder_.path() / "keep" / "project.lkrecovery";
  workspace->export_recovery(exported, PASSPHRASE);
  EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::restore_recovery(exported, PASSPHRASE, output_); }),
            "this project already exists on this computer");
}

TEST_F(WorkspaceTest, OpenNeedsIntactMetadataAndAStoredKey) {
  const fs::path missing = folder_.path() / "private" / "projects" / "LK-PROJ-AAAAAAAAAAAA";
  EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::open(missing); }), "project metadata is missing or damaged");
  // Unparsable text, valid JSON that is not an object, and an object lacking the other members all
  // have to give the same error.
  for (const std::string damaged : {"{not json", "[]", R"({"project_id":"LK-PROJ-AAAAAAAAAAAA"})"}) {
    write_file(missing / "project.json", damaged);
    EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::open(missing); }), "project metadata is missing or damaged")
        << damaged;
  }

  // Without a persisted key the project cannot be opened; no Secret Service is reachable here.
  const auto workspace = make_workspace();
  workspace->close();
  // D-Bus clients can find a session bus through its address, through a socket in the runtime
  // folder, or by autolaunch from the display. All three routes are closed so the result is the
  // same on a desktop with a running keyring.
  ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnvironment no_runtime("XDG_RUNTIME_DIR", folder_.path().string());
  ScopedEnvironment no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::open(workspace->private_dir()); }),
            "OS credential backend is unavailable");
}

// Failed runs must not leave projects nobody can open; projects in use must never be taken.
TEST_F(WorkspaceTest, DiscardedAndHalfMadeProjectsLeaveNothingAndHeldOnesStay) {
  const fs::path projects = folder_.path() / "private" / "projects";
  {
    ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnvironment no_runtime("XDG_RUNTIME_DIR", folder_.path().string());
    ScopedEnvironment no_display("DISPLAY", std::nullopt);
    // No key is given and storing is requested, so creation must fail and clean up whatever it had
    // begun.
    EXPECT_EQ(testing::error_of<VaultError>([&] { ProjectWorkspace::create("p", output_, std::nullopt, true); }),
              "OS credential backend is unavailable");
  }
  EXPECT_TRUE(!fs::exists(projects) || fs::is_empty(projects));

  const auto always = [](const fs::path&) { return true; };
  auto held = make_workspace();
  const fs::path held_dir = held->private_dir();
  // The callback agrees to the removal, yet the open workspace still prevents it.
  EXPECT_FALSE(ProjectWorkspace::discard_if_abandoned(held_dir, always));
  EXPECT_TRUE(fs::exists(held_dir / "project.json"));
  held->discard();
  EXPECT_FALSE(fs::exists(held_dir));

  auto released = make_workspace();
  const fs::path released_dir = released->private_dir();
  // Destroying the object releases the project but leaves its files, unlike discard() above.
  released.reset();
  // Being released is not enough: the callback can still veto the removal.
  EXPECT_FALSE(ProjectWorkspace::discard_if_abandoned(released_dir, [](const fs::path&) { return false; }));
  EXPECT_TRUE(fs::exists(released_dir / "project.json"));
  EXPECT_TRUE(ProjectWorkspace::discard_if_abandoned(released_dir, always));
  EXPECT_FALSE(fs::exists(released_dir));
}

// Needs the throwaway Secret Service of scripts/with-test-keyring.sh.
TEST_F(WorkspaceTest, KeyStoreRoundTripOpenAndRestore) {
  // Only the exact value 1 enables this test, so an ordinary run does not write to the user's own
  // keyring.
  const char* marker = std::getenv("LARKSPAN_TEST_KEYRING");
  if (marker == nullptr || std::string(marker) != "1") {
    GTEST_SKIP() << "needs the throwaway Secret Service: run under scripts/with-test-keyring.sh (./test.sh does)";
  }
  auto created = ProjectWorkspace::create("Cardiology 张三 study", output_);
  const std::string project_id = created->project_id();
  const fs::path private_dir = created->private_dir();
  stage_package(*created);
  record_mappings(*created);
  const fs::path recovery = folder_.path() / "keep" / "project.lkrecovery";
  created->export_recovery(recovery, PASSPHRASE);
  // Copied before closing, for comparison with the key that open() fetches from the key store.
  const ProjectKey key = created->trace_factory().project_key();
  created->close();

  const auto opened = ProjectWorkspace::open(private_dir);
  EXPECT_EQ(opened->project_id(), project_id);
  EXPECT_EQ(opened->project_name(), "Cardiology 张三 study");
  EXPECT_EQ(opened->output_parent(), created->output_parent());
  EXPECT_EQ(opened->created_at(), created->created_at());
  EXPECT_EQ(opened->trace_factory().project_key(), key);
  EXPECT_TRUE(fs::exists(opened->safe_stage_root() / "SHA256SUMS.txt"));  // staging kept
  opened->close();

  // Another computer: the private folder is gone; the recovery file brings the project back.
  fs::remove_all(private_dir);
  const fs::path other_output = folder_.path() / "other-output";
  // Identifier, name and creation time come from the recovery file, while the output folder comes
  // from the argument.
  const auto restored = ProjectWorkspace::restore_recovery(recovery, PASSPHRASE, other_output);
  EXPECT_EQ(restored->project_id(), project_id);
  EXPECT_EQ(restored->project_name(), "Cardiology 张三 study");
  EXPECT_EQ(restored->created_at(), created->created_at());
  EXPECT_EQ(restored->output_parent(), fs::weakly_canonical(other_output));
  EXPECT_EQ(mode_of(private_dir / "project.lkvault.enc"), 0600u);
  EXPECT_TRUE(fs::is_directory(private_dir / "staging"));
  restored->close();
  // Opening again from disk proves that the restore saved the new output folder in the metadata
  // and that the key can be found.
  EXPECT_EQ(ProjectWorkspace::open(private_dir)->output_parent(), fs::weakly_canonical(other_output));
}

}  // namespace
}  // namespace larkspan
