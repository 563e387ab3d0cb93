// The outcome of one de-identification run as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/records/counts.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/issue.hpp"

namespace larkspan {

// The status and the four counts have no default: a plain `ProjectSummary s;` leaves them
// indeterminate, while brace initialization zeroes those not given.
struct ProjectSummary {
  std::string project_id;
  std::string project_name;
  SafetyStatus status;
  std::optional<std::filesystem::path> output_dir{};
  std::int64_t source_count;
  std::int64_t output_count;
  std::int64_t issue_count;
  std::int64_t trace_count;
  Counts entity_counts{};
  std::vector<Issue> issues{};
  std::string started_at;
  std::optional<std::string> completed_at{};
  std::string rule_pack_version;
  std::string model_pack_version;
  std::vector<std::string> selected_entity_types{};
  bool selection_complete = true;
  std::string selection_origin = "manual_or_default";
  std::vector<std::string> discovered_entity_types{};
  // Has three states: unset, false and true. Testing the optional itself only tells whether a
  // value was set, so read the value to tell false from true.
  std::optional<bool> discovery_complete{};
};

}  // namespace larkspan
