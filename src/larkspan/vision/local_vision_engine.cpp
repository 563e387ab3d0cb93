/*
 * Finds text, barcodes, faces and signature-like strokes in an image, turning each input into
 * 8-bit RGB with to_rgb8 first. The OCR engine and the face classifier are built on first use, and
 * a load leaves behind either a ready object or an error text that later calls reuse. A missing
 * OCR engine makes ocr throw, while a missing classifier makes faces return an empty list. The
 * barcode and signature searches use ZXing and OpenCV directly and touch none of that shared
 * state.
 */
#include "larkspan/vision/local_vision_engine.hpp"

#include <ZXing/ReadBarcode.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <exception>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/vision/ocr_engine.hpp"
#include "larkspan/vision/rgb_image.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// Thresholds of the signature heuristic: where a stroke may start, how big, how elongated and
// how much of its box the ink fills.
constexpr double SIGNATURE_MIN_TOP = 0.42;
// Minimum sizes are in pixels, maximum sizes are shares of the image: at 1000 x 1000 a stroke may
// be 40 to 650 wide and 8 to 180 high, with its top below row 420.
constexpr int SIGNATURE_MIN_WIDTH = 40;
constexpr double SIGNATURE_MAX_WIDTH = 0.65;
constexpr int SIGNATURE_MIN_HEIGHT = 8;
constexpr double SIGNATURE_MAX_HEIGHT = 0.18;
constexpr double SIGNATURE_MIN_ASPECT = 2.2;
constexpr double SIGNATURE_MIN_DENSITY = 0.015;
constexpr double SIGNATURE_MAX_DENSITY = 0.42;
constexpr double SIGNATURE_MAX_TEXT_OVERLAP = 0.3;
constexpr int SIGNATURE_MARGIN = 6;

// "<kind name>: <message>" of the failure being handled.
std::string load_error_text(const std::exception_ptr& failure) {
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown failure";
  }
  return failure_kind_name(failure) + ": " + message;
}

int truncated(double value) { return static_cast<int>(value); }

}  // namespace

LocalVisionEngine::LocalVisionEngine() : LocalVisionEngine(bundled_ocr_model_folder(), LARKSPAN_FACE_CASCADE) {}

LocalVisionEngine::LocalVisionEngine(std::optional<fs::path> ocr_model_folder, fs::path face_cascade)
    : ocr_model_folder_(std::move(ocr_model_folder)), face_cascade_(std::move(face_cascade)) {}

// Defined here because the header only forward-declares OcrEngine and cv::CascadeClassifier, and
// unique_ptr needs the complete types to delete them.
LocalVisionEngine::~LocalVisionEngine() = default;

OcrParameters LocalVisionEngine::verified_ocr_parameters() const {
  return larkspan::verified_ocr_parameters(ocr_model_folder_);
}

OcrEngine* LocalVisionEngine::ocr_engine() {
  if (!ocr_engine_ && !ocr_error_) {
    try {
      ocr_engine_ = std::make_unique<OcrEngine>(verified_ocr_parameters());
    } catch (...) {
      // A failure of any other kind passes through with nothing stored, so the next call tries the
      // load again.
      if (!is_recoverable_runtime_failure(std::current_exception())) throw;
      ocr_error_ = load_error_text(std::current_exception());
    }
  }
  return ocr_engine_.get();
}

cv::CascadeClassifier* LocalVisionEngine::face_classifier() {
  if (!face_classifier_ && !face_error_) {
    try {
      auto classifier = std::make_unique<cv::CascadeClassifier>(face_cascade_.string());
      // OpenCV reports a cascade it could not load through empty(), so this throw sends that case
      // down the same path as other load failures.
      if (classifier->empty()) throw std::runtime_error("face cascade failed to load");
      face_classifier_ = std::move(classifier);
    } catch (...) {
      if (!is_recoverable_runtime_failure(std::current_exception())) throw;
      face_error_ = load_error_text(std::current_exception());
    }
  }
  return face_classifier_.get();
}

std::vector<OcrBlock> LocalVisionEngine::ocr(const cv::Mat& image) {
  OcrEngine* engine = ocr_engine();
  if (engine == nullptr) throw OcrUnavailableError(ocr_error_.value_or("OCR engine unavailable"));
  return engine->read(to_rgb8(image));
}

