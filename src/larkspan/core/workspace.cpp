/*
 * Creates, reopens and restores projects and publishes their deliveries. A project has a private
 * folder for its metadata, vault, mapping journal and staged files, and an output parent that
 * receives finished deliveries. create and restore_recovery write what open later reads: metadata,
 * vault and, unless create is told not to, the key. Files placed under safe_stage_root are copied
 * by finalize_delivery into a hidden folder, joined there by the mapping workbook, checked and
 * published by a rename, after which the vault records the delivery. close ends the use of journal
 * and vault.
 */
#include "larkspan/core/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>

#include "larkspan/base64.hpp"
#include "larkspan/core/inventory.hpp"
#include "larkspan/core/key_store.hpp"
#include "larkspan/core/package_documents.hpp"
#include "larkspan/crypto.hpp"
#include "larkspan/errors.hpp"
#include "larkspan/file_utils.hpp"
#include "larkspan/settings.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view OUTPUT_NOT_WRITABLE = "output parent is not writable";
constexpr std::string_view OUTPUT_COLLISION = "final output collision; choose another project name or output path";
constexpr std::string_view SYMLINK_IN_PACKAGE = "safe data folder cannot contain symbolic links";
constexpr std::string_view PROJECT_ID_PREFIX = "LK-PROJ-";

// Wipes a local copy of the project key when it goes out of scope.
struct KeyWipe {
  ProjectKey& key;
  // A plain memset on an object about to die may be removed by the compiler; OPENSSL_cleanse is
  // not. Declare the wiper after its key so that it is destroyed first.
  ~KeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Reads errno itself, so it has to follow the failed call directly, with nothing between that
// could change the value.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns one file descriptor. The destructor closes it silently, for the ways out that already carry
// an exception, while close() reports a failure, which matters after writing because some file
// systems report write errors only then.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void close() {
    // Given up before the call, so that the destructor cannot close the same number again when it
    // may already belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) throw_errno("close");
  }

 private:
  int fd_;
};

// "/data/out/" has an empty file name and becomes "/data/out". The root "/" has no relative part
// and is kept, and with the separator gone filename() and parent_path() mean the folder itself.
fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Absolute, "~" expanded, links resolved where they exist.
fs::path resolved_path(const fs::path& given) {
  return without_trailing_separator(fs::weakly_canonical(fs::absolute(expand_user(given))));
}

// Making an entry in a folder needs both rights; write permission without search permission is not
// enough.
bool can_write_and_search(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

// Creates the output parent with its parents; a creation refused for lack of access reads as
// the same policy failure as an existing folder without access.
fs::path prepare_output_parent(const fs::path& given, bool require_access) {
  const fs::path path = resolved_path(given);
  try {
    fs::create_directories(path);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::permission_denied || error.code() == std::errc::read_only_file_system) {
      throw PathPolicyError(std::string(OUTPUT_NOT_WRITABLE));
    }
    // Other failures, such as a full disk or a file in the way, keep their own error.
    throw;
  }
  // create asks for access. restore_recovery does not, so a project can be restored while its
  // existing output folder is read-only; finalize_delivery tests access again.
  if (require_access && !can_write_and_search(path)) throw PathPolicyError(std::string(OUTPUT_NOT_WRITABLE));
  return path;
}

