// Text recognition around the angle-classification and recognition models: the crops they are
// given and the greedy CTC reading of the recognition output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/vision/text_detection.hpp"

namespace larkspan {

inline constexpr int RECOGNITION_HEIGHT = 48;
inline constexpr int RECOGNITION_MIN_WIDTH = 320;
inline constexpr int CLASSIFICATION_HEIGHT = 48;
inline constexpr int CLASSIFICATION_WIDTH = 192;
// A crop is turned upside down when the classifier gives its "rotated by 180°" class at least
// this probability.
inline constexpr float CLASSIFICATION_ROTATE_THRESHOLD = 0.9f;
// A crop at least this much taller than wide is a vertical line, read after a quarter turn.
inline constexpr double VERTICAL_CROP_RATIO = 1.5;

// The quadrilateral `box` of `rgb` warped to an upright rectangle as wide and tall as the box's
// sides; a tall result is turned a quarter anticlockwise. Empty when the box has no area.
cv::Mat crop_text_box(const cv::Mat& rgb, const TextQuad& box);

// Crops resized to `height` keeping their aspect ratio, at most `width` wide, padded on the
// right with zeros to `width`, as an N x 3 x height x width tensor scaled to -1..1.
std::vector<float> line_batch_input(const std::vector<cv::Mat>& crops, int height, int width);

// The recognition classes: 0 is the CTC blank, then the lines of `path` (UTF-8, one character
// each), then a space. Throws std::system_error when the file cannot be read.
std::vector<std::string> read_recognition_classes(const std::filesystem::path& path);

struct RecognisedText {
  std::string text;
  double score = 0.0;  // mean of the kept steps' maxima; 0 when nothing was kept
};

// Greedy CTC decoding of `steps` x `classes.size()` probabilities: each step's most probable
// class, skipping blanks and repeats of the previous step's class.
RecognisedText ctc_greedy_decode(const float* probabilities, std::size_t steps, const std::vector<std::string>& classes);

}  // namespace larkspan
