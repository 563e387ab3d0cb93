// The private record of a run kept beside its project (run_state.json): the summary and every
// result as the driver left them, written after the gate and read back to reopen a project.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/project_summary.hpp"

namespace larkspan {

inline constexpr std::string_view RUN_STATE_FILENAME = "run_state.json";
inline constexpr std::string_view RUN_STATE_SCHEMA = "io.larkspan.private-run-state/1";

struct RunState {
  ProjectSummary summary;
  std::vector<ArtifactResult> results;
};

// The run-state document (keys sorted, two-space indent, no trailing newline). Each result's
// metadata carries its release disposition and approved shifted dates.
std::string run_state_json(const ProjectSummary& summary, const std::vector<ArtifactResult>& results);
// Writes run_state_json's text atomically a piece at a time, without holding it whole.
void write_run_state(const std::filesystem::path& path, const ProjectSummary& summary,
                     const std::vector<ArtifactResult>& results);

// Reads private_dir/run_state.json. Throws std::runtime_error "run state is missing", JSON
// errors for a damaged document and std::invalid_argument for an issue code, status, kind or
// disposition this build does not know.
RunState read_run_state(const std::filesystem::path& private_dir);

// Projects whose run ended before it wrote its run state (the process was killed, or crashed)
// can never be reopened. Removes each one no live process holds, with its stored key; a project
// without a lock file only once it is older than `grace` (it may be being created). Returns the
// identifiers removed.
std::vector<std::string> remove_unfinished_projects(std::chrono::seconds grace = std::chrono::hours(1));

}  // namespace larkspan
