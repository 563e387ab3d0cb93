#include "larkspan/deliver/publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/interruption.hpp"
#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/deliver/package_documents.hpp"
#include "larkspan/project/workspace.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

// Shared by the stage listing and the copy, so a link gives the same error whether it was found
// while listing or only when opened.
constexpr std::string_view SYMLINK_IN_PACKAGE = "safe data folder cannot contain symbolic links";

// Starts writing the file to disk without waiting: the flushes before publication then find
// most of it written. Only a hint, so a failure is left to the flush to report.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void fsync_file_readonly(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw_errno("open delivered file");
  if (::fsync(fd.get()) != 0) throw_errno("flush delivered file");
}

// A second name for the staged file opened as `in`, when the stage and the delivery share a file
// system: no copy and no new inode for each output (the run removes the staged names once the
// delivery is published). Only a file with no other name is linked, and only if the new name
// leads to that same file: anything else is copied, so that no name outside the delivery can
// change what it holds.
bool link_staged_file(int in, const struct stat& info, const fs::path& from, const fs::path& to) {
  if (info.st_nlink != 1) return false;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    // Another file system, one without hard links, or a staged name gone since it was opened:
    // copied (from what was opened) instead.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP || errno == ENOSYS ||
        errno == ENOENT) {
      return false;
    }
    throw_errno("create delivered file");
  }
  struct stat linked {};
  struct stat now {};
  if (::lstat(to.c_str(), &linked) == 0 && ::fstat(in, &now) == 0 && S_ISREG(linked.st_mode) &&
      linked.st_dev == info.st_dev && linked.st_ino == info.st_ino && now.st_nlink == 2) {
    start_writeback(in);
    return true;
  }
  if (::unlink(to.c_str()) != 0) throw_errno("remove delivered file");
  return false;
}

// Content, permission bits and timestamps, never through a link: the source is opened with
// O_NOFOLLOW so a file swapped for a link after listing is refused, not followed.
void copy_regular_file(const fs::path& from, const fs::path& to) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) {
    if (errno == ELOOP) throw PathPolicyError(std::string(SYMLINK_IN_PACKAGE));
    throw_errno("open staged file");
  }
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) throw_errno("stat staged file");
  if (!S_ISREG(info.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "staged entry is not a file");
  if (link_staged_file(in.get(), info, from, to)) return;
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) throw_errno("create delivered file");
  constexpr std::size_t BUFFER_BYTES = 1 << 20;
  // Not zero-filled: most delivered files are far smaller than the buffer.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(BUFFER_BYTES);
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.get(), BUFFER_BYTES);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("read staged file");
    }
    if (count == 0) break;
    for (ssize_t written = 0; written < count;) {
      const ssize_t step = ::write(out.get(), buffer.get() + written, static_cast<std::size_t>(count - written));
      if (step < 0) {
        if (errno == EINTR) continue;
        throw_errno("write delivered file");
      }
      written += step;
    }
  }
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) throw_errno("set delivered file mode");
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(out.get(), times) != 0) throw_errno("set delivered file times");
  start_writeback(out.get());
  out.close();
}

// Fails instead of replacing a folder that appeared at `to` after the collision check.
void rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST || errno == ENOTEMPTY) throw PathPolicyError(std::string(OUTPUT_COLLISION));
  // These two errors mean that the file system or the kernel does not support the no-replace flag,
  // so the code goes on to a plain rename.
  if (errno != EINVAL && errno != ENOSYS) throw_errno("publish delivery");
  // A plain rename can silently replace an empty folder, so the target is looked up first.
  if (entry_exists(to)) throw PathPolicyError(std::string(OUTPUT_COLLISION));
  fs::rename(from, to);
}

