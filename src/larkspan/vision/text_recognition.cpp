/*
 * Cuts detected lines out of the image, packs them into model input and reads text from the
 * recognition output. A crop is straightened by a perspective warp, then batched at a common
 * height with zero padding. Decoding depends on the class list: the blank must stay at index 0 and
 * the list's length must equal the number of probabilities per step, because it is also the row
 * stride.
 */
#include "larkspan/vision/text_recognition.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "larkspan/base/file_io.hpp"

namespace larkspan {

cv::Mat crop_text_box(const cv::Mat& rgb, const TextQuad& box) {
  const auto width = static_cast<int>(std::lround(std::max(cv::norm(box[0] - box[1]), cv::norm(box[2] - box[3]))));
  const auto height = static_cast<int>(std::lround(std::max(cv::norm(box[0] - box[3]), cv::norm(box[1] - box[2]))));
  if (width < 1 || height < 1) return {};
  const std::array<cv::Point2f, 4> target = {cv::Point2f(0, 0), cv::Point2f(static_cast<float>(width), 0),
                                             cv::Point2f(static_cast<float>(width), static_cast<float>(height)),
                                             cv::Point2f(0, static_cast<float>(height))};
  // Points are paired by index, so `target` has to list its corners in the clockwise order of
  // TextQuad; another order would mirror or turn the text.
  const cv::Mat transform = cv::getPerspectiveTransform(box.data(), target.data());
  cv::Mat crop;
  cv::warpPerspective(rgb, crop, transform, cv::Size(width, height), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  // A crop 20 wide and 30 high meets 30 >= 20 * 1.5 and is turned; one 29 high is left as it is.
  if (crop.rows >= crop.cols * VERTICAL_CROP_RATIO) cv::rotate(crop, crop, cv::ROTATE_90_COUNTERCLOCKWISE);
  return crop;
}

std::vector<float> line_batch_input(const std::vector<cv::Mat>& crops, int height, int width) {
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  std::vector<float> tensor(crops.size() * 3 * plane, 0.0f);
  for (std::size_t n = 0; n < crops.size(); ++n) {
    const cv::Mat& crop = crops[n];
    const double ratio = static_cast<double>(crop.cols) / std::max(1, crop.rows);
    // A 200 x 40 crop at height 48 becomes 240 wide; with `width` 320 the last 80 columns keep the
    // zeros the tensor was filled with. A longer line is squeezed to `width` and not cut off.
    const int resized_width = std::clamp(static_cast<int>(std::ceil(height * ratio)), 1, width);
    cv::Mat resized;
    cv::resize(crop, resized, cv::Size(resized_width, height));
    float* image = tensor.data() + n * 3 * plane;
    for (int y = 0; y < height; ++y) {
      const auto* row = resized.ptr<cv::Vec3b>(y);
      for (int x = 0; x < resized_width; ++x) {
        // Sample 0 maps to -1 and 255 to 1, so the zero padding stands for mid-grey. The row
        // stride is the padded `width`, not the crop's own width.
        for (int c = 0; c < 3; ++c) image[c * plane + static_cast<std::size_t>(y) * width + x] = row[x][c] / 127.5f - 1.0f;
      }
    }
  }
  return tensor;
}

std::vector<std::string> read_recognition_classes(const std::filesystem::path& path) {
  std::istringstream lines(read_file_bytes(path));
  std::vector<std::string> classes = {""};
  for (std::string line; std::getline(lines, line);) {
    // Without this, a list with CRLF line ends would put a carriage return into each recognised
    // character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    classes.push_back(line);
  }
  classes.emplace_back(" ");
  return classes;
}

RecognisedText ctc_greedy_decode(const float* probabilities, std::size_t steps, const std::vector<std::string>& classes) {
  RecognisedText result;
  double total = 0.0;
  std::size_t kept = 0;
  std::size_t previous = 0;
  for (std::size_t step = 0; step < steps; ++step) {
    const float* row = probabilities + step * classes.size();
    const std::size_t best = static_cast<std::size_t>(std::max_element(row, row + classes.size()) - row);
    // The steps a, a, blank, a read as "aa": the second a repeats its neighbour and is skipped,
    // while the blank resets `previous` and lets the last one count as a new letter.
    if (best != 0 && best != previous) {
      result.text += classes[best];
      total += row[best];
      ++kept;
    }
    previous = best;
  }
  result.score = kept == 0 ? 0.0 : total / static_cast<double>(kept);
  return result;
}

}  // namespace larkspan
