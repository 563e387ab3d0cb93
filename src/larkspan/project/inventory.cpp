/*
 * Checks the source and output folders against each other and turns the sources into an ordered
 * inventory of hashed and classified files. build_inventory drives the second part:
 * enumerate_source_files walks the folders and drops duplicates by resolved path, then each path
 * is recorded under a fixed identifier (ignored names and links), refused with a reason, or
 * hashed, classified and given a minted identifier. verify_source_unchanged later hashes the file
 * again by the same rules and compares it with the recorded item. Nothing is kept between calls;
 * all results travel in the returned items.
 */
#include "larkspan/project/inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "larkspan/project/trace_factory.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/records/file_kinds.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

std::string fold_name(const std::string& text) {
  // A name that is not valid UTF-8 is folded byte by byte: ASCII letters are lowered and bytes
  // from 0x80 up stay as they are, so its ".TXT" still becomes ".txt".
  if (is_valid_utf8(text)) return case_fold(text);
  std::string folded = text;
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
  return folded;
}

bool is_dicomdir_name(const std::string& name) {
  return is_valid_utf8(name) ? upper_case(name) == "DICOMDIR" : false;
}

// weakly_canonical keeps a trailing separator after a ".." tail; comparisons need none.
fs::path without_trailing_separator(fs::path path) {
  // "a/b/" has an empty file name and becomes "a/b"; the bare root "/" has no relative part and is
  // kept.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The result serves as a file's identity for duplicate checks and minted identifiers. When the
// path cannot be resolved on disk, the absolute path with its dots removed stands in, so every
// path still yields a key.
fs::path resolve_lenient(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (!error) return without_trailing_separator(resolved);
  return without_trailing_separator(fs::absolute(path, error).lexically_normal());
}

// Component-wise comparison by code point (UTF-8 byte order is code point order).
bool path_less(const fs::path& left, const fs::path& right) {
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

// What one pass over an opened file yields: its size in bytes and the hash of its content.
struct RegularFileDigest {
  std::uint64_t size;
  std::string hash;
};

// Opens without following a link and refuses anything but a regular file, so a path swapped
// for a link or a pipe after enumeration is never read or waited on.
RegularFileDigest hash_regular_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a pipe that
  // has no writer.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category());
  struct stat info {};
  // The descriptor is examined, not the path, so the type check, the size and the hash all concern
  // the same opened file.
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(info.st_mode)) throw std::system_error(EINVAL, std::generic_category());
  return {static_cast<std::uint64_t>(info.st_size), sha256_descriptor(fd.get())};
}

bool is_ignored_name(const std::string& name) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "._scan.dcm" matches it, "a._b" does not.
  return IGNORED_SYSTEM_FILES.contains(name) || name.rfind("._", 0) == 0;
}

// Everything below the folder that is not a folder: files, links, pipes, sockets and devices
// (these are listed so they can be excluded by name, never read), and sub-folders that cannot
// be listed (excluded in their place). Only the top folder must be readable.
void walk_folder(const fs::path& folder, std::vector<fs::path>& entries, bool top = true) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (top) throw PathPolicyError("unable to read source folder " + folder.string() + ": " + error.message());
    entries.push_back(folder);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code status_error;
    // The status is that of the entry itself, so a link to a folder is listed as an entry and
    // never descended into, which also rules out link cycles. An entry whose status cannot be read
    // is listed as well.
    const fs::file_status status = entry.symlink_status(status_error);
    if (!status_error && fs::is_directory(status)) {
      walk_folder(entry.path(), entries, false);
    } else {
      entries.push_back(entry.path());
    }
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if finished and
  // the error shows only here. Entries gathered before it stay in the list, and the sub-folder is
  // added to them.
  if (error) {
    if (top) throw PathPolicyError("unable to read source folder " + folder.string() + ": " + error.message());
    entries.push_back(folder);
  }
}

}  // namespace

std::string file_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // "scan.tar.GZ" gives ".gz", while ".profile", "name." and "name" give "".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return fold_name(name.substr(dot));
}

