// Turns one image frame into a permanently redacted frame plus its de-identified text lines:
// sensitive text found by OCR is replaced through the session and painted over, barcodes are
// pseudonymised and covered, frontal faces and signature-like strokes are covered, and the
// painted frame is read again to prove that no sensitive text is still visible. Shared by every
// adapter that meets pixels (image files, pictures in documents, PDF pages, DICOM frames).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/adapters/artifact_session.hpp"
#include "larkspan/base/canonical_json.hpp"
#include "larkspan/vision/local_vision_engine.hpp"
#include "larkspan/vision/vision_records.hpp"

namespace larkspan {

// Text blocks scoring below this, holding a letter or digit, ask for a visual review.
inline constexpr double LOW_CONFIDENCE_OCR_SCORE = 0.4;
// Margins around painted text and barcodes, in pixels.
inline constexpr int TEXT_BOX_MARGIN = 3;
inline constexpr int BARCODE_BOX_MARGIN = 8;
// Rounds in which lines still holding a finding after painting are painted whole and read again.
inline constexpr int PIXEL_REPAIR_ROUNDS = 2;

// Every box this file makes or paints is INCLUSIVE: right and bottom are the last painted column
// and row (unlike the vision engine's rectangles, which end one past). A box may reach past the
// image; painting clips it.
struct ProcessedFrame {
  cv::Mat image;                             // 8-bit RGB, painted
  std::vector<std::string> safe_text_lines;  // "[TraceID:<id>] <text>"
  std::vector<Rectangle> redaction_boxes;    // painted, in order; right/bottom inclusive as painted
  std::int64_t ocr_blocks = 0;
  std::int64_t barcode_count = 0;
  std::int64_t face_count = 0;
};

// Uses its engine from one thread at a time, like the engine itself.
class ImageSanitizer {
 public:
  explicit ImageSanitizer(std::shared_ptr<LocalVisionEngine> engine = nullptr);  // nullptr: makes its own
  ImageSanitizer(const ImageSanitizer&) = delete;
  ImageSanitizer& operator=(const ImageSanitizer&) = delete;

  LocalVisionEngine& engine();

  // Sanitises a copy of `source` (anything to_rgb8 accepts; the caller has already turned it
  // upright). `frame_index` is the caller's frame number, counted from 1; `locator_prefix` is
  // merged in front of every locator ({"page": n}, {"dicom_frame": n}, ...). OCR runs only when a
  // textual type or, with `detect_signatures`, SIGNATURE is selected; barcodes only for BARCODE;
  // faces only with `detect_faces` and FACE.
  // Problems become issues on the session, never errors: a frame over MAX_IMAGE_PIXELS
  // (IMAGE_PIXEL_LIMIT_EXCEEDED) and a failed first OCR (OCR_ENGINE_FAILED) return the frame
  // unpainted with no lines; failed barcode, face or signature inspections raise NEEDS_REVIEW
  // and the frame goes on without them; a failed or non-clean check-reading blocks the file.
  // Errors of the detector, vault and journal propagate, as the session's do; std::invalid_argument
  // for an image layout to_rgb8 refuses.
  ProcessedFrame process_frame(ArtifactSession& session, const cv::Mat& source, std::int64_t frame_index,
                               const Json& locator_prefix = Json::object(), bool detect_faces = true,
                               bool detect_signatures = true);

 private:
  // Reads the painted frame again. A block in which the residual detector still finds something
  // is painted whole and the frame read once more, up to PIXEL_REPAIR_ROUNDS times; what is found
  // after the last reading blocks the file.
  void check_painted_text(ArtifactSession& session, ProcessedFrame& frame, const Json& locator_prefix,
                          std::int64_t frame_index);

  std::shared_ptr<LocalVisionEngine> engine_;
};

// The box covering code points [start, end) of a text of `text_length` code points whose OCR
// corners are `points`, assuming the text runs left to right over the whole box and every entity
// takes the full line height; grown by TEXT_BOX_MARGIN and kept at or right/below the origin.
// Start 0 and end = length give the whole text's box. Inclusive right and bottom.
Rectangle entity_rectangle(const std::vector<ImagePoint>& points, std::int64_t start, std::int64_t end,
                           std::int64_t text_length);

// The box around a barcode's four corners grown by BARCODE_BOX_MARGIN, kept within 0 and the
// image's width and height. Inclusive right and bottom.
Rectangle barcode_rectangle(const BarcodeResult& barcode, cv::Size image_size);

// Paints `box` (inclusive corners, clipped to the image) solid black, in place. `image` is 8-bit
// with one to four channels.
void cover(cv::Mat& image, const Rectangle& box);

}  // namespace larkspan