std::vector<BarcodeResult> LocalVisionEngine::barcodes(const cv::Mat& image) const {
  const cv::Mat rgb = to_rgb8(image);
  // The view is given no row stride and so assumes packed rows; an image with gaps between rows is
  // copied. `pixels` must outlive the view, which only points at its data.
  const cv::Mat pixels = rgb.isContinuous() ? rgb : rgb.clone();
  const ZXing::ImageView view(pixels.data, pixels.cols, pixels.rows, ZXing::ImageFormat::RGB);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::Any);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  std::vector<BarcodeResult> results;
  for (const ZXing::Result& found : ZXing::ReadBarcodes(view, hints)) {
    if (!found.isValid()) continue;
    BarcodeResult result;
    result.text = found.text();
    result.bytes.assign(found.bytes().begin(), found.bytes().end());
    result.symbology = ZXing::ToString(found.format());
    const ZXing::Position& position = found.position();
    for (std::size_t i = 0; i < 4; ++i) result.corners[i] = {position[static_cast<int>(i)].x, position[static_cast<int>(i)].y};
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<Rectangle> LocalVisionEngine::faces(const cv::Mat& image) {
  cv::CascadeClassifier* classifier = face_classifier();
  if (classifier == nullptr) return {};
  const cv::Mat rgb = to_rgb8(image);
  // The cap of 1.0 keeps small images from being enlarged: 2400 x 1800 gives 0.5, 800 x 600 stays
  // at 1.
  const double scale = std::min(1.0, static_cast<double>(MAX_FACE_DETECTION_SIDE) / std::max(rgb.cols, rgb.rows));
  cv::Mat working = rgb;
  if (scale < 1.0) cv::resize(rgb, working, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::Mat grey;
  cv::cvtColor(working, grey, cv::COLOR_RGB2GRAY);
  std::vector<cv::Rect> detections;
  // The minimum size applies to the shrunk copy, so at scale 0.5 a face must span about 60 pixels
  // of the original.
  classifier->detectMultiScale(grey, detections, FACE_SCALE_FACTOR, FACE_MIN_NEIGHBOURS, 0,
                               cv::Size(FACE_MIN_SIZE, FACE_MIN_SIZE));
  std::vector<Rectangle> faces;
  for (const cv::Rect& detection : detections) faces.push_back(face_rectangle_in_image(detection, scale, rgb.size()));
  return faces;
}

// Far edges are mapped from x + width rather than by scaling the width alone, so each edge is
// truncated once. At scale 0.5, x 100 and width 41 give 200 and 282.
Rectangle face_rectangle_in_image(const cv::Rect& detection, double scale, cv::Size image_size) {
  return {std::max(0, truncated(detection.x / scale)), std::max(0, truncated(detection.y / scale)),
          std::min(image_size.width, truncated((detection.x + detection.width) / scale)),
          std::min(image_size.height, truncated((detection.y + detection.height) / scale))};
}

std::vector<Rectangle> LocalVisionEngine::potential_signature_regions(const cv::Mat& image,
                                                                      const std::vector<Rectangle>& text_rectangles) const {
  cv::Mat grey;
  cv::cvtColor(to_rgb8(image), grey, cv::COLOR_RGB2GRAY);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0);
  cv::Mat strokes;
  // Otsu's method picks the threshold, so the 0 is ignored; inversion makes dark ink white, the
  // foreground findContours traces.
  cv::threshold(grey, strokes, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  const int width = strokes.cols;
  const int height = strokes.rows;

  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(strokes, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<Rectangle> candidates;
  for (const std::vector<cv::Point>& contour : contours) {
    if (candidates.size() == MAX_SIGNATURE_REGIONS) break;
    const cv::Rect box = cv::boundingRect(contour);
    // contourArea measures what the outer contour encloses, not the ink pixels: 1600 enclosed in a
    // 200 x 40 box gives 0.2.
    const double density = cv::contourArea(contour) / std::max(1, box.width * box.height);
    const bool stroke_like = box.y > SIGNATURE_MIN_TOP * height && box.width >= SIGNATURE_MIN_WIDTH &&
                             box.width <= SIGNATURE_MAX_WIDTH * width && box.height >= SIGNATURE_MIN_HEIGHT &&
                             box.height <= SIGNATURE_MAX_HEIGHT * height &&
                             static_cast<double>(box.width) / std::max(1, box.height) >= SIGNATURE_MIN_ASPECT &&
                             density >= SIGNATURE_MIN_DENSITY && density <= SIGNATURE_MAX_DENSITY;
    if (!stroke_like) continue;
    const Rectangle stroke{box.x, box.y, box.x + box.width, box.y + box.height};
    const bool in_text = std::any_of(text_rectangles.begin(), text_rectangles.end(), [&](const Rectangle& text) {
      // Measured against the stroke's own area and before the margin is added, so a small stroke
      // inside a large text block still counts as text.
      return overlap_ratio(stroke, text) > SIGNATURE_MAX_TEXT_OVERLAP;
    });
    if (in_text) continue;
    candidates.push_back({std::max(0, box.x - SIGNATURE_MARGIN), std::max(0, box.y - SIGNATURE_MARGIN),
                          std::min(width, stroke.right + SIGNATURE_MARGIN), std::min(height, stroke.bottom + SIGNATURE_MARGIN)});
  }
  return candidates;
}

double LocalVisionEngine::overlap_ratio(const Rectangle& first, const Rectangle& second) {
  const int left = std::max(first.left, second.left);
  const int top = std::max(first.top, second.top);
  const int right = std::min(first.right, second.right);
  const int bottom = std::min(first.bottom, second.bottom);
  if (right <= left || bottom <= top) return 0.0;
  // Dividing by the first area makes the order of arguments matter: a 100 x 20 box half covered by
  // a 150 x 20 one gives 0.5, the reverse about 0.33. Working in double keeps the product from
  // overflowing int.
  const double area = std::max(1.0, static_cast<double>(first.right - first.left) * (first.bottom - first.top));
  return static_cast<double>(right - left) * (bottom - top) / area;
}

}  // namespace larkspan
