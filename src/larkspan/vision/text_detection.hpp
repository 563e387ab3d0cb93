// Text detection around the detection model: the input it is given and the boxes read from the
// probability map it returns (differentiable-binarisation post-processing).
#pragma once

#include <array>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace larkspan {

inline constexpr int DETECTION_MAX_SIDE = 960;
inline constexpr int DETECTION_SIDE_MULTIPLE = 32;
inline constexpr float DETECTION_BINARY_THRESHOLD = 0.3f;
inline constexpr double DETECTION_BOX_THRESHOLD = 0.6;
inline constexpr double DETECTION_UNCLIP_RATIO = 1.5;

// Four corners clockwise from the top-left one.
using TextQuad = std::array<cv::Point2f, 4>;

// The size an image of `image_size` is resized to: the longer side at most DETECTION_MAX_SIDE,
// both sides rounded to a multiple of DETECTION_SIDE_MULTIPLE (at least one multiple).
cv::Size detection_input_size(cv::Size image_size);

// `rgb` (8-bit RGB) resized to `input_size` as a 1 x 3 x H x W tensor of RGB planes scaled to
// 0..1 and normalised with the ImageNet means and deviations.
std::vector<float> detection_input(const cv::Mat& rgb, cv::Size input_size);

// The four points ordered clockwise from the top-left one: the two leftmost points are the
// left side (upper one first), the other two the right side.
TextQuad order_clockwise(const std::array<cv::Point2f, 4>& points);

// Boxes of the text regions in `probability` (one float per pixel of the model's input), in
// the pixel coordinates of an image of `image_size`: pixels above DETECTION_BINARY_THRESHOLD
// form regions; a region's minimum-area rectangle is kept when the mean probability inside it
// reaches DETECTION_BOX_THRESHOLD, then grown by area x DETECTION_UNCLIP_RATIO / perimeter on
// every side. Boxes with a side under 3 pixels of the map are dropped.
std::vector<TextQuad> text_boxes_from_probability(const cv::Mat& probability, cv::Size image_size);

}  // namespace larkspan
