/*
 * Blackens the sensitive parts of one frame and builds the matching text lines, working on a
 * private copy of the pixels. OCR runs first and its blocks go through the session, then barcodes,
 * faces and signature-like regions follow, each detector seeing the image as the earlier steps
 * left it. Painting goes through inclusive rectangles that are clipped only at the moment of
 * filling. When text is wanted, the finished image is read again as the last step, so nothing may
 * be painted or restored after it. Counts, traces and issues collect on the session, boxes and
 * lines on the returned frame.
 */
#include "larkspan/adapters/image/image_sanitizer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/records/token_shape.hpp"
#include "larkspan/vision/rgb_image.hpp"

namespace larkspan {
namespace {

// The prefix, then the frame, then the given keys, in that order.
Json frame_locator(const Json& prefix, std::int64_t frame_index, const Json& extra = Json::object()) {
  // A prefix that is not an object is replaced by an empty one. Later keys win: the frame number
  // overwrites a "frame" in the prefix, and the extra keys overwrite both.
  Json locator = prefix.is_object() ? prefix : Json::object();
  locator["frame"] = frame_index;
  for (const auto& [key, value] : extra.items()) locator[key] = value;
  return locator;
}

// Rounded coordinates (one decimal, 12.34 becoming 12.3) go into the OCR block locators; the
// residual issues carry them unrounded.
Json polygon_json(const std::vector<ImagePoint>& points, bool rounded) {
  Json polygon = Json::array();
  for (const ImagePoint& point : points) {
    polygon.push_back(rounded ? Json::array({round_half_even(point[0], 1), round_half_even(point[1], 1)})
                              : Json::array({point[0], point[1]}));
  }
  return polygon;
}

// A letter, digit or other numeric character of any script: punctuation alone is not worth a
// review.
bool has_letter_or_number(std::string_view text) {
  // The test is by Unicode category on whole code points, so "---" and empty text give false while
  // a single digit in any script gives true.
  for (char32_t c : to_utf32(text)) {
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return true;
  }
  return false;
}

std::string traced_line(const std::string& trace_id, std::string_view text) {
  return trace_label(trace_id).append(text);
}

// A barcode whose payload has no text form is represented by the hex of its bytes, so that the
// pseudonym still depends on the content.
std::string barcode_value(const BarcodeResult& barcode) {
  if (!barcode.text.empty()) return barcode.text;
  return to_hex(std::span<const unsigned char>(barcode.bytes.data(), barcode.bytes.size()));
}

}  // namespace

Rectangle entity_rectangle(const std::vector<ImagePoint>& points, std::int64_t start, std::int64_t end,
                           std::int64_t text_length) {
  // Without corners there is nothing to measure, and front() on an empty vector would be
  // undefined. The corners are inclusive, so this box covers two by two pixels at the origin.
  if (points.empty()) return Rectangle{0, 0, 1, 1};
  double left = points.front()[0], right = left, top = points.front()[1], bottom = top;
  for (const ImagePoint& point : points) {
    left = std::min(left, point[0]);
    right = std::max(right, point[0]);
    top = std::min(top, point[1]);
    bottom = std::max(bottom, point[1]);
  }
  // At least 1, so that an empty text does not divide by zero. For a line spanning x 100 to 300
  // with 20 code points, an entity at [5, 10) gets 100 + 200 * 5 / 20 = 150 and 100 + 200 * 10 /
  // 20 = 200, which the margin of 3 widens to 147 and 203.
  const double length = static_cast<double>(std::max<std::int64_t>(text_length, 1));
  const double entity_left = left + (right - left) * static_cast<double>(std::max<std::int64_t>(0, start)) / length;
  const double entity_right =
      left + (right - left) * static_cast<double>(std::min<std::int64_t>(text_length, end)) / length;
  // Only the lower bounds are held here, because the image size is unknown to this function; cover
  // clips the right and bottom edges.
  return Rectangle{std::max(0, static_cast<int>(std::trunc(entity_left)) - TEXT_BOX_MARGIN),
                   std::max(0, static_cast<int>(std::trunc(top)) - TEXT_BOX_MARGIN),
                   std::max(1, static_cast<int>(std::trunc(entity_right)) + TEXT_BOX_MARGIN),
                   std::max(1, static_cast<int>(std::trunc(bottom)) + TEXT_BOX_MARGIN)};
}

Rectangle barcode_rectangle(const BarcodeResult& barcode, cv::Size image_size) {
  int left = barcode.corners[0][0], right = left, top = barcode.corners[0][1], bottom = top;
  for (const auto& [x, y] : barcode.corners) {
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  // The upper limit is the width itself, one past the last column. In an image 100 wide, corners
  // from x 5 to 95 give 0 and 100, and cover then stops at column 99.
  return Rectangle{std::max(0, left - BARCODE_BOX_MARGIN), std::max(0, top - BARCODE_BOX_MARGIN),
                   std::min(image_size.width, right + BARCODE_BOX_MARGIN),
                   std::min(image_size.height, bottom + BARCODE_BOX_MARGIN)};
}

// Clips to the last valid column and row, then adds 1 to turn inclusive corners into a cv::Rect
// size: columns 97 to 103 of an image 100 wide become 97 to 99, a width of 3. A box wholly outside
// the image ends up with right below left, or bottom below top, and paints nothing; OpenCV would
// reject such a region.
void cover(cv::Mat& image, const Rectangle& box) {
  const int left = std::max(0, box.left);
  const int top = std::max(0, box.top);
  const int right = std::min(image.cols - 1, box.right);
  const int bottom = std::min(image.rows - 1, box.bottom);
  if (right < left || bottom < top) return;
  // Solid fill: the box's inner outline is black with it.
  image(cv::Rect(left, top, right - left + 1, bottom - top + 1)).setTo(cv::Scalar::all(0));
}

ImageSanitizer::ImageSanitizer(std::shared_ptr<LocalVisionEngine> engine)
    : engine_(engine ? std::move(engine) : std::make_shared<LocalVisionEngine>()) {}

LocalVisionEngine& ImageSanitizer::engine() { return *engine_; }

ProcessedFrame ImageSanitizer::process_frame(ArtifactSession& session, const cv::Mat& source, std::int64_t frame_index,
                                             const Json& locator_prefix, bool detect_faces, bool detect_signatures) {
  ProcessedFrame frame;
  // Copying a cv::Mat shares its pixels, and cover paints in place, so without the clone the
  // caller's image could be painted too.
  frame.image = to_rgb8(source).clone();
  cv::Mat& image = frame.image;
  const Json locator = frame_locator(locator_prefix, frame_index);
  // Both factors are widened before multiplying: 70000 x 70000 is 4.9 billion, more than 32 bits
  // hold.
  if (static_cast<std::uint64_t>(image.cols) * static_cast<std::uint64_t>(image.rows) > MAX_IMAGE_PIXELS) {
    session.add_issue(IssueCode::IMAGE_PIXEL_LIMIT_EXCEEDED, std::nullopt, locator);
    return frame;
  }
  const AdapterContext& context = session.context();
  const bool text_wanted = selects_textual_type(context.selected_entity_types);
  const bool signatures_wanted = detect_signatures && context.is_selected(EntityType::SIGNATURE);
  // Painting and recording go together here, so redaction_boxes stays in step with what was
  // covered.
  const auto paint = [&frame, &image](const Rectangle& box) {
    cover(image, box);
    frame.redaction_boxes.push_back(box);
  };

  std::vector<OcrBlock> blocks;
  // Signatures alone also need the OCR pass, since the signature search below takes the text boxes
  // as input.
  if (text_wanted || signatures_wanted) {
    try {
      blocks = engine_->ocr(image);
    } catch (const std::exception&) {
      session.add_issue(IssueCode::OCR_ENGINE_FAILED, std::nullopt, locator, failure_kind_name(std::current_exception()));
      return frame;
    }
  }

  frame.ocr_blocks = static_cast<std::int64_t>(blocks.size());
  std::vector<Rectangle> text_rectangles;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const OcrBlock& block = blocks[i];
    // Counted in code points, the unit of the entity offsets. In bytes, "Müller" would count 7
    // instead of 6 in UTF-8 and the painted box would shift.
    const auto length = static_cast<std::int64_t>(code_point_count(block.text));
    // The whole line's box is kept for every block, with or without a finding: the signature
    // search receives the full list, and the last one serves as the fallback box below.
    text_rectangles.push_back(entity_rectangle(block.points, 0, length, length));
    const Json block_locator =
        frame_locator(locator_prefix, frame_index,
                      Json{{"ocr_block", static_cast<std::int64_t>(i + 1)},
                           {"polygon", polygon_json(block.points, true)},
                           {"ocr_confidence", round_half_even(block.score, 4)}});
    // The OCR text file holds the block behind its label, and the independent scan reads that line.
    const TransformedUnit unit = session.transform(block.text, TraceKind::OCR, "image_ocr_block", block_locator,
                                                   std::nullopt, std::nullopt, std::nullopt,
                                                   UnitLayout::TRACE_LABELLED);
    frame.safe_text_lines.push_back(traced_line(unit.trace_id, unit.text));
    // The comparison is strict, so a score of exactly 0.4 passes. When OCR ran only for
    // signatures, no review is asked for.
    if (text_wanted && block.score < LOW_CONFIDENCE_OCR_SCORE && has_letter_or_number(block.text)) {
      session.add_issue(IssueCode::LOW_CONFIDENCE_OCR, unit.trace_id, block_locator);
    }
    // Offsets are turned into pixels by their share of the text as it was read, not of the
    // replaced text, whose length may differ.
    for (const Entity& entity : unit.entities) paint(entity_rectangle(block.points, entity.start, entity.end, length));
    // What the residual rounds found has no place in the block's pixels: paint the block whole.
    if (unit.remediated > 0) paint(text_rectangles.back());
  }

  if (context.is_selected(EntityType::BARCODE)) {
    // Stays empty when the scan throws, so the loop below does nothing and the frame goes on with
    // the issue recorded.
    std::vector<BarcodeResult> barcodes;
    try {
      barcodes = engine_->barcodes(image);
    } catch (const std::exception&) {
      session.add_issue(IssueCode::BARCODE_SCAN_FAILED, std::nullopt, locator,
                        failure_kind_name(std::current_exception()));
    }
    for (std::size_t i = 0; i < barcodes.size(); ++i) {
      const BarcodeResult& barcode = barcodes[i];
      const std::string value = barcode_value(barcode);
      const std::string& file_id = session.item().source_file_id;
      const std::string trace_id = session.make_trace(
          TraceKind::IMAGE, "image_barcode",
          frame_locator(locator_prefix, frame_index,
                        Json{{"barcode", static_cast<std::int64_t>(i + 1)}, {"format", barcode.symbology}}),
          file_id);
      // Built by hand to span the whole value with full confidence, because the barcode itself is
      // the finding and no detector reads its content. For the same reason the entity count is
      // raised here directly.
      const Entity entity{EntityType::BARCODE, 0, static_cast<std::int64_t>(code_point_count(value)), value, 1.0,
                          Severity::CRITICAL, "zxing-cpp", "barcode:any"};
      // The pseudonym is scoped to the source file, with the same file id that the trace above
      // received.
      const std::string pseudonym = context.pseudonymizer.replacement_for(entity, file_id);
      frame.safe_text_lines.push_back(traced_line(trace_id, pseudonym));
      session.result().entity_counts[to_string(EntityType::BARCODE)] += 1;
      paint(barcode_rectangle(barcode, image.size()));
      ++frame.barcode_count;
    }
  }

  if (detect_faces && context.is_selected(EntityType::FACE)) {
    const std::vector<Rectangle> faces = engine_->faces(image);
    // Must be read after the faces call, whose failure is reported through it. Faces that were
    // returned are still painted when an error is set.
    if (const auto& error = engine_->face_error()) {
      session.add_issue(IssueCode::FACE_SCAN_UNAVAILABLE, std::nullopt, locator, *error);
    }
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const std::string trace_id =
          session.make_trace(TraceKind::IMAGE, "image_face",
                             frame_locator(locator_prefix, frame_index, Json{{"face", static_cast<std::int64_t>(i + 1)}}));
      // The engine's rectangles end one past the face while painting includes the end, so one
      // extra column and row is covered: a right edge of 50 means column 49 is the last of the
      // face, and column 50 is blackened as well.
      paint(faces[i]);
      frame.safe_text_lines.push_back(traced_line(trace_id, FACE_REDACTION_TEXT));
      ++frame.face_count;
      session.result().entity_counts[to_string(EntityType::FACE)] += 1;
    }
  }

