// Source intake: the path rule between sources and output, the ordered inventory of source
// files with identifiers and hashes, DICOM sniffing, and the after-processing unchanged check.
// Source files are only ever read; symbolic links are never followed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/records/enums.hpp"
#include "larkspan/records/inventory_item.hpp"

namespace larkspan {

class TraceFactory;

// Mints a source-file identifier from (hex hash, canonical hint = fully resolved path).
using SourceFileIdMinter = std::function<std::string(std::string_view source_hash, std::string_view canonical_hint)>;

inline constexpr std::string_view IGNORED_SYSTEM_FILE_ID = "IGNORED-SYSTEM";
inline constexpr std::string_view UNSAFE_SYMLINK_FILE_ID = "UNSAFE-SYMLINK";

// A source folder or the output folder that holds the private root: the run would read its own
// private state as sources, or publish beside it.
struct PrivateRootConflict {
  std::filesystem::path private_root;
  std::filesystem::path container;  // as the user gave it
  bool is_output = false;
};
// The first such folder, or none; creates nothing.
std::optional<PrivateRootConflict> private_root_conflict(const std::vector<std::filesystem::path>& sources,
                                                         const std::filesystem::path& output_parent);
// "the private data folder {root} lies inside the source|output folder {folder}; ..."
std::string describe(const PrivateRootConflict& conflict);

// Checks that the private root lies outside every source and the output, creates the output
// parent if needed and checks that no source overlaps it.
// Throws PathPolicyError (describe() of a private-root conflict, "output location is not a
// directory", "output directory is not writable", "source and output paths overlap: {source}.
// Choose a separate output location.") and std::filesystem::filesystem_error for a missing
// source or a file standing at the output.
void validate_source_output_paths(const std::vector<std::filesystem::path>& sources,
                                  const std::filesystem::path& output_parent);

// Files of the sources in enumeration order, duplicates (by resolved target) dropped.
// Throws PathPolicyError "source does not exist: {source}", and
// "unable to read source folder {path}: {exc}" when a folder cannot be listed (its files would
// otherwise be dropped silently).
std::vector<std::filesystem::path> enumerate_source_files(const std::vector<std::filesystem::path>& sources);

// One item per enumerated file. Throws PathPolicyError
// "unable to read source file {path}: {exc}" when any file cannot be read; nothing is returned.
std::vector<InventoryItem> build_inventory(const std::vector<std::filesystem::path>& sources,
                                           const SourceFileIdMinter& source_file_id);
std::vector<InventoryItem> build_inventory(const std::vector<std::filesystem::path>& sources,
                                           const TraceFactory& trace_factory);

FileKind detect_file_kind(const std::filesystem::path& path);
// True only when 132 bytes could be read and bytes 128..131 are "DICM".
bool looks_like_dicom(const std::filesystem::path& path) noexcept;
// True when the file still has the recorded hash; false for ignored and link items and on
// any read error.
bool verify_source_unchanged(const InventoryItem& item) noexcept;
bool supported_extension(const std::filesystem::path& path);

// The case-folded suffix: from the last dot, when that dot is neither the first nor the last
// character of the name; otherwise "".
std::string file_suffix(const std::filesystem::path& path);

}  // namespace larkspan
