// The first half of the release boundary: once the results are verified, decide what happens to
// their staged outputs. A releasable result keeps exactly its declared outputs; anything else
// carrying its file token is removed. A withheld result loses every staged output. Whatever cannot
// be removed is counted on the result, and the delivery refuses to publish while any is left.
#pragma once

#include <filesystem>
#include <vector>

#include "larkspan/records/artifact_result.hpp"

namespace larkspan {

// PASS or PARTIAL.
bool is_releasable(SafetyStatus status);

// Sets result.release_disposition: EXPORTED (PASS with outputs), EXPORTED_WITH_OMISSIONS
// (PARTIAL with outputs) or NOT_EXPORTED. Removes, below `safe_root` only and never through a
// link, undeclared files carrying the result's token (metadata "orphaned_candidate_count") or,
// for a withheld result, every staged output (metadata "excluded_output_count"), and clears its
// outputs and hashes. A removal that fails, or a folder that cannot be listed, adds to
// result.withheld_outputs_left instead of being skipped. Never throws for file-system failures.
void apply_release_disposition(ArtifactResult& result, const std::filesystem::path& safe_root);

// The same for every result of a run, in order, after one walk of `safe_root` that finds the
// files of every token at once (a walk per result would cost the square of the file count).
void apply_release_dispositions(std::vector<ArtifactResult>& results, const std::filesystem::path& safe_root);

}  // namespace larkspan
