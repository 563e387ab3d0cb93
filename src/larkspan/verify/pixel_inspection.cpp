/*
 * Runs the selected checks on one image in a fixed order: text, barcodes, faces, signatures. Text
 * recognition comes first because its line boxes are also handed to the signature search, so it
 * runs for signatures even when no textual type is selected. Its failure ends the inspection,
 * while a failed barcode or signature scan is recorded as an issue.
 */
#include "larkspan/verify/pixel_inspection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "larkspan/vision/local_vision_engine.hpp"

namespace larkspan {
namespace {

// The recognised line's box: smallest corner truncated, largest truncated plus one.
Rectangle block_rectangle(const OcrBlock& block) {
  // Guards the calls of front() below, which need at least one point.
  if (block.points.empty()) return {};
  double left = block.points.front()[0], right = left, top = block.points.front()[1], bottom = top;
  for (const ImagePoint& point : block.points) {
    left = std::min(left, point[0]);
    right = std::max(right, point[0]);
    top = std::min(top, point[1]);
    bottom = std::max(bottom, point[1]);
  }
  // Corners (10.7, 5.2) and (40.3, 12.0) give 10, 5, 41, 13: the added one keeps the pixel under
  // the largest coordinate inside the box, even when that coordinate is a whole number.
  return Rectangle{static_cast<int>(std::trunc(left)), static_cast<int>(std::trunc(top)),
                   static_cast<int>(std::trunc(right)) + 1, static_cast<int>(std::trunc(bottom)) + 1};
}

}  // namespace

PixelInspector::PixelInspector(LocalVisionEngine& engine, EntityDetector& detector, EntityTypeSet selected_entity_types)
    : engine_(engine), detector_(detector), selected_entity_types_(std::move(selected_entity_types)) {}

std::vector<Issue> PixelInspector::inspect(const cv::Mat& image, const Json& locator, bool check_faces,
                                           bool check_signatures, ArtifactResult& result) {
  std::vector<Issue> issues;
  const auto add = [&](IssueCode code, Json where, std::optional<std::string> detail = std::nullopt) {
    issues.push_back(Issue::from_code(code, result.source_file_id, std::nullopt, std::move(where), std::move(detail)));
  };
  // Works on a copy, so that the count of one check does not turn up in the locator of the next.
  const auto with_count = [&locator](std::size_t count) {
    Json where = locator;
    where["count"] = static_cast<std::int64_t>(count);
    return where;
  };
  const bool text = selects_textual_type(selected_entity_types_);
  const bool signatures = check_signatures && selected_entity_types_.contains(EntityType::SIGNATURE);

  std::vector<OcrBlock> blocks;
  if (text || signatures) {
    try {
      blocks = engine_.ocr(image);
    } catch (const std::exception&) {
      add(IssueCode::OUTPUT_VISUAL_OCR_FAILED, locator, failure_kind_name(std::current_exception()));
      // Leaves before the barcode, face and signature checks too; the one issue stands for the
      // whole image.
      return issues;
    }
  }
  std::vector<Rectangle> text_rectangles;
  bool text_remains = false;
  for (const OcrBlock& block : blocks) {
    text_rectangles.push_back(block_rectangle(block));
    // With signatures but no textual type selected, only the boxes are needed.
    if (!text) continue;
    // Pixels are painted, never rewritten: no value of them is approved.
    const std::vector<Entity> residual = detector_.residual_detect(block.text);
    // Counts grow with every block, but the issue is added once after the loop: three lines with
    // residual text raise the counts three times and give one issue.
    for (const auto& [key, value] : detector_.counts(residual)) result.after_counts[key] += value;
    text_remains = text_remains || !residual.empty();
  }
  if (text_remains) add(IssueCode::OUTPUT_PIXEL_ENTITY_REMAINS, locator);

  if (selected_entity_types_.contains(EntityType::BARCODE)) {
    try {
      const std::size_t found = engine_.barcodes(image).size();
      if (found > 0) {
        result.after_counts[to_string(EntityType::BARCODE)] += static_cast<std::int64_t>(found);
        add(IssueCode::OUTPUT_BARCODE_REMAINS, with_count(found));
      }
    } catch (const std::exception&) {
      add(IssueCode::OUTPUT_BARCODE_SCAN_FAILED, locator, failure_kind_name(std::current_exception()));
    }
  }

  if (check_faces && selected_entity_types_.contains(EntityType::FACE)) {
    const std::size_t found = engine_.faces(image).size();
    // Asked for after the scan and before the count is used: with an error set, the number found
    // is not reported.
    if (const auto& error = engine_.face_error()) {
      add(IssueCode::OUTPUT_FACE_SCAN_FAILED, locator, *error);
    } else if (found > 0) {
      result.after_counts[to_string(EntityType::FACE)] += static_cast<std::int64_t>(found);
      add(IssueCode::OUTPUT_FACE_REMAINS, with_count(found));
    }
  }

  if (signatures) {
    try {
      // The boxes are ready here, since `signatures` alone is enough to run the recognition above;
      // an image without recognised lines passes an empty list.
      const std::size_t found = engine_.potential_signature_regions(image, text_rectangles).size();
      if (found > 0) {
        result.after_counts[to_string(EntityType::SIGNATURE)] += static_cast<std::int64_t>(found);
        add(IssueCode::OUTPUT_SIGNATURE_CANDIDATE_REMAINS, with_count(found));
      }
    } catch (const std::exception&) {
      add(IssueCode::OUTPUT_SIGNATURE_SCAN_FAILED, locator, failure_kind_name(std::current_exception()));
    }
  }
  return issues;
}

}  // namespace larkspan
