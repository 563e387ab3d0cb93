// The pipeline driver: one de-identification job from path checks to the release gate. It checks
// the paths, creates an encrypted project, inventories the sources, sends every file through its
// adapter, verifies every result with an independent residual scan, decides per file whether its
// outputs may be released, and publishes the two-item delivery or withholds it. It finally keeps
// a private record of the run (run_state.json) beside the project.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/adapters/format_adapter.hpp"
#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "larkspan/base/progress.hpp"
#include "larkspan/project/workspace.hpp"
#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/project_summary.hpp"

namespace larkspan {

class ImageSanitizer;

inline constexpr int MAX_INTEGRITY_REMEDIATION_ROUNDS = 3;
inline constexpr std::string_view DEFAULT_PROJECT_NAME = "Medical Study";

struct PipelineOutcome {
  std::unique_ptr<ProjectWorkspace> workspace;  // its vault is still open
  ProjectSummary summary;
  std::vector<ArtifactResult> results;  // one per active inventory item, in inventory order

  const std::optional<std::filesystem::path>& output_dir() const { return summary.output_dir; }
  std::filesystem::path safe_data_root() const { return workspace->safe_stage_root(); }
  std::optional<std::filesystem::path> mapping_path() const;
  std::optional<std::filesystem::path> data_folder_path() const;
};

struct PipelineRunOptions {
  std::string project_name = std::string(DEFAULT_PROJECT_NAME);
  ProgressCallback progress;
  bool persist_os_key = true;
  // Entity type values; absent selects all 22.
  std::optional<std::vector<std::string>> selected_entity_types;
  // The new project's key; absent makes a fresh random one. Given when the same pseudonyms and
  // traces must come out of two runs (a check that a change of schedule changes no output).
  std::optional<ProjectKey> project_key;
};

class LarkSpanPipeline {
 public:
  // Without a detector a default DetectorEnsemble is built (shared so the window can reuse the
  // loaded model across jobs).
  explicit LarkSpanPipeline(std::shared_ptr<DetectorEnsemble> detector = nullptr);

  // Runs one job on the calling thread. Throws std::invalid_argument "at least one source file or
  // folder is required" for no sources and for an empty or unknown selection; path, project and
  // inventory failures (PathPolicyError, VaultError, file-system errors) propagate, as do failures
  // of the residual scan, the vault save, the package documents and the delivery. A failing
  // adapter only blocks its own file.
  PipelineOutcome run(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& output_parent,
                      const PipelineRunOptions& options = {});

  // There is no manual release path: always throws std::invalid_argument.
  [[noreturn]] void approve_review(const PipelineOutcome& outcome, std::string_view attestation) const;

  // Reopens a finished project and its run_state.json. The vault is closed again when reading
  // fails, including std::invalid_argument for an issue code, status or kind this build does not
  // know.
  static PipelineOutcome load_outcome(const std::filesystem::path& private_dir);

  DetectorEnsemble& detector() { return *detector_; }

  // Replaces the adapter of one kind (tests inject failing adapters this way).
  void set_adapter(FileKind kind, std::shared_ptr<FormatAdapter> adapter);

 private:
  FormatAdapter& adapter_for(FileKind kind);

  std::shared_ptr<DetectorEnsemble> detector_;
  // One sanitizer, on one vision engine, for every adapter that meets pixels and for the residual
  // scan, so that the OCR models load once per pipeline.
  std::shared_ptr<ImageSanitizer> image_sanitizer_;
  std::map<FileKind, std::shared_ptr<FormatAdapter>> adapters_;
  std::shared_ptr<FormatAdapter> unsupported_;
};

// Per-file difference of two routing-metric snapshots, keys ascending.
Json routing_delta(const Json& before, const Json& after);

}  // namespace larkspan