// Accepts the prefix and exactly twelve characters of the Base32 alphabet, A to Z and 2 to 7, so
// 20 characters in all. Separators and dots cannot pass.
bool is_project_id(std::string_view text) {
  if (text.size() != PROJECT_ID_PREFIX.size() + 12 || text.substr(0, PROJECT_ID_PREFIX.size()) != PROJECT_ID_PREFIX) {
    return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(PROJECT_ID_PREFIX.size()), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// A missing member, one that is not text and a value that is not an object all read as an empty
// string, so callers need a single test.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

fs::path project_folder(std::string_view project_id) {
  return app_private_root() / PROJECTS_FOLDER_NAME / std::string(project_id);
}

void make_project_folders(const fs::path& private_dir) {
  // The projects folder comes first because the project's own folders lie inside it.
  ensure_private_directory(private_dir.parent_path());
  ensure_private_directory(private_dir);
  ensure_private_directory(private_dir / STAGING_FOLDER_NAME);
}

bool entry_exists(const fs::path& path) {
  std::error_code error;
  // Looks at the entry itself, so a link whose target is gone still counts as existing. When the
  // status cannot be read, the answer is false.
  return fs::exists(fs::symlink_status(path, error));
}

// Content, permission bits and timestamps, never through a link: the source is opened with
// O_NOFOLLOW so a file swapped for a link after listing is refused, not followed.
void copy_regular_file(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; the type test
  // below then refuses it.
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) {
    // ELOOP is how O_NOFOLLOW reports a link as the last component.
    if (errno == ELOOP) throw PathPolicyError(std::string(SYMLINK_IN_PACKAGE));
    throw_errno("open staged file");
  }
  struct stat info {};
  // Asks the open descriptor and not the path, so the answer describes the very file that is read
  // below.
  if (::fstat(in.get(), &info) != 0) throw_errno("stat staged file");
  if (!S_ISREG(info.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "staged entry is not a file");
  // O_EXCL refuses an entry that already exists. Mode 0600 keeps the content private to the owner
  // while it is being written.
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) throw_errno("create delivered file");
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("read staged file");
    }
    if (count == 0) break;
    // write may accept fewer bytes than offered, so the rest is offered again from where it
    // stopped.
    for (ssize_t written = 0; written < count;) {
      const ssize_t step = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(count - written));
      if (step < 0) {
        if (errno == EINTR) continue;
        throw_errno("write delivered file");
      }
      written += step;
    }
  }
  // fchmod is not subject to the umask, unlike the mode given to open, so the bits match the
  // source exactly.
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) throw_errno("set delivered file mode");
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  // Has to follow the last write, which would set the modification time to now.
  if (::futimens(out.get(), times) != 0) throw_errno("set delivered file times");
  // Published in one rename later; the content must be on disk by then.
  if (::fsync(out.get()) != 0) throw_errno("flush delivered file");
  out.close();
}

// Fails instead of replacing a folder that appeared at `to` after the collision check.
void rename_without_replacing(const fs::path& from, const fs::path& to) {
  // With this flag the kernel tests and renames in one step; a plain rename would replace an empty
  // folder at the target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST || errno == ENOTEMPTY) throw PathPolicyError(std::string(OUTPUT_COLLISION));
  // EINVAL and ENOSYS are what a file system or kernel without the flag returns. Only then do a
  // separate test and a plain rename take over.
  if (errno != EINVAL && errno != ENOSYS) throw_errno("publish delivery");
  if (entry_exists(to)) throw PathPolicyError(std::string(OUTPUT_COLLISION));
  fs::rename(from, to);
}

}  // namespace

// staging_dir_ and mapping_journal_ are built from the member private_dir_, since the parameter
// has been moved from by then. The class must therefore declare private_dir_ before both, because
// members are initialised in order of declaration.
ProjectWorkspace::ProjectWorkspace(std::string project_id, std::string project_name, fs::path output_parent,
                                   fs::path private_dir, EncryptedTraceVault vault, const ProjectKey& key,
                                   std::string created_at)
    : project_id_(std::move(project_id)),
      project_name_(std::move(project_name)),
      output_parent_(std::move(output_parent)),
      private_dir_(std::move(private_dir)),
      staging_dir_(private_dir_ / STAGING_FOLDER_NAME),
      created_at_(std::move(created_at)),
      vault_(std::move(vault)),
      mapping_journal_(private_dir_ / MAPPING_JOURNAL_FILENAME),
      trace_factory_(key) {}

ProjectWorkspace::~ProjectWorkspace() = default;

// Uses the given key or draws a random one. With persist_key false the key is not put into
// ProjectKeyStore, which is where open looks for it.
std::unique_ptr<ProjectWorkspace> ProjectWorkspace::create(std::string project_name, const fs::path& output_parent,
                                                           const std::optional<ProjectKey>& project_key,
                                                           bool persist_key) {
  std::string project_id = new_project_id();
  // Resolved before the private folder is made, so a refused output leaves no empty project.
  fs::path output = prepare_output_parent(output_parent, true);
  const fs::path private_dir = project_folder(project_id);
  // Staged files left under the same identifier must not end up in this project's first delivery.
  fs::remove_all(private_dir / STAGING_FOLDER_NAME);
  make_project_folders(private_dir);

  ProjectKey key{};
  // Stands before the key is filled, so this copy is wiped on every way out, exceptions included.
  KeyWipe wipe{key};
  if (project_key) {
    key = *project_key;
  } else {
    const std::vector<unsigned char> drawn = secure_random_bytes(key.size());
    std::copy(drawn.begin(), drawn.end(), key.begin());
  }
  EncryptedTraceVault vault(project_id, key, private_dir / VAULT_FILENAME);
  if (persist_key) ProjectKeyStore(private_dir).store(project_id, key);

  std::unique_ptr<ProjectWorkspace> workspace(new ProjectWorkspace(project_id, std::move(project_name),
                                                                   std::move(output), private_dir, std::move(vault),
                                                                   key, utc_now_iso()));
  // open reads metadata, stored key and vault file, so all of them have to be written before the
  // project can be reopened.
  workspace->_write_metadata();
  workspace->vault_.audit("project_created", Json{{"project_id", project_id}});
  workspace->vault_.save();
  return workspace;
}

