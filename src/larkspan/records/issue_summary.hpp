// The per-code issue summary that result dialogs and the command line show.
#pragma once

#include <string>
#include <vector>

#include "larkspan/records/issue.hpp"

namespace larkspan {

// One line "{code} × {count}" per code in ascending order of its text, each followed by a new
// line, two spaces and the code's Chinese explanation when it has one; lines joined by "\n".
std::string issue_summary(const std::vector<Issue>& issues);

}  // namespace larkspan
