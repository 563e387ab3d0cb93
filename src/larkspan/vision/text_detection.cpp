/*
 * Prepares the detection model's input and turns its probability map back into text boxes in image
 * coordinates. An image is given a size the model accepts, resized and written out as normalised
 * planes. On the way back, thresholded regions become rotated rectangles, which are scored against
 * the map, grown, scaled to the image and put into a fixed corner order. The functions share no
 * state; the caller passes the original image size again so that boxes can be scaled back.
 */
#include "larkspan/vision/text_detection.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace larkspan {
namespace {

constexpr std::array<float, 3> DETECTION_MEAN = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> DETECTION_STD = {0.229f, 0.224f, 0.225f};
constexpr float MIN_BOX_SIDE = 3.0f;
// Pages of dense print give a few hundred lines; past this the map is noise.
constexpr std::size_t MAX_CANDIDATES = 1000;

// Rounds to the nearest multiple, halves upwards: 720 / 32 = 22.5 gives 23 and so 736. A side of
// 10 would round to zero multiples and is raised to 32, so no side of the input is ever empty.
int rounded_side(double side) {
  const int multiples = static_cast<int>(std::lround(side / DETECTION_SIDE_MULTIPLE));
  return std::max(1, multiples) * DETECTION_SIDE_MULTIPLE;
}

// Averages through a polygon mask and not over the upright bounding box, since a slanted line
// would otherwise be marked down for the background in the corners. A box wholly outside the map
// scores 0 and is dropped by the caller's threshold.
double mean_inside(const cv::Mat& probability, const std::array<cv::Point2f, 4>& corners) {
  // Corners of a minimum-area rectangle can lie beyond the map's edge, and taking a submatrix
  // outside the matrix throws, so the bounds are cut to the map first.
  const cv::Rect bounds = cv::boundingRect(std::vector<cv::Point2f>(corners.begin(), corners.end())) &
                          cv::Rect(0, 0, probability.cols, probability.rows);
  if (bounds.empty()) return 0.0;
  cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8U);
  std::vector<cv::Point> polygon;
  for (const cv::Point2f& corner : corners) {
    polygon.emplace_back(static_cast<int>(std::lround(corner.x)) - bounds.x, static_cast<int>(std::lround(corner.y)) - bounds.y);
  }
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(1));
  return cv::mean(probability(bounds), mask)[0];
}

// Growing a rectangle's outline outwards by d rounds its corners; the minimum-area rectangle
// around that shape is the rectangle grown by d on every side.
cv::RotatedRect unclipped(const cv::RotatedRect& box) {
  // For a 100 x 20 box the area is 2000 and the perimeter 240, so the offset is 2000 * 1.5 / 240 =
  // 12.5 and the box grows to 125 x 45.
  const double area = static_cast<double>(box.size.width) * box.size.height;
  const double perimeter = 2.0 * (static_cast<double>(box.size.width) + box.size.height);
  const auto offset = static_cast<float>(area * DETECTION_UNCLIP_RATIO / perimeter);
  return {box.center, cv::Size2f(box.size.width + 2 * offset, box.size.height + 2 * offset), box.angle};
}

std::array<cv::Point2f, 4> corners_of(const cv::RotatedRect& box) {
  std::array<cv::Point2f, 4> corners;
  box.points(corners.data());
  return corners;
}

}  // namespace

cv::Size detection_input_size(cv::Size image_size) {
  const int longer = std::max(image_size.width, image_size.height);
  // Images are scaled down but not up. 1920 x 1080 gets scale 0.5, giving 960 x 540, and the
  // rounding then makes it 960 x 544.
  const double scale = longer > DETECTION_MAX_SIDE ? static_cast<double>(DETECTION_MAX_SIDE) / longer : 1.0;
  return {rounded_side(image_size.width * scale), rounded_side(image_size.height * scale)};
}

std::vector<float> detection_input(const cv::Mat& rgb, cv::Size input_size) {
  cv::Mat resized;
  cv::resize(rgb, resized, input_size);
  const std::size_t plane = static_cast<std::size_t>(input_size.area());
  std::vector<float> tensor(3 * plane);
  for (int y = 0; y < resized.rows; ++y) {
    const auto* row = resized.ptr<cv::Vec3b>(y);
    for (int x = 0; x < resized.cols; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * resized.cols + x;
      for (int c = 0; c < 3; ++c) {
        // OpenCV stores the three channels of a pixel together, while the model takes whole planes
        // one after another, so channel c of pixel `at` goes to c * plane + at.
        tensor[c * plane + at] = (row[x][c] / 255.0f - DETECTION_MEAN[c]) / DETECTION_STD[c];
      }
    }
  }
  return tensor;
}

TextQuad order_clockwise(const std::array<cv::Point2f, 4>& points) {
  std::array<cv::Point2f, 4> sorted = points;
  std::sort(sorted.begin(), sorted.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  const auto upper_first = [](cv::Point2f& a, cv::Point2f& b) {
    if (b.y < a.y) std::swap(a, b);
  };
  // After the sort by x, indices 0 and 1 are the left side and 2 and 3 the right. With the upper
  // point first on both sides, clockwise order is 0, 2, 3, 1.
  upper_first(sorted[0], sorted[1]);
  upper_first(sorted[2], sorted[3]);
  return {sorted[0], sorted[2], sorted[3], sorted[1]};
}

std::vector<TextQuad> text_boxes_from_probability(const cv::Mat& probability, cv::Size image_size) {
  // The comparison yields an 8-bit mask of 0 and 255, the kind of image findContours takes.
  cv::Mat binary = probability > DETECTION_BINARY_THRESHOLD;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  if (contours.size() > MAX_CANDIDATES) contours.resize(MAX_CANDIDATES);

  // The two sides were rounded separately, so each axis needs its own factor: 1920 x 1080 read
  // from a 960 x 544 map scales by 2.0 across and about 1.985 down.
  const float scale_x = static_cast<float>(image_size.width) / probability.cols;
  const float scale_y = static_cast<float>(image_size.height) / probability.rows;
  std::vector<TextQuad> boxes;
  for (const std::vector<cv::Point>& contour : contours) {
    const cv::RotatedRect box = cv::minAreaRect(contour);
    if (std::min(box.size.width, box.size.height) < MIN_BOX_SIDE) continue;
    if (mean_inside(probability, corners_of(box)) < DETECTION_BOX_THRESHOLD) continue;
    const cv::RotatedRect grown = unclipped(box);
    if (std::min(grown.size.width, grown.size.height) < MIN_BOX_SIDE + 2) continue;
    std::array<cv::Point2f, 4> corners = corners_of(grown);
    for (cv::Point2f& corner : corners) {
      // Growing can push a corner past the border; the clamp keeps it on a pixel of the image, 0
      // to width - 1 here.
      corner.x = std::clamp(corner.x * scale_x, 0.0f, static_cast<float>(image_size.width - 1));
      corner.y = std::clamp(corner.y * scale_y, 0.0f, static_cast<float>(image_size.height - 1));
    }
    boxes.push_back(order_clockwise(corners));
  }
  return boxes;
}

}  // namespace larkspan