bool looks_like_dicom(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char header[132];
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so reading goes on until 132 are held. An
  // interrupted read is repeated; end of file or another error stops short, and the length test
  // below then gives false.
  while (filled < sizeof header) {
    const ssize_t count = ::read(fd, header + filled, sizeof header - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    filled += static_cast<std::size_t>(count);
  }
  ::close(fd);
  return filled == sizeof header && std::memcmp(header + 128, "DICM", 4) == 0;
}

// The suffix decides first, and the file is opened only when the suffix is unknown. A recognised
// suffix therefore wins even over a "DICM" header.
FileKind detect_file_kind(const fs::path& path) {
  const FileKind kind = kind_for_suffix(file_suffix(path));
  if (kind != FileKind::UNSUPPORTED) return kind;
  if (is_dicomdir_name(path.filename().string()) || looks_like_dicom(path)) return FileKind::DICOM;
  return FileKind::UNSUPPORTED;
}

// Judges by name alone; the header check that detect_file_kind falls back on is not made here.
bool supported_extension(const fs::path& path) {
  return ALL_SUPPORTED_INPUTS.contains(file_suffix(path)) || is_dicomdir_name(path.filename().string());
}

std::optional<PrivateRootConflict> private_root_conflict(const std::vector<fs::path>& sources,
                                                         const fs::path& output_parent) {
  const fs::path root = without_trailing_separator(private_root_location());
  const auto holds_root = [&root](const fs::path& folder) {
    std::error_code error;
    const fs::path resolved = without_trailing_separator(fs::weakly_canonical(fs::absolute(expand_user(folder)), error));
    // Only one direction counts: with the private root at /u/app/private, the folder /u/app is a
    // conflict, but /u/app/private/x is not.
    return !error && (resolved == root || is_relative_to(root, resolved));
  };
  // Sources are tried in the given order and before the output, so when several folders hold the
  // root, the first source is the one reported.
  for (const fs::path& source : sources) {
    if (holds_root(source)) return PrivateRootConflict{root, source, false};
  }
  if (holds_root(output_parent)) return PrivateRootConflict{root, output_parent, true};
  return std::nullopt;
}

std::string describe(const PrivateRootConflict& conflict) {
  return "the private data folder " + conflict.private_root.string() + " lies inside the " +
         (conflict.is_output ? "output" : "source") + " folder " + conflict.container.string() +
         "; set LARKSPAN_PRIVATE_ROOT to a folder outside the sources and the output";
}

void validate_source_output_paths(const std::vector<fs::path>& sources, const fs::path& output_parent) {
  // This comes before any folder is created, so a private-root conflict leaves the disk untouched.
  if (const auto conflict = private_root_conflict(sources, output_parent)) throw PathPolicyError(describe(*conflict));
  const fs::path output = without_trailing_separator(fs::weakly_canonical(fs::absolute(expand_user(output_parent))));
  // Folders made here are removed again when the check fails, so a refused output (say, one
  // inside a source folder) leaves no empty folder behind in the user's tree.
  std::vector<fs::path> made;
  // Climbs to the nearest existing ancestor: for /a/b/c with only /a present, made becomes /a/b/c,
  // /a/b. The link itself is tested, so a dangling link counts as existing and is never put on the
  // removal list.
  for (fs::path missing = output; !missing.empty() && !fs::exists(fs::symlink_status(missing));
       missing = missing.parent_path()) {
    made.push_back(missing);
    // The root is its own parent, so without this stop the climb would not end.
    if (missing == missing.parent_path()) break;
  }
  try {
    fs::create_directories(output);
    if (!fs::is_directory(output)) throw PathPolicyError("output location is not a directory");
    // Creating files in a folder needs both write and search permission.
    if (::access(output.c_str(), W_OK | X_OK) != 0) throw PathPolicyError("output directory is not writable");
    for (const fs::path& source : sources) {
      // canonical requires the path to exist, so a missing source throws filesystem_error here and
      // the folders made above are removed.
      const fs::path resolved = fs::canonical(expand_user(source));
      // Both directions are refused: an output inside a source would be read as input, and a
      // source inside the output would lie where results are written.
      if (resolved == output || is_relative_to(output, resolved) || is_relative_to(resolved, output)) {
        throw PathPolicyError("source and output paths overlap: " + source.string() +
                              ". Choose a separate output location.");
      }
    }
  } catch (...) {
    std::error_code ignored;
    for (const fs::path& folder : made) fs::remove(folder, ignored);  // deepest first; only if still empty
    throw;
  }
}

std::vector<fs::path> enumerate_source_files(const std::vector<fs::path>& sources) {
  std::vector<fs::path> files;
  std::set<fs::path> seen;
  const auto add_once = [&](const fs::path& path) {
    // The resolved path is the key, but the path as found is what is returned. With /data and
    // /data/sub both given, /data/sub/a.txt is listed once, at its place under /data.
    if (seen.insert(resolve_lenient(path)).second) files.push_back(path);
  };
  for (const fs::path& given : sources) {
    const fs::path source = expand_user(given);
    std::error_code error;
    const fs::file_status link_status = fs::symlink_status(source, error);
    // This test follows links, unlike the status above, so a dangling link given as a source is
    // reported as missing.
    if (!fs::exists(source, error)) throw PathPolicyError("source does not exist: " + given.string());
    if (fs::is_symlink(link_status)) {
      // Added without claiming its target in seen, so the target is still listed when it is given
      // as a source of its own.
      files.push_back(source);
    } else if (fs::is_directory(link_status)) {
      std::vector<fs::path> entries;
      walk_folder(source, entries);
      // Directory iteration has no defined order; sorting makes the inventory repeatable. Each
      // source is sorted by itself, so the order of the sources is kept.
      std::sort(entries.begin(), entries.end(), path_less);
      for (const fs::path& entry : entries) add_once(entry);
    } else {
      add_once(source);  // a file, or something that is not one and is excluded by name
    }
  }
  return files;
}

std::vector<InventoryItem> build_inventory(const std::vector<fs::path>& sources,
                                           const SourceFileIdMinter& source_file_id) {
  std::vector<InventoryItem> items;
  for (const fs::path& path : enumerate_source_files(sources)) {
    const std::string name = path.filename().string();
    const std::string suffix = file_suffix(path);
    // Names are tested before links, so a link with an ignored name is recorded as ignored.
    // Neither kind is opened: the hash stays empty and the size 0.
    if (is_ignored_name(name)) {
      items.push_back({path, std::string(IGNORED_SYSTEM_FILE_ID), "", 0, FileKind::UNSUPPORTED, suffix, false, true});
      continue;
    }
    if (fs::is_symlink(fs::symlink_status(path))) {
      items.push_back({path, std::string(UNSAFE_SYMLINK_FILE_ID), "", 0, FileKind::UNSUPPORTED, suffix, true, false});
      continue;
    }
    const auto refuse = [&](IssueCode reason) {
      // With no content hash to use, the identifier is minted from an empty hash and the resolved
      // path.
      InventoryItem item{path, source_file_id("", resolve_lenient(path).string()), "", 0, FileKind::UNSUPPORTED, suffix,
                         false, false};
      item.refusal = reason;
      items.push_back(std::move(item));
    };
    std::error_code status_error;
    const fs::file_status status = fs::symlink_status(path, status_error);
    // Folders pass this test on purpose: one listed because it could not be read fails in
    // hash_regular_file and is refused as SOURCE_UNREADABLE.
    if (!status_error && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
      refuse(IssueCode::SOURCE_NOT_A_REGULAR_FILE);
      continue;
    }
    RegularFileDigest digest;
    try {
      digest = hash_regular_file(path);
    } catch (const std::exception&) {
      refuse(IssueCode::SOURCE_UNREADABLE);
      continue;
    }
    // A file over the limit keeps its hash and size but is UNSUPPORTED whatever its suffix, and
    // its header is not looked at.
    const FileKind kind = digest.size > MAX_SINGLE_FILE_BYTES ? FileKind::UNSUPPORTED : detect_file_kind(path);
    const std::string identifier = source_file_id(digest.hash, resolve_lenient(path).string());
    items.push_back({path, identifier, digest.hash, digest.size, kind, suffix, false, false});
  }
  return items;
}

std::vector<InventoryItem> build_inventory(const std::vector<fs::path>& sources, const TraceFactory& trace_factory) {
  // The factory is captured by reference, which is enough because the minter is used only during
  // this call.
  return build_inventory(sources, [&trace_factory](std::string_view hash, std::string_view hint) {
    return trace_factory.source_file_id(hash, hint);
  });
}

bool verify_source_unchanged(const InventoryItem& item) noexcept {
  // Items recorded without a hash have nothing to compare with, so they can never count as
  // unchanged.
  if (item.ignored || item.is_symlink || item.source_hash.empty()) return false;
  try {
    // The file is opened under the same rules as at intake, so one replaced by a link gives false
    // even if the link leads to identical bytes.
    return hash_regular_file(item.source_path).hash == item.source_hash;
  } catch (...) {
    return false;
  }
}

}  // namespace larkspan
