/*
 * Lays OpenCV images over the samples of decoded DICOM pixel data, so that frames can be previewed
 * as 8-bit RGB and blanked in place. The layout read from the dataset sizes the views, and the
 * buffer length is checked against it before a sample is read. Views share the buffer's memory,
 * except for 1-bit data, whose views lie on an unpacked copy that has to be packed back after
 * painting. Previews are separate images, so drawing on one leaves the pixel data unchanged.
 */
#include "larkspan/dicom/dicom_frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

int sample_depth(const DicomSampleLayout& layout) {
  switch (layout.bits_allocated) {
    case 8:
      return layout.signed_samples ? CV_8S : CV_8U;
    case 16:
      return layout.signed_samples ? CV_16S : CV_16U;
    case 32:
      // OpenCV has no unsigned 32-bit type: unsigned samples are viewed as signed ones, which is
      // exact while none exceeds 2^31 - 1 (checked before viewing).
      return CV_32S;
    case 1:
      return CV_8U;  // unpacked, one byte per sample
    default:
      break;
  }
  // Not a valid OpenCV depth: dicom_frame_views tests for a negative value and refuses the layout.
  return -1;
}

std::string shape_text(const DicomSampleLayout& layout) {
  return "(" + std::to_string(layout.frames) + ", " + std::to_string(layout.rows) + ", " +
         std::to_string(layout.columns) + ", " + std::to_string(layout.samples_per_pixel) + ") at " +
         std::to_string(layout.bits_allocated) + " bits";
}

// Value at fraction `p` of the sorted values, interpolated linearly between neighbouring ranks.
float percentile(std::vector<float>& values, double p) {
  // The values must not be empty, or size() - 1 wraps around. With 11 values and p = 0.01 the rank
  // is 0.1, a tenth of the way from the smallest to the next.
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  // A partial sort is enough: nothing after position `below` is smaller than it, so the next rank
  // is the minimum of that tail. The caller's vector is reordered, which a second call tolerates.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below), values.end());
  const float low = values[below];
  if (below + 1 >= values.size()) return low;
  const float high = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
  return static_cast<float>(low + (rank - static_cast<double>(below)) * (high - low));
}

cv::Mat grey_preview(const cv::Mat& frame, bool inverted) {
  cv::Mat values;
  frame.convertTo(values, CV_32F);
  std::vector<float> sorted(values.begin<float>(), values.end<float>());
  float lower = percentile(sorted, 0.01);
  float upper = percentile(sorted, 0.99);
  // Both percentiles coincide when nearly all samples are equal: with 5 bright samples among 1000
  // zeros both are 0. The full range then keeps those few samples visible.
  if (upper <= lower) {
    double smallest = 0.0, largest = 0.0;
    cv::minMaxLoc(values, &smallest, &largest);
    lower = static_cast<float>(smallest);
    upper = static_cast<float>(largest);
  }
  cv::Mat grey(frame.size(), CV_8UC1, cv::Scalar(0));
  // A flat frame has no range to divide by and stays 0, which the inversion below turns into 255.
  if (upper > lower) {
    for (int y = 0; y < values.rows; ++y) {
      const float* in = values.ptr<float>(y);
      unsigned char* out = grey.ptr<unsigned char>(y);
      for (int x = 0; x < values.cols; ++x) {
        // With bounds 100 and 300, a sample of 201 gives 0.505 * 255 = 128.8, stored as 128.
        const float scaled = std::clamp((in[x] - lower) / (upper - lower), 0.0f, 1.0f) * 255.0f;
        out[x] = static_cast<unsigned char>(scaled);  // truncated, as the scale is
      }
    }
  }
  if (inverted) grey = 255 - grey;
  cv::Mat rgb;
  cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  return rgb;
}