  if (signatures_wanted) {
    std::vector<Rectangle> regions;
    try {
      // Searches the image with text, barcodes and faces already painted over.
      regions = engine_->potential_signature_regions(image, text_rectangles);
    } catch (const std::exception&) {
      session.add_issue(IssueCode::SIGNATURE_SCAN_FAILED, std::nullopt, locator,
                        failure_kind_name(std::current_exception()));
    }
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const std::string trace_id = session.make_trace(
          TraceKind::IMAGE, "image_signature_candidate",
          frame_locator(locator_prefix, frame_index, Json{{"signature_candidate", static_cast<std::int64_t>(i + 1)}}));
      paint(regions[i]);
      frame.safe_text_lines.push_back(traced_line(trace_id, SIGNATURE_REDACTION_TEXT));
      session.result().entity_counts[to_string(EntityType::SIGNATURE)] += 1;
      // Each region is only a candidate, so it is covered and also reported. The issue's locator
      // names just the frame; the trace identifier leads to the numbered candidate.
      session.add_issue(IssueCode::POTENTIAL_SIGNATURE_REDACTED, trace_id, locator);
    }
  }

  // Comes after all painting so that it judges the final pixels. The early returns above skip it,
  // each having left an issue on the session.
  if (text_wanted) check_painted_text(session, frame, locator_prefix, frame_index);
  return frame;
}

