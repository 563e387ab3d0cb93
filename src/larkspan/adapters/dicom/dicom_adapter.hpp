// De-identifies one DICOM instance into an Explicit VR Little Endian file plus a text sidecar of
// every changed value with its trace identifier. Private, overlay and curve data and unsafe
// sequences are removed everywhere; UIDs are remapped under 2.25, dates shifted per patient,
// text values detected and direct identifiers pseudonymised.
//
// Pixel data is decoded to its native form; when the selection calls for looking at pixels,
// every frame's 8-bit preview goes to the frame inspector, and the boxes it returns are filled
// with the frame's smallest stored value in the pixel data that is written (Burned In
// Annotation then becomes "NO"). Without an inspector such an instance fails closed
// (OCR_ENGINE_FAILED per frame) after its pixel data has been decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/adapters/format_adapter.hpp"
#include "larkspan/vision/vision_records.hpp"

namespace larkspan {

class ArtifactSession;

// Inspects one frame's 8-bit RGB preview through the session (its text replaced like any unit,
// its issues recorded under the locator prefix {"dicom_frame": frame_number}) and returns the
// boxes to paint, in the preview's pixels. Faces are searched only when `inspect_faces`.
using DicomFrameInspector = std::function<std::vector<Rectangle>(
    ArtifactSession& session, const cv::Mat& preview, std::int64_t frame_number, bool inspect_faces)>;

class DicomAdapter : public FormatAdapter {
 public:
  explicit DicomAdapter(DicomFrameInspector inspector = nullptr) : inspector_(std::move(inspector)) {}

  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;

 private:
  DicomFrameInspector inspector_;
};

}  // namespace larkspan