cv::Mat colour_preview(const cv::Mat& frame, bool ybr) {
  std::vector<cv::Mat> channels;
  cv::split(frame, channels);
  // Drops a fourth channel. The caller sends only frames of three or more channels, so this never
  // adds empty ones.
  channels.resize(3);
  cv::Mat three;
  cv::merge(channels, three);
  cv::Mat rgb;
  if (three.depth() == CV_8U) {
    rgb = three.clone();
  } else {
    double smallest = 0.0, largest = 0.0;
    // Seen as one channel, because minMaxLoc gives a joint range only that way; scaling each
    // channel by its own range would shift the colours.
    cv::minMaxLoc(three.reshape(1), &smallest, &largest);
    if (largest <= smallest) {
      rgb = cv::Mat(three.size(), CV_8UC3, cv::Scalar::all(0));
    } else {
      cv::Mat scaled;
      three.convertTo(scaled, CV_32FC3, 255.0 / (largest - smallest), -smallest * 255.0 / (largest - smallest));
      // Truncated, not rounded as convertTo to 8 bits would, like the grey preview.
      cv::Mat truncated(scaled.size(), CV_8UC3);
      // forEach may run on several threads; each call writes only its own pixel, so no lock is
      // needed.
      scaled.forEach<cv::Vec3f>([&truncated](const cv::Vec3f& pixel, const int* at) {
        truncated.at<cv::Vec3b>(at[0], at[1]) =
            cv::Vec3b(static_cast<unsigned char>(std::clamp(pixel[0], 0.0f, 255.0f)),
                      static_cast<unsigned char>(std::clamp(pixel[1], 0.0f, 255.0f)),
                      static_cast<unsigned char>(std::clamp(pixel[2], 0.0f, 255.0f)));
      });
      rgb = truncated;
    }
  }
  if (ybr) {
    // Y, Cb, Cr in DICOM's order; OpenCV's conversion wants Y, Cr, Cb.
    std::vector<cv::Mat> ycbcr;
    cv::split(rgb, ycbcr);
    std::swap(ycbcr[1], ycbcr[2]);
    cv::Mat ycrcb;
    cv::merge(ycbcr, ycrcb);
    cv::cvtColor(ycrcb, rgb, cv::COLOR_YCrCb2RGB);
  }
  return rgb;
}

std::uint16_t required_us(DcmItem& dataset, const DcmTagKey& key) {
  Uint16 value = 0;
  if (dataset.findAndGetUint16(key, value).bad() || value == 0) {
    throw ParserSafetyError("pixel geometry attribute missing or zero");
  }
  return value;
}

}  // namespace

DicomSampleLayout declared_sample_layout(DcmItem& dataset) {
  DicomSampleLayout layout;
  layout.rows = required_us(dataset, DCM_Rows);
  layout.columns = required_us(dataset, DCM_Columns);
  layout.bits_allocated = required_us(dataset, DCM_BitsAllocated);
  // Tested for presence first, so that an absent attribute keeps the default of 1 while a present
  // zero still throws.
  if (dataset.tagExists(DCM_SamplesPerPixel)) layout.samples_per_pixel = required_us(dataset, DCM_SamplesPerPixel);
  Uint16 representation = 0;
  dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
  layout.signed_samples = representation == 1;
  OFString frames;
  if (dataset.findAndGetOFString(DCM_NumberOfFrames, frames).good() && !frames.empty()) {
    char* end = nullptr;
    const long long count = std::strtoll(frames.c_str(), &end, 10);
    // The whole text must be a number: "12" passes, "12x" stops at the "x", and "0" or "-2" falls
    // below 1.
    if (end == frames.c_str() || *end != '\0' || count < 1) throw ParserSafetyError("malformed number of frames");
    layout.frames = static_cast<std::size_t>(count);
  }
  return layout;
}

