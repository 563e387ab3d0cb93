// The OCR engine: text detection, angle classification and recognition with three ONNX models
// on the processor.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/vision/ocr_models.hpp"
#include "larkspan/vision/vision_records.hpp"

namespace larkspan {

// Used from one thread at a time. Owns its three inference sessions.
class OcrEngine {
 public:
  // Loads the models named by `parameters` (verified beforehand, see verified_ocr_parameters),
  // each checked again as read and rewritten as loadable_ocr_model says. Throws OcrModelError as
  // loadable_ocr_model does, Ort::Exception when a model cannot be loaded, std::runtime_error
  // when the models' inputs or outputs are not the expected ones, std::system_error when a file
  // cannot be read.
  explicit OcrEngine(const OcrParameters& parameters);
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // The lines of text in `rgb` (8-bit RGB), ordered by their top-left corners, top to bottom then
  // left to right (the lines of side-by-side columns interleave); lines read as empty text are
  // left out. Throws Ort::Exception when inference fails.
  std::vector<OcrBlock> read(const cv::Mat& rgb);

 private:
  struct Sessions;
  std::unique_ptr<Sessions> sessions_;
};

}  // namespace larkspan
