/*
 * Turns issues into plain text for people: one function counts them per code, the other lists them
 * under each file that was not released. Both take the Chinese note from the code's table row.
 */
#include "larkspan/records/issue_summary.hpp"

#include <map>
#include <string_view>
#include <utility>

namespace larkspan {

std::string issue_summary(const std::vector<Issue>& issues) {
  // Keyed by the stored text: readers look codes up alphabetically, not in declaration order.
  std::map<std::string_view, std::pair<IssueCode, int>> counts;
  for (const Issue& issue : issues) {
    // try_emplace leaves an existing entry alone, so the zero is used only when a code is first
    // met. Two TEXT_DECODE_FAILED and one SOURCE_UNREADABLE give "SOURCE_UNREADABLE × 1" with its
    // note, then "TEXT_DECODE_FAILED × 2" without one.
    auto& [code, count] = counts.try_emplace(to_string(issue.code), issue.code, 0).first->second;
    ++count;
  }
  std::string summary;
  for (const auto& [text, entry] : counts) {
    const auto& [code, count] = entry;
    // The separator goes before every entry but the first, so the summary has no trailing line
    // break.
    if (!summary.empty()) summary += "\n";
    summary.append(text).append(" × ").append(std::to_string(count));
    if (const std::string_view note = facts_of(code).explanation_zh; !note.empty()) summary.append("\n  ").append(note);
  }
  return summary;
}

std::string withheld_sources_report(const std::vector<ArtifactResult>& results) {
  std::string report;
  for (const ArtifactResult& result : results) {
    if (result.is_released()) continue;
    report.append(result.source_path.string()).append("\n");
    // A withheld file without issues still gets its path line.
    for (const Issue& issue : result.issues) {
      report.append("  ").append(to_string(issue.code)).append(": ");
      if (const std::string_view note = facts_of(issue.code).explanation_zh; !note.empty()) report.append(note).append(" / ");
      report.append(issue.message).append("\n");
    }
  }
  return report;
}

}  // namespace larkspan
