// What an adapter made of one source file: its outputs, traces, issues and counts.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/counts.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/issue.hpp"
#include "larkspan/records/trace_id_list.hpp"

namespace larkspan {

// What the release boundary decided for a result's outputs; the member name is the stored form.
enum class ReleaseDisposition { EXPORTED, EXPORTED_WITH_OMISSIONS, NOT_EXPORTED };

std::string_view to_string(ReleaseDisposition value);
// Throws std::invalid_argument for unknown text.
ReleaseDisposition release_disposition_from_string(std::string_view text);

struct ArtifactResult {
  std::string source_file_id;
  std::filesystem::path source_path;
  FileKind kind;
  SafetyStatus status;
  std::vector<std::filesystem::path> staged_paths{};
  std::vector<std::string> safe_relative_paths{};  // parallel to staged_paths, "/" separators
  TraceIdList trace_ids{};
  std::vector<Issue> issues{};
  Counts entity_counts{};
  Counts before_counts{};
  Counts after_counts{};
  InsertionOrderedMap<std::string> safe_hashes{};
  // Shifted dates the adapter wrote on purpose; the residual scan lets exactly these pass.
  std::vector<std::string> approved_shifted_dates{};
  ReleaseDisposition release_disposition = ReleaseDisposition::NOT_EXPORTED;
  // Outputs of a withheld result that could not be removed from the staging folder; the
  // delivery refuses to publish while any is left.
  std::int64_t withheld_outputs_left = 0;
  // Facts written out with the result (reports, run state); nothing is read back from it.
  Json metadata = Json::object();

  // EXPORTED or EXPORTED_WITH_OMISSIONS.
  bool is_released() const {
    return release_disposition == ReleaseDisposition::EXPORTED ||
           release_disposition == ReleaseDisposition::EXPORTED_WITH_OMISSIONS;
  }
};

}  // namespace larkspan
