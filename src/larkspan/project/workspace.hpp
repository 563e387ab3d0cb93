// One de-identification project on this computer: a private folder under the application's
// private root holding the encrypted vault, the mapping journal, the project metadata and the
// staging area where the safe package is assembled; and the user's output location, where the
// delivery is later published (see deliver/publication.hpp).
//
// Layout of the private folder "projects"/{project id}/ (owner-only): "project.json",
// "project.lkvault.enc", "mapping_journal.sqlite3", "staging"/"safe_package"/, and
// "project.lock", which every process holding the project keeps locked (shared) so that no
// other process removes it as abandoned.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/vault.hpp"

namespace larkspan {

inline constexpr std::string_view PROJECTS_FOLDER_NAME = "projects";
inline constexpr std::string_view PROJECT_METADATA_FILENAME = "project.json";
inline constexpr std::string_view VAULT_FILENAME = "project.lkvault.enc";
inline constexpr std::string_view MAPPING_JOURNAL_FILENAME = "mapping_journal.sqlite3";
inline constexpr std::string_view PROJECT_LOCK_FILENAME = "project.lock";
inline constexpr std::string_view STAGING_FOLDER_NAME = "staging";
inline constexpr std::string_view SAFE_PACKAGE_FOLDER_NAME = "safe_package";
inline constexpr std::string_view OUTPUT_NOT_WRITABLE = "output parent is not writable";
inline constexpr std::string_view OUTPUT_COLLISION =
    "final output collision; choose another project name or output path";

// Used by one thread at a time; takes no locks. The vault, journal and trace factory it owns
// are handed out by reference and live as long as the workspace, which therefore never moves.
class ProjectWorkspace {
 public:
  // A new project with a new identifier: private folder with an emptied staging folder, output
  // parent resolved and created, the given key or a fresh random one, a saved vault and
  // "project.json". With `persist_key` the key goes to the OS credential store.
  // Throws PathPolicyError "output parent is not writable"; key-store and vault errors
  // (VaultError) and file-system errors propagate.
  static std::unique_ptr<ProjectWorkspace> create(std::string project_name, const std::filesystem::path& output_parent,
                                                  const std::optional<ProjectKey>& project_key = std::nullopt,
                                                  bool persist_key = true);
  // Reopens a project from its private folder with the key from the OS credential store; the
  // staging folder is kept as it is. Throws VaultError "project metadata is missing or damaged";
  // key-store and vault errors propagate.
  static std::unique_ptr<ProjectWorkspace> open(const std::filesystem::path& private_dir);
  // Rebuilds a project on this computer from a recovery file and stores its key in the OS
  // credential store. Throws VaultError "recovery package project identifier is invalid",
  // "recovery package payload is damaged", "recovery package project key is invalid" or "this
  // project already exists on this computer"; the vault's recovery errors propagate. A failure
  // after the private folder was made leaves it behind.
  static std::unique_ptr<ProjectWorkspace> restore_recovery(const std::filesystem::path& recovery_path,
                                                            std::string_view passphrase,
                                                            const std::filesystem::path& output_parent);

  ProjectWorkspace(const ProjectWorkspace&) = delete;
  ProjectWorkspace& operator=(const ProjectWorkspace&) = delete;
  ~ProjectWorkspace();

  const std::string& project_id() const noexcept { return project_id_; }
  const std::string& project_name() const noexcept { return project_name_; }
  // Absolute, links resolved.
  const std::filesystem::path& output_parent() const noexcept { return output_parent_; }
  const std::filesystem::path& private_dir() const noexcept { return private_dir_; }
  const std::filesystem::path& staging_dir() const noexcept { return staging_dir_; }
  const std::string& created_at() const noexcept { return created_at_; }
  EncryptedTraceVault& vault() noexcept { return vault_; }
  MappingJournal& mapping_journal() noexcept { return mapping_journal_; }
  const TraceFactory& trace_factory() const noexcept { return trace_factory_; }

  // staging/safe_package, created owner-only with its parents when missing.
  std::filesystem::path safe_stage_root() const;


  // Writes the passphrase-protected recovery file. Throws PathPolicyError "recovery package
  // must not be stored in the safe output directory" for a path at or under the output parent
  // (links resolved); the vault's errors propagate.
  void export_recovery(const std::filesystem::path& recovery_path, std::string_view passphrase);

  // Closes the journal, then the vault (unsaved vault changes are lost). Idempotent.
  void close();
  // Closes the project, removes its private folder and its key from the OS credential store: for
  // a run that failed before it recorded anything a user could come back to. Never throws.
  void discard() noexcept;
  // Removes the project at `private_dir` and its stored key when no live process holds it and
  // `abandoned` (asked while this process holds it) agrees; false when kept. A folder without
  // a lock file is judged the same way. Never throws for the removal itself.
  static bool discard_if_abandoned(const std::filesystem::path& private_dir,
                                   const std::function<bool(const std::filesystem::path&)>& abandoned);

 private:
  ProjectWorkspace(std::string project_id, std::string project_name, std::filesystem::path output_parent,
                   std::filesystem::path private_dir, EncryptedTraceVault vault, const ProjectKey& key,
                   std::string created_at, FileDescriptor lock);

  void _write_metadata(bool key_stored) const;

  std::string project_id_;
  std::string project_name_;
  std::filesystem::path output_parent_;
  std::filesystem::path private_dir_;
  std::filesystem::path staging_dir_;
  std::string created_at_;
  FileDescriptor lock_;
  EncryptedTraceVault vault_;
  MappingJournal mapping_journal_;
  TraceFactory trace_factory_;
};

}  // namespace larkspan
