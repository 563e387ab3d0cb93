// The documents of the safe package: what the data folder is and is not, what was excluded and
// why, an index of every trace identifier, and the checksum list that seals the folder. They are
// written into the safe stage root after all sources are processed; the delivery then copies
// them with the released outputs. No document carries an original value, an original path, a mapping, the project name
// or a key: they are built only from identifiers, statuses, counts, issue codes and messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/project_summary.hpp"

namespace larkspan {

inline constexpr std::string_view PACKAGE_MANIFEST_FILENAME = "LARKSPAN_MANIFEST.json";
inline constexpr std::string_view PACKAGE_README_FILENAME = "README_FIRST.txt";
inline constexpr std::string_view AGENT_INSTRUCTIONS_FILENAME = "AGENT_INSTRUCTIONS.md";
inline constexpr std::string_view QUALITY_REPORT_FILENAME = "QUALITY_REPORT.html";
inline constexpr std::string_view TRACE_INDEX_FILENAME = "TRACE_IDS.csv";
inline constexpr std::string_view EXCLUSIONS_FILENAME = "LARKSPAN_EXCLUSIONS.csv";
inline constexpr std::string_view CHECKSUMS_FILENAME = "SHA256SUMS.txt";
inline constexpr std::string_view SAFE_PACKAGE_SCHEMA = "io.larkspan.safe-package/1";

enum class PackageScope { FULL, DISCOVERED, CUSTOM };

// Full when every type was selected; discovered when automatic analysis was complete and the
// selection equals what it found; custom otherwise.
PackageScope package_scope(const ProjectSummary& summary);
// "conservative full", "all automatically discovered items selected", or the custom warning.
std::string_view scope_label(PackageScope scope);

// Writes, in order: the manifest, README_FIRST.txt, AGENT_INSTRUCTIONS.md, QUALITY_REPORT.html,
// TRACE_IDS.csv, LARKSPAN_EXCLUSIONS.csv (only when a result is not PASS) and SHA256SUMS.txt
// (last, over every regular file below the root), each atomically with mode 0600. Writing
// failures throw
// std::system_error; the caller must then not publish the folder. Returns the names written.
std::vector<std::string> write_package_documents(const std::filesystem::path& safe_stage_root,
                                                 const ProjectSummary& summary,
                                                 const std::vector<ArtifactResult>& results,
                                                 bool review_approved = false);

// The manifest object (keys sorted) including "manifest_content_sha256", the SHA-256 of the
// canonical JSON of everything else.
nlohmann::json build_package_manifest(const ProjectSummary& summary, const std::vector<ArtifactResult>& results,
                                      bool review_approved = false);

struct PackageCheck {
  bool passed;
  std::vector<std::string> failures;
};

// Checks every line of the folder's SHA256SUMS.txt. Never throws for a bad package: each
// problem is a failure text ("SHA256SUMS.txt is missing", "invalid checksum line {n}",
// "missing or unsafe path: {relative}", "checksum mismatch: {relative}"). A listed path that
// resolves outside the folder is reported, never read. Files present but not listed pass.
PackageCheck verify_package_checksums(const std::filesystem::path& folder);

}  // namespace larkspan
