/*
 * Reopens a result's staged outputs one after another and returns an issue for each check that
 * fails. A path must be a regular file before it is hashed and opened by its reader; then come the
 * text scan, the pixel checks and the container checks, in that order. A recoverable failure in
 * one output becomes an issue and the loop goes on to the next. Text goes to the detector in
 * batches, and a hit counts only when a second pass over that single text confirms it. Hashes and
 * residual counts are written into the result along the way.
 */
#include "larkspan/verify/residual_scanner.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/verify/pixel_inspection.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

Issue scanner_issue(const ArtifactResult& result, IssueCode code, Json locator = Json::object(),
                    std::optional<std::string> technical_detail = std::nullopt) {
  return Issue::from_code(code, result.source_file_id, std::nullopt, std::move(locator), std::move(technical_detail));
}

// The status is taken without following links, so a symbolic link is refused even when it points
// to a regular file. A missing path or a failed query gives false too.
bool is_safe_regular_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::is_regular_file(status);
}

}  // namespace

std::vector<TextSurface> ResidualIntegrityScanner::text_surfaces(const fs::path& path) {
  const OutputReader* reader = output_reader_for(path);
  if (reader == nullptr) throw UnsupportedFormatError("no independent reader for this output kind");
  return reader->text_surfaces(path);
}

// An absent selection becomes every enumerated type, while a given but empty set stays empty and
// turns the text scan off.
ResidualIntegrityScanner::ResidualIntegrityScanner(EntityDetector& detector,
                                                   std::optional<EntityTypeSet> selected_entity_types,
                                                   LocalVisionEngine* vision_engine)
    : detector_(detector),
      selected_entity_types_(selected_entity_types
                                 ? std::move(*selected_entity_types)
                                 : EntityTypeSet(ENTITY_TYPE_ENUMERATION.begin(), ENTITY_TYPE_ENUMERATION.end())) {
  if (vision_engine != nullptr) {
    pixel_inspector_ = std::make_unique<PixelInspector>(*vision_engine, detector_, selected_entity_types_);
  }
}

// Defined here because the header only declares PixelInspector, and the unique_ptr needs the
// complete type to delete it.
ResidualIntegrityScanner::~ResidualIntegrityScanner() = default;

// True as soon as one selected type is something other than BARCODE, FACE or SIGNATURE.
bool ResidualIntegrityScanner::scans_text() const {
  return std::any_of(selected_entity_types_.begin(), selected_entity_types_.end(), [](EntityType type) {
    return type != EntityType::BARCODE && type != EntityType::FACE && type != EntityType::SIGNATURE;
  });
}

// Gathers surfaces into batches and adds one issue per surface with confirmed findings. The batch,
// the running totals and the limit flag are shared by the two lambdas and start afresh for each
// output.
void ResidualIntegrityScanner::scan_text(OpenedOutput& output, std::size_t output_index, ArtifactResult& result,
                                         const ProtectedValueMatcher& approved, std::vector<Issue>& issues,
                                         const ProgressCallback& report, double start, double span) {
  std::size_t found = 0;
  std::size_t done = 0;
  bool limit_reached = false;
  std::vector<TextSurface> batch;
  const auto scan_batch = [&] {
    // Surfaces limited to some types are checked one by one with their own types.
    std::vector<std::string> texts;
    // A type-limited surface leaves an empty string in its place, so that findings[i] still
    // belongs to batch[i]; its own result is filled in below.
    for (const TextSurface& surface : batch) texts.push_back(surface.entity_types ? std::string() : surface.text);
    std::vector<std::vector<Entity>> findings = detector_.residual_detect_many(texts, approved);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].entity_types) findings[i] = detector_.residual_detect(batch[i].text, approved, batch[i].entity_types);
    }
    for (std::size_t i = 0; i < batch.size() && !limit_reached; ++i) {
      if (findings[i].empty()) continue;
      // The single-text pass confirms, keeping batch-only false positives out.
      const std::vector<Entity> confirmed = detector_.residual_detect(batch[i].text, approved, batch[i].entity_types);
      if (confirmed.empty()) continue;
      for (const auto& [key, value] : detector_.counts(confirmed)) result.after_counts[key] += value;
      // The locator gives the surface's name and the output's number, not the text that was found.
      issues.push_back(scanner_issue(result, IssueCode::INDEPENDENT_RESIDUAL_SCAN_FAILED,
                                     Json{{"surface", batch[i].name}, {"output_index", output_index}}));
      // Counts surfaces, not entities: a surface with five findings adds one. The count carries
      // over from batch to batch.
      limit_reached = ++found >= MAX_RESIDUAL_ISSUES_PER_ARTIFACT;
    }
    done += batch.size();
    batch.clear();
    // Whole batches only: after 330 surfaces, 330 / 64 gives 5 steps and 0.08 + 0.10 = 0.18 of
    // this output's span. The cap of 0.78 is reached at 35 batches and stays below the 0.84
    // reported for the pixel stage.
    const double steps = static_cast<double>(done / RESIDUAL_BATCH_SIZE);
    report("Independent residual scan", start + span * std::min(0.78, 0.08 + 0.02 * steps));
  };
  output.read_surfaces([&](TextSurface& surface) {
    batch.push_back(std::move(surface));
    if (batch.size() >= RESIDUAL_BATCH_SIZE) scan_batch();
    // False tells the reader to stop once the limit is reached, so the rest of the output is not
    // read for text.
    return !limit_reached;
  });
  // Scans what is left under a full batch: of 130 surfaces, the last 2.
  if (!batch.empty() && !limit_reached) scan_batch();
  // Comes after the surface issues and tells the caller that the list was cut off at the limit.
  if (limit_reached) {
    issues.push_back(scanner_issue(result, IssueCode::INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED,
                                   Json{{"output_index", output_index}}));
  }
}

