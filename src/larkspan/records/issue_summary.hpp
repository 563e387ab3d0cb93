// The per-code issue summary that result dialogs and the command line show.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/records/issue.hpp"

namespace larkspan {

// Chinese notes appended to issue codes in result summaries.
extern const std::map<std::string, std::string, std::less<>> ISSUE_EXPLANATIONS_ZH;

// One line "{code} × {count}" per code in ascending order, each followed by two spaces and its
// explanation when it has one; lines joined by "\n".
std::string issue_summary(const std::vector<Issue>& issues);

}  // namespace larkspan
