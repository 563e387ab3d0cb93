// The second half of the release boundary: the delivery in the user's output folder, published
// atomically as exactly two items, the mapping workbook with original values and the folder of
// de-identified data. The data folder is built from an allow-list, never from whatever the
// staging folder happens to hold: each declared output of a released result, re-hashed against
// the hash the residual scan verified, and the package documents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/progress.hpp"
#include "larkspan/records/artifact_result.hpp"

namespace larkspan {

class ProjectWorkspace;

// One file the data folder may hold, relative to the safe stage root with "/" separators.
// Outputs carry the hash they were verified with; package documents, written after every
// verification, carry none.
struct DeliveryFile {
  std::string relative_path;
  std::optional<std::string> verified_sha256;
};

// What the mapping workbook's guide sheet states about the category selection.
struct DeliverySelection {
  // Absent or empty: every entity type value, sorted.
  std::optional<std::vector<std::string>> selected_entity_types{};
  std::string selection_origin = "manual_or_default";
  // Absent or empty: "未记录".
  std::optional<std::vector<std::string>> discovered_entity_types{};
  // Absent: "未记录".
  std::optional<bool> discovery_complete{};
};

// "LarkSpan_" + sanitised project id + "_" + the compact completion time
// (2026-12-14T07:40:46+00:00 gives 20261214T074046Z).
std::string delivery_folder_name(std::string_view project_id, std::string_view completed_at);

// The declared outputs of released results and the given package documents. Throws
// IntegrityError "a withheld output could not be removed from the staging folder" when a result
// still has withheld outputs left, and "a released output was not verified" for a declared
// output without a verified hash.
std::vector<DeliveryFile> delivery_allow_list(const std::vector<ArtifactResult>& results,
                                              const std::vector<std::string>& package_documents);

// Publishes the delivery in the workspace's output parent: a hidden "." + name + ".finalizing"
// folder receives the allowed files as the data folder and the mapping workbook, must then hold
// exactly those two items, and is renamed to the delivery folder in one step. On any failure or
// interruption (an interruption request is honoured between files and while the workbook is
// written) the temporary folder is removed before the failure passes on, so the output parent
// never shows a half-made delivery. Returns the delivery folder.
//
// Throws PathPolicyError "final output collision; choose another project name or output
// path", "output parent is not writable", "safe package contains no files", "safe data folder
// cannot contain symbolic links" or "two-item delivery contract was not satisfied";
// IntegrityError "the staging folder could not be listed", "the staging folder holds a file that
// no released result declared", "a released output is missing from the staging folder" or "a
// released output changed after it was verified"; OperationInterrupted; journal, workbook,
// vault and file-system errors propagate.
std::filesystem::path publish_delivery(ProjectWorkspace& workspace, std::string_view completed_at,
                                       const std::vector<DeliveryFile>& allow_list,
                                       const DeliverySelection& selection, const ProgressCallback& progress);

}  // namespace larkspan