std::unique_ptr<ProjectWorkspace> ProjectWorkspace::open(const fs::path& private_dir) {
  Json metadata;
  {
    std::ifstream in(private_dir / PROJECT_METADATA_FILENAME, std::ios::binary);
    // Parsing without exceptions turns damaged JSON into a discarded value, and a file that cannot
    // be opened gives null. text_member reads both as empty, so they end in the one VaultError
    // below.
    metadata = in ? Json::parse(in, nullptr, false) : Json();
  }
  const std::string project_id = text_member(metadata, "project_id");
  const std::string output_parent = text_member(metadata, "output_parent");
  // The tests for empty text must come first: they prove that metadata is an object, and only then
  // is the subscript allowed. A missing name is added as null and fails is_string.
  if (project_id.empty() || output_parent.empty() || !metadata["project_name"].is_string() ||
      !metadata["created_at"].is_string()) {
    throw VaultError("project metadata is missing or damaged");
  }
  ProjectKey key = ProjectKeyStore(private_dir).load(project_id);
  KeyWipe wipe{key};
  EncryptedTraceVault vault = EncryptedTraceVault::load(project_id, key, private_dir / VAULT_FILENAME);
  ensure_private_directory(private_dir / STAGING_FOLDER_NAME);
  // The stored output parent is neither created nor tested here, so a project opens even while
  // that folder is out of reach.
  return std::unique_ptr<ProjectWorkspace>(new ProjectWorkspace(
      project_id, metadata["project_name"].get<std::string>(), fs::path(output_parent), private_dir,
      std::move(vault), key, metadata["created_at"].get<std::string>()));
}

std::unique_ptr<ProjectWorkspace> ProjectWorkspace::restore_recovery(const fs::path& recovery_path,
                                                                     std::string_view passphrase,
                                                                     const fs::path& output_parent) {
  const Json payload = EncryptedTraceVault::read_recovery(recovery_path, passphrase);
  const std::string project_id = text_member(payload, "project_id");
  // The identifier comes from the recovery file and becomes a folder name, so its form is checked
  // before a path is built from it.
  if (!is_project_id(project_id)) throw VaultError("recovery package project identifier is invalid");

  std::optional<std::vector<unsigned char>> key_bytes = base64_decode(text_member(payload, "project_key"));
  const std::optional<std::vector<unsigned char>> vault_bytes = base64_decode(text_member(payload, "vault"));
  // text_member gives the same empty string for a missing member and for an empty one; the
  // contains tests tell them apart.
  if (!payload.contains("project_key") || !payload.contains("vault") || !key_bytes || !vault_bytes) {
    throw VaultError("recovery package payload is damaged");
  }
  // KeyWipe takes only a ProjectKey, so the decoded bytes need a wiper of their own. It can be set
  // up only here, once key_bytes is known to hold a value.
  struct BytesWipe {
    std::vector<unsigned char>& bytes;
    ~BytesWipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } bytes_wipe{*key_bytes};
  // The copy below writes as many bytes as were decoded into an array of fixed size, so a wrong
  // length has to stop here.
  if (key_bytes->size() != 32) throw VaultError("recovery package project key is invalid");
  ProjectKey key{};
  KeyWipe wipe{key};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());

  const fs::path private_dir = project_folder(project_id);
  // A restore does not merge with or replace a project: any entry at that path, even a broken
  // link, stops it before the first write.
  if (entry_exists(private_dir)) throw VaultError("this project already exists on this computer");
  make_project_folders(private_dir);
  atomic_write_bytes(private_dir / VAULT_FILENAME,
                     std::string_view(reinterpret_cast<const char*>(vault_bytes->data()), vault_bytes->size()));
  EncryptedTraceVault vault = EncryptedTraceVault::load(project_id, key, private_dir / VAULT_FILENAME);

  // Metadata is optional in a recovery package; a missing name or creation time is replaced below
  // instead of failing the restore.
  const Json metadata = payload.contains("metadata") && payload["metadata"].is_object() ? payload["metadata"]
                                                                                          : Json::object();
  std::string project_name = text_member(metadata, "project_name");
  if (project_name.empty()) project_name = "Recovered project";
  std::string created_at = text_member(metadata, "created_at");
  if (created_at.empty()) created_at = utc_now_iso();

  std::unique_ptr<ProjectWorkspace> workspace(new ProjectWorkspace(project_id, std::move(project_name),
                                                                   prepare_output_parent(output_parent, false),
                                                                   private_dir, std::move(vault), key,
                                                                   std::move(created_at)));
  workspace->_write_metadata();
  ProjectKeyStore(private_dir).store(project_id, key);
  workspace->vault_.audit("project_restored_from_recovery", Json{{"project_id", project_id}});
  workspace->vault_.save();
  return workspace;
}

