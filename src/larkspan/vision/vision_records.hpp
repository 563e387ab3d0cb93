// What the local vision engine reports: OCR blocks, pixel rectangles and decoded barcodes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace larkspan {

// Integer pixels; right and bottom lie one past the last pixel (right = left + width).
struct Rectangle {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// An [x, y] pair of pixel coordinates of the inspected image.
using ImagePoint = std::array<double, 2>;

// One recognised line of text.
struct OcrBlock {
  // Four corners, clockwise from the top-left one.
  std::vector<ImagePoint> points;
  std::string text;   // UTF-8
  double score = 0.0;  // recognition confidence, 0..1
};

// One successfully decoded barcode or 2-D code.
struct BarcodeResult {
  std::string text;                  // UTF-8, after the symbol's character set is applied
  std::vector<std::uint8_t> bytes;   // the content as encoded, without character set conversion
  std::string symbology;             // the reader's name of the format, e.g. "QRCode"
  // Corners clockwise from the symbol's own top-left, in image pixels.
  std::array<std::array<int, 2>, 4> corners{};
};

}  // namespace larkspan
