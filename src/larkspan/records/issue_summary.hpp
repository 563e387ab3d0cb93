// The per-code issue summary that result dialogs and the command line show.
#pragma once

#include <string>
#include <vector>

#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/issue.hpp"

namespace larkspan {

// One line "{code} × {count}" per code in ascending order of its text, each followed by a new
// line, two spaces and the code's Chinese explanation when it has one; lines joined by "\n".
std::string issue_summary(const std::vector<Issue>& issues);

// The user's own list of the source files a run did not deliver: per file its path, then one
// line per issue "  {code}: {Chinese explanation, when there is one} / {English message}".
// Empty when every file was delivered. Holds source paths: for the user's terminal and private
// folder only, never for the delivery.
std::string withheld_sources_report(const std::vector<ArtifactResult>& results);

}  // namespace larkspan