// open requires project_id, project_name, created_at and output_parent as text, so these member
// names must agree with the ones it reads.
void ProjectWorkspace::_write_metadata() const {
  Json metadata = Json::object();
  metadata["project_id"] = project_id_;
  metadata["project_name"] = project_name_;
  metadata["created_at"] = created_at_;
  metadata["output_parent"] = output_parent_.string();
  metadata["vault_path"] = fs::absolute(vault_.vault_path()).string();
  atomic_write_text(private_dir_ / PROJECT_METADATA_FILENAME, metadata.dump(2));
}

fs::path ProjectWorkspace::safe_stage_root() const {
  const fs::path root = staging_dir_ / SAFE_PACKAGE_FOLDER_NAME;
  // The folder is made on first use; one that already exists is returned with its permissions
  // untouched.
  if (!fs::is_directory(root)) {
    fs::create_directories(root);
    ensure_private_directory(root);
  }
  return root;
}

// The name depends only on project and time, so two deliveries of one project whose compact
// timestamps are equal get the same name, and finalize_delivery refuses the second.
std::string ProjectWorkspace::final_folder_name(std::string_view completed_at) const {
  return "LarkSpan_" + sanitize_component(project_id_, "Project") + "_" + compact_timestamp(completed_at);
}

void ProjectWorkspace::_copy_safe_folder(const fs::path& data_folder, const ProgressCallback& progress) const {
  const fs::path root = safe_stage_root();
  struct StagedEntry {
    fs::path relative;
    bool is_link;
  };
  // Links of every kind are listed so that they fail below rather than vanish: nothing in the
  // stage is made as a link, so one there was planted.
  std::vector<StagedEntry> entries;
  // By default the iterator does not enter linked folders, so a link to a folder appears as a
  // single entry.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    // Folders are not listed themselves. Those that hold files are made again from the relative
    // paths, and empty ones do not reach the delivery.
    if (fs::is_symlink(status) || fs::is_regular_file(status)) {
      entries.push_back({it->path().lexically_relative(root), fs::is_symlink(status)});
    }
  }
  // A delivery without data is refused before the data folder is made.
  if (entries.empty()) throw PathPolicyError("safe package contains no files");
  // std::filesystem::path orders component by component, by code point for UTF-8 names.
  std::sort(entries.begin(), entries.end(),
            [](const StagedEntry& a, const StagedEntry& b) { return a.relative < b.relative; });

  ensure_private_directory(data_folder);
  const std::size_t count = entries.size();
  for (std::size_t index = 0; index < count; ++index) {
    const StagedEntry& entry = entries[index];
    // Files sorted ahead of the link are already copied at this point; finalize_delivery removes
    // them together with its temporary folder.
    if (entry.is_link) throw PathPolicyError(std::string(SYMLINK_IN_PACKAGE));
    const fs::path target = data_folder / entry.relative;
    fs::create_directories(target.parent_path());
    copy_regular_file(root / entry.relative, target);
    if (progress) {
      // Counting from one lets the last file report exactly 1.0: four files give 0.25, 0.5, 0.75
      // and 1.0.
      progress("整理文件 " + std::to_string(index + 1) + "/" + std::to_string(count) + " / Preparing files",
               static_cast<double>(index + 1) / static_cast<double>(count));
    }
  }
  fsync_directory(data_folder);
}