// Every entry below the stage must be a folder or an allowed file, and every allowed file must
// be there. Links fail as links: nothing in the stage is made as one, so one there was planted.
std::vector<const DeliveryFile*> checked_stage_files(const fs::path& root, const std::vector<DeliveryFile>& allow_list) {
  std::map<std::string, const DeliveryFile*> allowed;
  // The map holds pointers into the caller's list, which must outlive the returned vector. A path
  // listed twice is kept once, so it also counts once in the size comparison below.
  for (const DeliveryFile& file : allow_list) allowed.emplace(file.relative_path, &file);
  std::vector<const DeliveryFile*> present;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // symlink_status describes the link itself; status would describe its target and hide the
    // link.
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (fs::is_symlink(status)) throw PathPolicyError(std::string(SYMLINK_IN_PACKAGE));
    if (fs::is_directory(status)) continue;
    // For root /s, the entry /s/a/b.csv becomes "a/b.csv", the form the allow list uses.
    const auto found = allowed.find(it->path().lexically_relative(root).generic_string());
    if (!fs::is_regular_file(status) || found == allowed.end()) {
      throw IntegrityError("the staging folder holds a file that no released result declared");
    }
    present.push_back(found->second);
  }
  // A failed step ends the loop just as reaching the end does, so the error must be tested before
  // the partial list is used.
  if (error) throw IntegrityError("the staging folder could not be listed");
  if (present.empty()) throw PathPolicyError("safe package contains no files");
  // Each entry found matched a different key, so equal sizes mean that nothing is missing; 4
  // present of 5 allowed throws.
  if (present.size() != allowed.size()) throw IntegrityError("a released output is missing from the staging folder");
  // std::filesystem::path orders component by component, by code point for UTF-8 names.
  std::sort(present.begin(), present.end(), [](const DeliveryFile* a, const DeliveryFile* b) {
    // As paths, "a/b" comes before "a-b" because the component "a" is shorter; as plain strings
    // the order would be reversed.
    return fs::path(a->relative_path) < fs::path(b->relative_path);
  });
  return present;
}

void copy_allowed_files(const fs::path& root, const fs::path& data_folder, const std::vector<DeliveryFile>& allow_list,
                        const ProgressCallback& progress) {
  const std::vector<const DeliveryFile*> files = checked_stage_files(root, allow_list);
  ensure_private_directory(data_folder);
  const std::size_t count = files.size();
  for (std::size_t index = 0; index < count; ++index) {
    throw_if_interrupted();
    const DeliveryFile& file = *files[index];
    const fs::path target = data_folder / fs::path(file.relative_path);
    fs::create_directories(target.parent_path());
    copy_regular_file(root / fs::path(file.relative_path), target);
    // The copy is what the recipient gets; it must be what the residual scan passed.
    if (file.verified_sha256 && sha256_file(target) != *file.verified_sha256) {
      throw IntegrityError("a released output changed after it was verified");
    }
    if (progress) {
      progress("整理文件 " + std::to_string(index + 1) + "/" + std::to_string(count) + " / Preparing files",
               static_cast<double>(index + 1) / static_cast<double>(count));
    }
  }
  // The delivery is published in one rename later, so every file of it must be on disk by then.
  // Their writing was started as each was placed; the flushes now mostly wait for it.
  for (const DeliveryFile* file : files) {
    throw_if_interrupted();
    fsync_file_readonly(data_folder / fs::path(file->relative_path));
  }
  fsync_directory(data_folder);
}

}  // namespace

// Nothing random goes into the name, so publishing again with the same project id and completion
// time runs into the collision check.
std::string delivery_folder_name(std::string_view project_id, std::string_view completed_at) {
  return "LarkSpan_" + sanitize_component(project_id, "Project") + "_" + compact_timestamp(completed_at);
}

std::vector<DeliveryFile> delivery_allow_list(const std::vector<ArtifactResult>& results,
                                              const std::vector<std::string>& package_documents) {
  std::vector<DeliveryFile> files;
  for (const ArtifactResult& result : results) {
    // Tested before unreleased results are skipped, because the leftover count is set on withheld
    // results and the skip would hide it. Release dispositions must therefore have been applied
    // before this call.
    if (result.withheld_outputs_left > 0) {
      throw IntegrityError("a withheld output could not be removed from the staging folder");
    }
    if (!result.is_released()) continue;
    for (const std::string& relative : result.safe_relative_paths) {
      const auto hash = result.safe_hashes.find(relative);
      if (hash == result.safe_hashes.end()) throw IntegrityError("a released output was not verified");
      files.push_back({relative, hash->second});
    }
  }
  // With no hash, the copy step leaves out the comparison for these files.
  for (const std::string& document : package_documents) files.push_back({document, std::nullopt});
  return files;
}

