/*
 * Creates, reopens, restores, closes and removes a project by tying together four things: a
 * private folder, a lock on it, a key and an encrypted vault. The three factory functions each
 * gather a key and a vault under the lock and hand them to one private constructor. After that the
 * workspace owns the lock until it is destroyed. The metadata file links the runs: it is written
 * at creation or restore, read on reopening, and consulted before removal to decide whether a
 * stored key must go too. Removal therefore reads it before deleting the folder.
 */
#include "larkspan/project/workspace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>

#include "larkspan/base/base64.hpp"
#include "larkspan/project/key_store.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/secret_bytes.hpp"
#include "larkspan/base/settings.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

fs::path without_trailing_separator(fs::path path) {
  // "/a/b/" has an empty filename and becomes "/a/b", so that two spellings of one folder compare
  // equal. The root "/" has no relative part and is kept as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Absolute, "~" expanded, links resolved where they exist.
fs::path resolved_path(const fs::path& given) {
  // The "~" must go first: fs::absolute would turn "~/out" into a folder named "~" under the
  // current directory. weakly_canonical accepts a path whose last parts do not exist yet.
  return without_trailing_separator(fs::weakly_canonical(fs::absolute(expand_user(given))));
}

// Creates the output parent with its parents; a creation refused for lack of access reads as
// the same policy failure as an existing folder without access.
fs::path prepare_output_parent(const fs::path& given, bool require_access) {
  const fs::path path = resolved_path(given);
  try {
    // Does nothing for a folder that already exists, whatever its permissions, which is why access
    // is tested separately below.
    fs::create_directories(path);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::permission_denied || error.code() == std::errc::read_only_file_system) {
      throw PathPolicyError(std::string(OUTPUT_NOT_WRITABLE));
    }
    throw;
  }
  if (require_access && !can_write_and_search(path)) throw PathPolicyError(std::string(OUTPUT_NOT_WRITABLE));
  return path;
}

// A missing member, a member that is not a string and a value that is not an object all give an
// empty string, so callers test one condition for all of them.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

fs::path project_folder(std::string_view project_id) {
  return app_private_root() / PROJECTS_FOLDER_NAME / std::string(project_id);
}

// Held shared for the life of the workspace; a sweep for abandoned projects takes it exclusively.
FileDescriptor hold_project_lock(const fs::path& private_dir) {
  const fs::path path = private_dir / PROJECT_LOCK_FILENAME;
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC keeps a program
  // started from this process from inheriting the descriptor, which would hold the lock after the
  // workspace is gone.
  FileDescriptor lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) throw_errno("cannot open the project lock " + path.string());
  // Shared locks coexist, so several processes can hold one project. LOCK_NB makes a conflict with
  // the exclusive lock of discard_if_abandoned fail at once instead of waiting for a folder that
  // is about to vanish.
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) throw VaultError("the project is being removed by another run");
  return lock;
}

// Makes the folders, taking the lock before anything else goes in.
FileDescriptor make_project_folders(const fs::path& private_dir) {
  ensure_private_directory(private_dir.parent_path());
  ensure_private_directory(private_dir);
  FileDescriptor lock = hold_project_lock(private_dir);
  ensure_private_directory(private_dir / STAGING_FOLDER_NAME);
  return lock;
}

void remove_project_folder(const fs::path& private_dir, bool forget_key) noexcept {
  std::error_code ignored;
  fs::remove_all(private_dir, ignored);
  if (!forget_key) return;
  try {
    // The folder is named after the project identifier, so the key can still be found once the
    // metadata is gone.
    ProjectKeyStore(private_dir).forget(private_dir.filename().string());
  } catch (...) {
    // Best effort: the folder that made the key useful is gone already.
  }
}

// Whether project.json says the key went to the credential store; projects of earlier versions
// do not say, and may have stored it.
bool key_may_be_stored(const fs::path& private_dir) {
  std::ifstream in(private_dir / PROJECT_METADATA_FILENAME, std::ios::binary);
  // With exceptions turned off, damaged text parses to a discarded value, which is not an object.
  // Only a readable file with "key_stored" set to false gives false here; all doubt leads to an
  // attempt to forget the key.
  const Json metadata = in ? Json::parse(in, nullptr, false) : Json();
  const auto found = metadata.is_object() ? metadata.find("key_stored") : metadata.end();
  return !metadata.is_object() || found == metadata.end() || !found->is_boolean() || found->get<bool>();
}

}  // namespace

// Members are initialised in the order the class declares them, so the staging path is built from
// the member private_dir_, the parameter having been moved from. The lock is declared before the
// vault and the journal and so is released after both are destroyed.
ProjectWorkspace::ProjectWorkspace(std::string project_id, std::string project_name, fs::path output_parent,
                                   fs::path private_dir, EncryptedTraceVault vault, const ProjectKey& key,
                                   std::string created_at, FileDescriptor lock)
    : project_id_(std::move(project_id)),
      project_name_(std::move(project_name)),
      output_parent_(std::move(output_parent)),
      private_dir_(std::move(private_dir)),
      staging_dir_(private_dir_ / STAGING_FOLDER_NAME),
      created_at_(std::move(created_at)),
      lock_(std::move(lock)),
      vault_(std::move(vault)),
      mapping_journal_(private_dir_ / MAPPING_JOURNAL_FILENAME, key),
      trace_factory_(key) {}

