/*
 * Converts the samples to 8 bits first and then the channels to RGB, so the channel step has one
 * sample type to deal with. Grey is copied into three channels, RGB passes through, and RGBA is
 * blended over white. An empty image, an unlisted depth or another channel count ends in
 * std::invalid_argument.
 */
#include "larkspan/vision/rgb_image.hpp"

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <vector>

namespace larkspan {
namespace {

cv::Mat to_8bit(const cv::Mat& image) {
  cv::Mat converted;
  switch (image.depth()) {
    case CV_8U:
      return image;
    case CV_16U:
      // 65535 / 257 is exactly 255, so full 16-bit white becomes full 8-bit white.
      image.convertTo(converted, CV_8U, 1.0 / 257.0);
      return converted;
    case CV_32F:
    case CV_64F:
      // convertTo saturates, so a sample of 1.2 gives 306 and is stored as 255.
      image.convertTo(converted, CV_8U, 255.0);
      return converted;
    default:
      throw std::invalid_argument("image sample type is not supported");
  }
}

// Alpha blending in integers: out = (c * a + 255 * (255 - a)) / 255.
cv::Mat over_white(const cv::Mat& rgba) {
  std::vector<cv::Mat> planes;
  cv::split(rgba, planes);
  cv::Mat alpha;
  planes[3].convertTo(alpha, CV_32F, 1.0 / 255.0);
  // The share of white under each pixel: alpha 128 leaves 255 * (1 - 128 / 255) = 127, so a black
  // pixel with that alpha comes out as grey 127.
  cv::Mat background = 255.0f * (1.0f - alpha);
  std::vector<cv::Mat> blended(3);
  for (int c = 0; c < 3; ++c) {
    cv::Mat channel;
    planes[c].convertTo(channel, CV_32F);
    cv::Mat mixed = channel.mul(alpha) + background;
    mixed.convertTo(blended[c], CV_8U);
  }
  cv::Mat rgb;
  cv::merge(blended, rgb);
  return rgb;
}

}  // namespace

cv::Mat to_rgb8(const cv::Mat& image) {
  if (image.empty()) throw std::invalid_argument("image is empty");
  const cv::Mat eight = to_8bit(image);
  cv::Mat rgb;
  switch (eight.channels()) {
    case 1:
      cv::cvtColor(eight, rgb, cv::COLOR_GRAY2RGB);
      return rgb;
    case 3:
      return eight;
    case 4:
      return over_white(eight);
    default:
      throw std::invalid_argument("image channel count is not supported");
  }
}

}  // namespace larkspan
