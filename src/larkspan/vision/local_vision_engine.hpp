// The local vision engine: OCR with text boxes, barcode reading, frontal-face detection and
// signature-like stroke regions, all on the processor from pinned local files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/base/errors.hpp"
#include "larkspan/vision/ocr_models.hpp"
#include "larkspan/vision/vision_records.hpp"

namespace cv {
class CascadeClassifier;
}

namespace larkspan {

class OcrEngine;

// `ocr` called while the OCR engine cannot be loaded; the message is the stored load error.
class OcrUnavailableError : public LarkSpanError {
 public:
  using LarkSpanError::LarkSpanError;
  const char* kind_name() const noexcept override { return "OcrUnavailableError"; }
};

inline constexpr int MAX_FACE_DETECTION_SIDE = 1200;
inline constexpr double FACE_SCALE_FACTOR = 1.1;
inline constexpr int FACE_MIN_NEIGHBOURS = 5;
inline constexpr int FACE_MIN_SIZE = 30;
inline constexpr std::size_t MAX_SIGNATURE_REGIONS = 12;

// Images passed in are 8-bit RGB, or anything rgb_image.hpp's to_rgb8 accepts (other layouts
// throw std::invalid_argument). The engine has no locks: one thread at a time. The OCR engine
// and the face classifier load on first use; a load failure is kept as an error text ("<kind
// name>: <message>") and never retried.
class LocalVisionEngine {
 public:
  // The bundled OCR models and the system's frontal-face cascade.
  LocalVisionEngine();
  // OCR models from `ocr_model_folder` (nullopt: the models cannot be located) and the face
  // cascade from `face_cascade`.
  LocalVisionEngine(std::optional<std::filesystem::path> ocr_model_folder, std::filesystem::path face_cascade);
  ~LocalVisionEngine();
  LocalVisionEngine(const LocalVisionEngine&) = delete;
  LocalVisionEngine& operator=(const LocalVisionEngine&) = delete;

  // The recognised lines, with corners in this image's pixels. Throws OcrUnavailableError
  // carrying ocr_error() when the OCR engine cannot be loaded, Ort::Exception when inference
  // fails.
  std::vector<OcrBlock> ocr(const cv::Mat& image);

  // Every symbol of every format zxing-cpp reads that decodes without error.
  std::vector<BarcodeResult> barcodes(const cv::Mat& image) const;

  // Frontal faces, found on a copy whose longer side is at most MAX_FACE_DETECTION_SIDE and
  // mapped back to this image. Empty when the classifier cannot be loaded (see face_error()).
  std::vector<Rectangle> faces(const cv::Mat& image);

  // At most MAX_SIGNATURE_REGIONS boxes of dark, sparse, wide strokes in the lower part of the
  // image, each grown by 6 pixels and clipped to the image; strokes lying more than 30 % inside
  // one of `text_rectangles` are left out.
  std::vector<Rectangle> potential_signature_regions(const cv::Mat& image,
                                                     const std::vector<Rectangle>& text_rectangles) const;

  // The share of `first`'s area (counted as at least 1) that `second` covers, 0.0 to 1.0.
  static double overlap_ratio(const Rectangle& first, const Rectangle& second);

  const std::optional<std::string>& ocr_error() const { return ocr_error_; }
  const std::optional<std::string>& face_error() const { return face_error_; }

  // The OCR settings after the model files are verified; throws OcrModelError as
  // verified_ocr_parameters does.
  OcrParameters verified_ocr_parameters() const;

 private:
  // The OCR engine, loading it on first use; nullptr when it is unavailable.
  OcrEngine* ocr_engine();
  cv::CascadeClassifier* face_classifier();

  std::optional<std::filesystem::path> ocr_model_folder_;
  std::filesystem::path face_cascade_;
  std::unique_ptr<OcrEngine> ocr_engine_;
  std::unique_ptr<cv::CascadeClassifier> face_classifier_;
  std::optional<std::string> ocr_error_;
  std::optional<std::string> face_error_;
};

// A detection (x, y, width, height) on a copy shrunk by `scale` mapped back to an image of
// `image_size`: each edge divided by the scale, truncated, and kept inside the image.
Rectangle face_rectangle_in_image(const cv::Rect& detection, double scale, cv::Size image_size);

}  // namespace larkspan