ProjectWorkspace::~ProjectWorkspace() = default;

std::unique_ptr<ProjectWorkspace> ProjectWorkspace::create(std::string project_name, const fs::path& output_parent,
                                                           const std::optional<ProjectKey>& project_key,
                                                           bool persist_key) {
  std::string project_id = new_project_id();
  // Resolved before the private folder is made, so a refused output leaves no empty project.
  fs::path output = prepare_output_parent(output_parent, true);
  const fs::path private_dir = project_folder(project_id);
  fs::remove_all(private_dir / STAGING_FOLDER_NAME);
  FileDescriptor lock = make_project_folders(private_dir);
  // A project that could not be made whole is not left behind.
  try {
    ProjectKey key{};
    if (project_key) {
      key = *project_key;
    } else {
      std::vector<unsigned char> drawn = secure_random_bytes(key.size());
      // Wipes the temporary buffer when this branch ends, also if the copy is cut short by an
      // exception.
      WipeOnExit wipe_drawn(drawn);
      std::copy(drawn.begin(), drawn.end(), key.begin());
    }
    EncryptedTraceVault vault(project_id, key, private_dir / VAULT_FILENAME);
    if (persist_key) ProjectKeyStore(private_dir).store(project_id, key);

    std::unique_ptr<ProjectWorkspace> workspace(new ProjectWorkspace(project_id, std::move(project_name),
                                                                     std::move(output), private_dir, std::move(vault),
                                                                     key, utc_now_iso(), std::move(lock)));
    workspace->_write_metadata(persist_key);
    // Audited before the save so that the first image on disk already holds the entry. Without
    // that save there would be no vault file for open() to load.
    workspace->vault_.audit("project_created", Json{{"project_id", project_id}});
    workspace->vault_.save();
    return workspace;
  } catch (...) {
    // Unwinding has already destroyed the workspace and the vault made inside the try block, so
    // their files are closed before the folder is removed.
    remove_project_folder(private_dir, persist_key);
    throw;
  }
}

std::unique_ptr<ProjectWorkspace> ProjectWorkspace::open(const fs::path& private_dir) {
  Json metadata;
  {
    std::ifstream in(private_dir / PROJECT_METADATA_FILENAME, std::ios::binary);
    metadata = in ? Json::parse(in, nullptr, false) : Json();
  }
  const std::string project_id = text_member(metadata, "project_id");
  const std::string output_parent = text_member(metadata, "output_parent");
  // The order matters: an empty identifier ends the test first, so the member lookups run only on
  // a real object. A missing name is then inserted as null and fails the string test.
  if (project_id.empty() || output_parent.empty() || !metadata["project_name"].is_string() ||
      !metadata["created_at"].is_string()) {
    throw VaultError("project metadata is missing or damaged");
  }
  // Taken before the key and the vault are read, so that a sweep cannot remove them halfway
  // through.
  FileDescriptor lock = hold_project_lock(private_dir);
  const ProjectKey key = ProjectKeyStore(private_dir).load(project_id);
  EncryptedTraceVault vault = EncryptedTraceVault::load(project_id, key, private_dir / VAULT_FILENAME);
  ensure_private_directory(private_dir / STAGING_FOLDER_NAME);
  // The output parent is used as recorded, without resolving it again or testing access.
  return std::unique_ptr<ProjectWorkspace>(new ProjectWorkspace(
      project_id, metadata["project_name"].get<std::string>(), fs::path(output_parent), private_dir,
      std::move(vault), key, metadata["created_at"].get<std::string>(), std::move(lock)));
}

