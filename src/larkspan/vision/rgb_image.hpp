// The one pixel layout the vision engine works on: 8-bit RGB.
#pragma once

#include <opencv2/core/mat.hpp>

namespace larkspan {

// `image` as 8-bit, three-channel RGB. Accepted: one channel (grey), three (RGB) or four (RGBA)
// of 8-bit, 16-bit or floating-point (0..1) samples. 16-bit samples keep their top 8 bits;
// transparent pixels are laid over white, so what shows through is what a viewer shows. An
// 8-bit RGB image is returned as is, sharing its pixels. Throws std::invalid_argument for an
// empty image or any other layout.
cv::Mat to_rgb8(const cv::Mat& image);

}  // namespace larkspan