std::vector<Issue> ResidualIntegrityScanner::verify(ArtifactResult& result, const ProgressCallback& progress) {
  // A recoverable exception from the progress callback is dropped, so that a failing display
  // cannot end the verification; other exceptions pass through.
  const auto report = [&progress](std::string_view message, double fraction) {
    if (!progress) return;
    try {
      progress(message, clamp_fraction(fraction));
    } catch (...) {
      if (!is_recoverable_runtime_failure(std::current_exception())) throw;
    }
  };
  const ProtectedValueMatcher approved = detector_.prepare_approved_values(result.approved_shifted_dates);

  std::vector<Issue> issues;
  const std::size_t count = result.staged_paths.size();
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path& path = result.staged_paths[i];
    // Each output gets an equal share of the progress range: the third of four has span 0.25 and
    // runs from 0.5 to 0.75.
    const double span = 1.0 / static_cast<double>(count);
    const double start = static_cast<double>(i) * span;
    report("Opening generated artifact", start);
    if (!is_safe_regular_file(path)) {
      issues.push_back(scanner_issue(result, IssueCode::OUTPUT_MISSING_OR_UNSAFE));
      continue;
    }
    try {
      // The hash is keyed by the relative path of the same index, or by the staged path when that
      // list is shorter.
      const std::string relative = i < result.safe_relative_paths.size() ? result.safe_relative_paths[i] : path.string();
      result.safe_hashes[relative] = sha256_file(path);
      const OutputReader* reader = output_reader_for(path);
      // Thrown inside the try, so an output without a reader ends as an OUTPUT_REOPEN_FAILED issue
      // instead of being passed over.
      if (reader == nullptr) throw UnsupportedFormatError("no independent reader for this output kind");
      const std::unique_ptr<OpenedOutput> output = reader->open(path);
      if (scans_text()) {
        scan_text(*output, i + 1, result, approved, issues, report, start, span);
      } else if (!reader->text_only()) {
        output->read_surfaces([](TextSurface&) { return true; });  // an output that does not decode fails
      }
      report("Inspecting generated pixels and container", start + 0.84 * span);
      for (Issue& issue : output->visual_issues(pixel_inspector_.get(), result)) issues.push_back(std::move(issue));
      for (IssueCode code : output->container_issues(selected_entity_types_)) issues.push_back(scanner_issue(result, code));
      report("Generated artifact verified", start + span);
    } catch (...) {
      if (!is_recoverable_runtime_failure(std::current_exception())) throw;
      // Issues already added for this output are kept, and its remaining checks are skipped. The
      // detail carries the kind of failure.
      issues.push_back(scanner_issue(result, IssueCode::OUTPUT_REOPEN_FAILED, Json::object(),
                                     failure_kind_name(std::current_exception())));
    }
  }
  return issues;
}

}  // namespace larkspan