fs::path ProjectWorkspace::finalize_delivery(std::string_view completed_at,
                                             const std::optional<std::vector<std::string>>& selected_entity_types,
                                             std::string_view selection_origin,
                                             const std::optional<std::vector<std::string>>& discovered_entity_types,
                                             std::optional<bool> discovery_complete,
                                             const ProgressCallback& progress) {
  const std::string folder_name = final_folder_name(completed_at);
  const fs::path final_path = output_parent_ / folder_name;
  // Lies beside the final folder, so that publishing can be a rename within one parent and the
  // delivery appears under its name only when complete.
  const fs::path temporary = output_parent_ / ("." + folder_name + ".finalizing");
  // A temporary folder left by an interrupted run counts as a collision too; it is neither reused
  // nor removed.
  if (entry_exists(final_path) || entry_exists(temporary)) throw PathPolicyError(std::string(OUTPUT_COLLISION));
  if (!can_write_and_search(output_parent_)) throw PathPolicyError(std::string(OUTPUT_NOT_WRITABLE));
  // mkdir refuses an existing entry, so a folder made in the meantime is never adopted.
  if (::mkdir(temporary.c_str(), 0700) != 0) {
    if (errno == EEXIST) throw PathPolicyError(std::string(OUTPUT_COLLISION));
    throw_errno("create delivery folder");
  }

  MonotonicProgress reporter(progress);
  std::string manifest_sha256;
  // Begins only after mkdir has succeeded, so the cleanup below cannot remove a folder that this
  // call did not make.
  try {
    reporter.report("整理完整脱敏数据 / Preparing de-identified data", 0.02);
    const fs::path data_folder = temporary / DATA_FOLDER_NAME;
    _copy_safe_folder(data_folder, reporter.mapped_callback(0.02, 0.32));
    // Taken from the delivered copy and not from the stage. The same digest goes into the workbook
    // and the vault's audit entry, which ties both to this data folder.
    manifest_sha256 = sha256_file(data_folder / CHECKSUMS_FILENAME);

    reporter.report("生成本地脱敏对应表 / Exporting local mapping table", 0.34);
    const fs::path workbook = temporary / MAPPING_FILENAME;
    MappingWorkbookFacts facts;
    facts.project_id = project_id_;
    facts.project_name = project_name_;
    facts.data_manifest_sha256 = manifest_sha256;
    facts.selected_entity_types = selected_entity_types;
    facts.selection_origin = std::string(selection_origin);
    facts.discovered_entity_types = discovered_entity_types;
    facts.discovery_complete = discovery_complete;
    mapping_journal_.export_workbook(workbook, facts, reporter.mapped_callback(0.34, 0.98));
    restrict_private_file(workbook);

    std::set<std::string> names;
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(temporary)) {
      names.insert(entry.path().filename().string());
      ++entries;
    }
    // The listing includes hidden entries, so any stray file beside the workbook and the data
    // folder stops the delivery.
    if (entries != 2 || names != std::set<std::string>{std::string(MAPPING_FILENAME), std::string(DATA_FOLDER_NAME)}) {
      throw PathPolicyError("two-item delivery contract was not satisfied");
    }

    // The folder's entries are flushed before it gets its final name. The parent is flushed after
    // the rename, because the new name is an entry there.
    fsync_directory(temporary);
    rename_without_replacing(temporary, final_path);
    fsync_directory(output_parent_);
  } catch (...) {
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from replacing the exception that is passed on.
    // If flushing the parent fails after the rename, nothing is left under the temporary name and
    // the published folder stays.
    fs::remove_all(temporary, ignored);
    throw;
  }

  // Recorded after publishing, so the entry names a folder that was really delivered. An exception
  // from here on leaves that folder in place.
  vault_.audit("two_file_delivery_finalized", Json{{"delivery_folder", folder_name},
                                                   {"mapping_file", MAPPING_FILENAME},
                                                   {"data_folder", DATA_FOLDER_NAME},
                                                   {"data_manifest_sha256", manifest_sha256},
                                                   {"mapping_count", mapping_journal_.count()}});
  vault_.save();
  reporter.report("对应表与脱敏文件夹已生成 / Two-item delivery complete", 1.0);
  return final_path;
}

void ProjectWorkspace::export_recovery(const fs::path& recovery_path, std::string_view passphrase) {
  const fs::path target = resolved_path(recovery_path);
  // Both sides are resolved first, so that a link or ".." cannot hide that the target lies inside
  // the output folder. restore_recovery reads the project key from such a package, so it must stay
  // apart from the deliveries.
  if (is_relative_to(target, resolved_path(output_parent_))) {
    throw PathPolicyError("recovery package must not be stored in the safe output directory");
  }
  vault_.export_recovery(recovery_path, passphrase, Json{{"project_name", project_name_}, {"created_at", created_at_}});
}

// finalize_delivery uses both the journal and the vault, so deliveries have to be finished before
// this call.
void ProjectWorkspace::close() {
  mapping_journal_.close();
  vault_.close();
}

}  // namespace larkspan