std::unique_ptr<ProjectWorkspace> ProjectWorkspace::restore_recovery(const fs::path& recovery_path,
                                                                     std::string_view passphrase,
                                                                     const fs::path& output_parent) {
  const Json payload = EncryptedTraceVault::read_recovery(recovery_path, passphrase);
  const std::string project_id = text_member(payload, "project_id");
  // The identifier comes from the file and becomes a folder name below, so its form is checked
  // before a path is built from it.
  if (!is_project_id(project_id)) throw VaultError("recovery package project identifier is invalid");

  std::optional<std::vector<unsigned char>> key_bytes = base64_decode(text_member(payload, "project_key"));
  const std::optional<std::vector<unsigned char>> vault_bytes = base64_decode(text_member(payload, "vault"));
  // A missing member reaches the decoder as an empty string, so presence is tested separately from
  // whether decoding worked.
  if (!payload.contains("project_key") || !payload.contains("vault") || !key_bytes || !vault_bytes) {
    throw VaultError("recovery package payload is damaged");
  }
  WipeOnExit wipe_key_bytes(*key_bytes);
  ProjectKey key{};
  // Must precede the copy, which would write past the fixed-size key if the decoded one were
  // longer.
  if (key_bytes->size() != key.size()) throw VaultError("recovery package project key is invalid");
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());

  const fs::path private_dir = project_folder(project_id);
  // Checked before anything is created, because the write below would replace the vault of an
  // existing project.
  if (entry_exists(private_dir)) throw VaultError("this project already exists on this computer");
  FileDescriptor lock = make_project_folders(private_dir);
  atomic_write_bytes(private_dir / VAULT_FILENAME,
                     std::string_view(reinterpret_cast<const char*>(vault_bytes->data()), vault_bytes->size()));
  // The bytes were written still encrypted; loading them proves that key, identifier and image
  // belong together.
  EncryptedTraceVault vault = EncryptedTraceVault::load(project_id, key, private_dir / VAULT_FILENAME);

  const Json metadata = payload.contains("metadata") && payload["metadata"].is_object() ? payload["metadata"]
                                                                                          : Json::object();
  std::string project_name = text_member(metadata, "project_name");
  if (project_name.empty()) project_name = "Recovered project";
  std::string created_at = text_member(metadata, "created_at");
  if (created_at.empty()) created_at = utc_now_iso();

  // Passing false lets a project be restored although its existing output folder cannot be written
  // now. A folder that cannot be created is still refused.
  fs::path output = prepare_output_parent(output_parent, false);
  std::unique_ptr<ProjectWorkspace> workspace(new ProjectWorkspace(project_id, std::move(project_name),
                                                                   std::move(output), private_dir, std::move(vault),
                                                                   key, std::move(created_at), std::move(lock)));
  workspace->_write_metadata(true);
  ProjectKeyStore(private_dir).store(project_id, key);
  workspace->vault_.audit("project_restored_from_recovery", Json{{"project_id", project_id}});
  workspace->vault_.save();
  return workspace;
}

void ProjectWorkspace::_write_metadata(bool key_stored) const {
  Json metadata = Json::object();
  metadata["project_id"] = project_id_;
  metadata["project_name"] = project_name_;
  metadata["created_at"] = created_at_;
  metadata["output_parent"] = output_parent_.string();
  metadata["vault_path"] = fs::absolute(vault_.vault_path()).string();
  metadata["key_stored"] = key_stored;
  // The text is built before the file is touched: a name or path that is not valid UTF-8 makes
  // dump() throw and leaves the existing metadata alone.
  atomic_write_text(private_dir_ / PROJECT_METADATA_FILENAME, metadata.dump(2));
}

fs::path ProjectWorkspace::safe_stage_root() const {
  const fs::path root = staging_dir_ / SAFE_PACKAGE_FOLDER_NAME;
  // An existing folder is returned with its contents and permissions unchanged.
  if (!fs::is_directory(root)) {
    fs::create_directories(root);
    ensure_private_directory(root);
  }
  return root;
}

void ProjectWorkspace::export_recovery(const fs::path& recovery_path, std::string_view passphrase) {
  const fs::path target = resolved_path(recovery_path);
  // Both sides are resolved so that real locations are compared. With output parent "/data/out",
  // the path "/data/x/../out/r" becomes "/data/out/r" and is refused.
  if (is_relative_to(target, resolved_path(output_parent_))) {
    throw PathPolicyError("recovery package must not be stored in the safe output directory");
  }
  // restore_recovery() reads these two members back to give the rebuilt project its name and
  // creation time.
  vault_.export_recovery(recovery_path, passphrase, Json{{"project_name", project_name_}, {"created_at", created_at_}});
}

void ProjectWorkspace::close() {
  // The vault closes even when the journal's final commit fails.
  struct VaultCloser {
    EncryptedTraceVault& vault;
    ~VaultCloser() { vault.close(); }
  } closer{vault_};
  // The closer's destructor runs after this call, on return or during unwinding. The project lock
  // is not released here but stays with the object.
  mapping_journal_.close();
}

void ProjectWorkspace::discard() noexcept {
  try {
    close();
  } catch (...) {
    // Everything it would have saved is being removed.
  }
  // The key question is an argument, so it is answered from the metadata before the folder is
  // deleted. The lock is still held during the removal.
  remove_project_folder(private_dir_, key_may_be_stored(private_dir_));
}

bool ProjectWorkspace::discard_if_abandoned(const fs::path& private_dir,
                                            const std::function<bool(const fs::path&)>& abandoned) {
  const fs::path lock_path = private_dir / PROJECT_LOCK_FILENAME;
  FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  // A shared lock held through another descriptor blocks this one, even within the same process.
  // The exclusive lock lasts until the function returns, so a workspace trying to open the project
  // during the removal gets an error.
  if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Its owner may have finished between the caller's look and the lock.
  if (!abandoned(private_dir)) return false;
  remove_project_folder(private_dir, key_may_be_stored(private_dir));
  return true;
}

}  // namespace larkspan
