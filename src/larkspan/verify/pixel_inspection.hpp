// The pixel check of one image a recipient could see (an image output's frame, a rendered page,
// a DICOM frame): whatever text recognition, the barcode reader, the face detector or the
// signature heuristic can still find in it blocks the output.
#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/issue.hpp"

namespace larkspan {

class LocalVisionEngine;

// Borrows the engine and the detector (the run's type-filtered one), which must outlive it.
class PixelInspector {
 public:
  PixelInspector(LocalVisionEngine& engine, EntityDetector& detector, EntityTypeSet selected_entity_types);

  // Issues (CRITICAL, BLOCKED, carrying the result's source file id) for one 8-bit RGB image,
  // each with `locator` ({"surface": "image", "frame": n} and the like); the residual counts are
  // added to result.after_counts. Text is read when a textual type is selected, or with
  // `check_signatures` and SIGNATURE selected; a failed reading gives only
  // OUTPUT_VISUAL_OCR_FAILED. Then: OUTPUT_PIXEL_ENTITY_REMAINS once for any residual text,
  // OUTPUT_BARCODE_REMAINS / OUTPUT_FACE_REMAINS / OUTPUT_SIGNATURE_CANDIDATE_REMAINS with a
  // "count", and the *_SCAN_FAILED code of a check that could not run. Barcodes are checked only
  // for BARCODE, faces only with `check_faces` and FACE. Errors of the detector propagate.
  std::vector<Issue> inspect(const cv::Mat& image, const Json& locator, bool check_faces, bool check_signatures,
                             ArtifactResult& result);

 private:
  LocalVisionEngine& engine_;
  EntityDetector& detector_;
  EntityTypeSet selected_entity_types_;
};

}  // namespace larkspan
