// The independent residual scan: after an adapter has written a source's outputs, every output
// is reopened from disk, independently of the adapter, and everything a recipient could read is
// checked again. Whatever it finds blocks the source's outputs from release.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/base/progress.hpp"
#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/issue.hpp"
#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class LocalVisionEngine;
class PixelInspector;

inline constexpr std::size_t RESIDUAL_BATCH_SIZE = 64;
inline constexpr std::size_t MAX_RESIDUAL_ISSUES_PER_ARTIFACT = 1000;

class ResidualIntegrityScanner {
 public:
  // Borrows the detector (the run's type-filtered one) and the vision engine, which must outlive
  // the scanner. Absent selected types means all of them. Without a vision engine, outputs with
  // pixels fail closed (OUTPUT_REOPEN_FAILED).
  explicit ResidualIntegrityScanner(EntityDetector& detector,
                                    std::optional<EntityTypeSet> selected_entity_types = std::nullopt,
                                    LocalVisionEngine* vision_engine = nullptr);
  ~ResidualIntegrityScanner();
  ResidualIntegrityScanner(const ResidualIntegrityScanner&) = delete;
  ResidualIntegrityScanner& operator=(const ResidualIntegrityScanner&) = delete;

  // New issues for the result's outputs (empty when clean). Adds to after_counts and fills
  // safe_hashes; leaves status and issues to the caller. Never throws for a bad output.
  std::vector<Issue> verify(ArtifactResult& result, const ProgressCallback& progress = {});

  // The text surfaces of one output, through the reader of its suffix (output_reader.hpp).
  // Throws for an unreadable or malformed output, and UnsupportedFormatError for a kind this
  // build cannot reopen independently, so that such an output fails closed.
  static std::vector<TextSurface> text_surfaces(const std::filesystem::path& path);

 private:
  bool scans_text() const;
  void scan_text(OpenedOutput& output, std::size_t output_index, ArtifactResult& result,
                 const ProtectedValueMatcher& approved, std::vector<Issue>& issues, const ProgressCallback& report,
                 double start, double span);

  EntityDetector& detector_;
  EntityTypeSet selected_entity_types_;
  std::unique_ptr<PixelInspector> pixel_inspector_;  // none without a vision engine
};

}  // namespace larkspan
