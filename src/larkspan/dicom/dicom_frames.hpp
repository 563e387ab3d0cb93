// The frames of decoded DICOM pixel data as images: views onto the stored samples (painting a
// view paints the pixel data), and the 8-bit RGB preview in which a frame is inspected. The
// adapter paints the frames it writes and the residual scan re-reads them through the same views
// and previews, so both look at exactly the same pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/vision/vision_records.hpp"

class DcmItem;

namespace larkspan {

// What the pixel-module attributes say about native (uncompressed, little-endian, colour by
// pixel) samples.
struct DicomSampleLayout {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t bits_allocated = 0;
  bool signed_samples = false;  // Pixel Representation 1
  std::size_t frames = 1;
};

// Rows, Columns, Bits Allocated, Samples per Pixel (1 when absent), Pixel Representation (unsigned
// when absent) and Number of Frames (1 when absent) as the dataset declares them. Throws
// ParserSafetyError when one is present but zero or malformed, or a required one is missing.
DicomSampleLayout declared_sample_layout(DcmItem& dataset);

// One view per frame onto `data` (not copied; it must outlive the views): one channel for grey
// data, three or four for colour; 8-, 16- or 32-bit samples. Unsigned 32-bit samples are viewed as
// signed ones (OpenCV has no unsigned 32-bit type), so ParserSafetyError refuses data holding one
// above 2^31 - 1. Throws std::invalid_argument "unsupported DICOM pixel shape: (frames, rows,
// columns, samples) at N bits" for any other layout (1-bit data included: see DicomFrames), and
// ParserSafetyError when `length` is shorter than the layout.
std::vector<cv::Mat> dicom_frame_views(unsigned char* data, std::size_t length, const DicomSampleLayout& layout);

// The frames of decoded pixel data, for every layout the views take plus 1-bit grey samples
// (segmentations), which are unpacked into one byte per sample, 0 or 1, first sample in the
// lowest bit. Painting a frame paints the pixel data at once for byte-sized samples; 1-bit
// frames reach it when `store` packs them back. `data` must outlive the object.
class DicomFrames {
 public:
  DicomFrames(unsigned char* data, std::size_t length, const DicomSampleLayout& layout);

  std::vector<cv::Mat>& views() { return views_; }
  void store();

 private:
  unsigned char* data_;
  std::vector<unsigned char> unpacked_;
  std::vector<cv::Mat> views_;
};

// The frame as an 8-bit RGB image. Colour: the first three channels, rescaled over their joint
// minimum and maximum when not 8-bit (all zero when flat); YBR photometric data is converted to
// RGB. Grey: scaled between the 1st and 99th percentiles (interpolated between ranks), or the
// minimum and maximum when those coincide, clipped, truncated, inverted for MONOCHROME1.
cv::Mat dicom_preview_image(const cv::Mat& frame, std::string_view photometric_interpretation);

// Sets every sample of the frame inside each box (left and top included, right and bottom
// excluded, clipped to the frame) to the smallest value stored anywhere in the frame.
void fill_dicom_frame_boxes(cv::Mat& frame, const std::vector<Rectangle>& boxes);

}  // namespace larkspan