std::vector<cv::Mat> dicom_frame_views(unsigned char* data, std::size_t length, const DicomSampleLayout& layout) {
  const int depth = sample_depth(layout);
  const int samples = layout.samples_per_pixel;
  // The zero checks must precede the division by frame_bytes below. 1-bit data has a depth but no
  // byte per sample, so it is refused until unpacked.
  if (depth < 0 || layout.bits_allocated == 1 || layout.rows == 0 || layout.columns == 0 || layout.frames == 0 ||
      !(samples == 1 || samples == 3 || samples == 4)) {
    throw std::invalid_argument("unsupported DICOM pixel shape: " + shape_text(layout));
  }
  const std::size_t frame_bytes = static_cast<std::size_t>(layout.rows) * layout.columns * samples *
                                  (layout.bits_allocated / 8);
  // Dividing avoids the overflow that multiplying by a huge declared frame count could cause.
  // Surplus bytes at the end are accepted.
  if (length / frame_bytes < layout.frames) throw ParserSafetyError("pixel data shorter than its geometry");
  if (layout.bits_allocated == 32 && !layout.signed_samples) {
    const std::size_t count = frame_bytes / 4 * layout.frames;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t sample = 0;
      // Copied out because `data` need not be aligned for 32-bit reads.
      std::memcpy(&sample, data + i * 4, 4);
      if (sample > 0x7fffffffU) throw ParserSafetyError("unsigned 32-bit sample beyond the viewable range");
    }
  }
  std::vector<cv::Mat> views;
  views.reserve(layout.frames);
  for (std::size_t f = 0; f < layout.frames; ++f) {
    views.emplace_back(layout.rows, layout.columns, CV_MAKETYPE(depth, samples), data + f * frame_bytes);
  }
  return views;
}

DicomFrames::DicomFrames(unsigned char* data, std::size_t length, const DicomSampleLayout& layout) : data_(data) {
  if (layout.bits_allocated != 1) {
    views_ = dicom_frame_views(data, length, layout);
    return;
  }
  if (layout.samples_per_pixel != 1 || layout.rows == 0 || layout.columns == 0 || layout.frames == 0) {
    throw std::invalid_argument("unsupported DICOM pixel shape: " + shape_text(layout));
  }
  const std::size_t frame_samples = static_cast<std::size_t>(layout.rows) * layout.columns;
  const std::size_t count = frame_samples * layout.frames;
  // Bits rounded up to whole bytes: one 3 x 3 frame has 9 samples and needs 2 bytes.
  if (length < (count + 7) / 8) throw ParserSafetyError("pixel data shorter than its geometry");
  // Frames are packed back to back without padding, so a frame may start inside a byte.
  unpacked_.resize(count);
  // Sample 10 is bit 2 of byte 1.
  for (std::size_t i = 0; i < count; ++i) unpacked_[i] = (data[i / 8] >> (i % 8)) & 1U;
  DicomSampleLayout bytes = layout;
  bytes.bits_allocated = 8;
  bytes.signed_samples = false;
  // The views point into unpacked_, so it must not be resized from here on.
  views_ = dicom_frame_views(unpacked_.data(), unpacked_.size(), bytes);
}

void DicomFrames::store() {
  // For other depths unpacked_ is empty and nothing happens. Any nonzero sample sets its bit, and
  // unused bits after the last sample keep their value.
  for (std::size_t i = 0; i < unpacked_.size(); ++i) {
    const auto bit = static_cast<unsigned char>(1U << (i % 8));
    if (unpacked_[i] != 0) {
      data_[i / 8] |= bit;
    } else {
      data_[i / 8] &= static_cast<unsigned char>(~bit);
    }
  }
}

cv::Mat dicom_preview_image(const cv::Mat& frame, std::string_view photometric_interpretation) {
  if (frame.channels() >= 3) return colour_preview(frame, photometric_interpretation.starts_with("YBR"));
  // Matched exactly, so a value with trailing padding would not be inverted.
  return grey_preview(frame, photometric_interpretation == "MONOCHROME1");
}

void fill_dicom_frame_boxes(cv::Mat& frame, const std::vector<Rectangle>& boxes) {
  double smallest = 0.0;
  // Taken once, over all channels and before painting, so every box gets the same value; signed
  // data may give a negative one.
  cv::minMaxLoc(frame.reshape(1), &smallest, nullptr);
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  for (const Rectangle& box : boxes) {
    // The intersection clips the box: one spanning columns 90 to 120 of a 100-column frame paints
    // 90 to 99, and one wholly outside has no area and is skipped.
    const cv::Rect area = cv::Rect(box.left, box.top, box.right - box.left, box.bottom - box.top) & whole;
    if (area.area() > 0) frame(area).setTo(cv::Scalar::all(smallest));
  }
}

}  // namespace larkspan