fs::path publish_delivery(ProjectWorkspace& workspace, std::string_view completed_at,
                          const std::vector<DeliveryFile>& allow_list, const DeliverySelection& selection,
                          const ProgressCallback& progress) {
  const fs::path& output_parent = workspace.output_parent();
  const std::string folder_name = delivery_folder_name(workspace.project_id(), completed_at);
  const fs::path final_path = output_parent / folder_name;
  // The temporary folder sits beside the final one because a rename cannot cross file systems.
  const fs::path temporary = output_parent / ("." + folder_name + ".finalizing");
  // An existing temporary folder also counts as a collision; it is neither reused nor removed.
  if (entry_exists(final_path) || entry_exists(temporary)) throw PathPolicyError(std::string(OUTPUT_COLLISION));
  if (!can_write_and_search(output_parent)) throw PathPolicyError(std::string(OUTPUT_NOT_WRITABLE));
  // mkdir refuses an existing entry, so a folder made in the meantime is never adopted.
  if (::mkdir(temporary.c_str(), 0700) != 0) {
    // Thrown outside the try block, so the cleanup there cannot delete a folder that this call did
    // not create.
    if (errno == EEXIST) throw PathPolicyError(std::string(OUTPUT_COLLISION));
    throw_errno("create delivery folder");
  }

  MonotonicProgress reporter(progress);
  std::string manifest_sha256;
  try {
    reporter.report("整理完整脱敏数据 / Preparing de-identified data", 0.02);
    const fs::path data_folder = temporary / DATA_FOLDER_NAME;
    copy_allowed_files(workspace.safe_stage_root(), data_folder, allow_list, reporter.mapped_callback(0.02, 0.32));
    // Copying is the only step that fills the data folder, so the allow list has to include the
    // checksums file.
    manifest_sha256 = sha256_file(data_folder / CHECKSUMS_FILENAME);

    reporter.report("生成本地脱敏对应表 / Exporting local mapping table", 0.34);
    const fs::path workbook = temporary / MAPPING_FILENAME;
    MappingWorkbookFacts facts;
    facts.project_id = workspace.project_id();
    facts.project_name = workspace.project_name();
    facts.data_manifest_sha256 = manifest_sha256;
    facts.selected_entity_types = selection.selected_entity_types;
    facts.selection_origin = selection.selection_origin;
    facts.discovered_entity_types = selection.discovered_entity_types;
    facts.discovery_complete = selection.discovery_complete;
    const ProgressCallback workbook_progress = reporter.mapped_callback(0.34, 0.98);
    // The progress callback is also how an export is interrupted: the exception thrown in it
    // unwinds through the export to the cleanup below.
    export_mapping_workbook(workspace.mapping_journal(), workbook, facts,
                            [&workbook_progress](std::string_view message, double fraction) {
                              throw_if_interrupted();
                              workbook_progress(message, fraction);
                            });
    // Done before the rename, so the workbook with the original values is already restricted when
    // it appears under its final name.
    restrict_private_file(workbook);

    std::set<std::string> names;
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(temporary)) {
      names.insert(entry.path().filename().string());
      ++entries;
    }
    // Both the count and the names must match, so a stray third entry stops the delivery even when
    // the two expected ones are there.
    if (entries != 2 || names != std::set<std::string>{std::string(MAPPING_FILENAME), std::string(DATA_FOLDER_NAME)}) {
      throw PathPolicyError("two-item delivery contract was not satisfied");
    }

    // The last point at which an interruption is honoured; after it the delivery goes through to
    // publication.
    throw_if_interrupted();
    // The temporary folder is flushed before the rename and the parent after it, because the
    // rename itself is a change to the parent.
    fsync_directory(temporary);
    rename_without_replacing(temporary, final_path);
    fsync_directory(output_parent);
  } catch (...) {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from replacing the exception that is being
    // passed on.
    fs::remove_all(temporary, ignored);
    throw;
  }

  // Recorded only after the rename, so the audit entry never names a folder that was not
  // published.
  workspace.vault().audit("two_file_delivery_finalized", Json{{"delivery_folder", folder_name},
                                                              {"mapping_file", MAPPING_FILENAME},
                                                              {"data_folder", DATA_FOLDER_NAME},
                                                              {"data_manifest_sha256", manifest_sha256},
                                                              {"mapping_count", workspace.mapping_journal().count()}});
  workspace.vault().save();
  reporter.report("对应表与脱敏文件夹已生成 / Two-item delivery complete", 1.0);
  return final_path;
}

}  // namespace larkspan