void ImageSanitizer::check_painted_text(ArtifactSession& session, ProcessedFrame& frame, const Json& locator_prefix,
                                        std::int64_t frame_index) {
  EntityDetector& detector = session.context().detector;
  std::int64_t repainted = 0;
  // The loop has no condition of its own and ends on a clean reading, a failed reading or the
  // round limit. With PIXEL_REPAIR_ROUNDS at 2 there are at most three readings (rounds 0, 1 and
  // 2) and two repaints, after rounds 0 and 1.
  for (int round = 0;; ++round) {
    std::vector<OcrBlock> blocks;
    try {
      blocks = engine_->ocr(frame.image);
    } catch (const std::exception&) {
      session.add_issue(IssueCode::POST_REDACTION_OCR_FAILED, std::nullopt, frame_locator(locator_prefix, frame_index));
      return;
    }
    // Holds pointers into this round's blocks, so that vector must not change until the round is
    // over.
    std::vector<std::pair<const OcrBlock*, std::vector<Entity>>> remaining;
    for (const OcrBlock& block : blocks) {
      std::vector<Entity> residual = detector.residual_detect(block.text);
      if (!residual.empty()) remaining.emplace_back(&block, std::move(residual));
    }
    if (remaining.empty()) break;
    // Tested before the repainting, so the last thing done to the image is always a reading.
    // Painting once more here would leave pixels that nobody has read again.
    if (round == PIXEL_REPAIR_ROUNDS) {
      for (const auto& [block, residual] : remaining) {
        // Adds up over blocks and frames, since the result belongs to the whole file.
        for (const auto& [key, value] : detector.counts(residual)) session.result().after_counts[key] += value;
        session.add_issue(IssueCode::PIXEL_RESIDUAL_ENTITY, std::nullopt,
                          frame_locator(locator_prefix, frame_index,
                                        Json{{"polygon", polygon_json(block->points, false)}}));
      }
      break;
    }
    // Painting around an entity by its share of the line leaves letters when the reading moved
    // (other words, other widths); the whole line read this time goes, and is read again.
    for (const auto& [block, residual] : remaining) {
      const auto length = static_cast<std::int64_t>(code_point_count(block->text));
      const Rectangle box = entity_rectangle(block->points, 0, length, length);
      cover(frame.image, box);
      frame.redaction_boxes.push_back(box);
      ++repainted;
    }
  }
  // The key appears only when something was repainted, and it adds to the value earlier frames
  // left: a stored 3 and 2 new repaints give 5.
  if (repainted > 0) {
    Json& metadata = session.result().metadata;
    metadata["pixel_residual_repaints"] = metadata.value("pixel_residual_repaints", std::int64_t{0}) + repainted;
  }
}

}  // namespace larkspan
