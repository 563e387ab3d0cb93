// Frames drawn for the image and scanner tests: text lines (CJK through freetype), QR codes and pen strokes
// on white, one shared vision engine, and the tesseract program as an independent reader.
#pragma once

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "larkspan/adapters/image/image_sanitizer.hpp"
#include "larkspan/vision/local_vision_engine.hpp"

namespace larkspan::testing {

inline cv::Mat white_frame(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar(255, 255, 255)); }

// Latin text, baseline at `origin`.
inline void draw_text(cv::Mat& frame, const std::string& text, cv::Point origin, double scale = 1.4) {
  cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 3);
}

// Any script, through the CJK font every build machine has.
inline void draw_cjk_text(cv::Mat& frame, const std::string& text, cv::Point origin, int height = 48) {
  static const cv::Ptr<cv::freetype::FreeType2> font = [] {
    cv::Ptr<cv::freetype::FreeType2> loaded = cv::freetype::createFreeType2();
    loaded->loadFontData("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0);
    return loaded;
  }();
  font->putText(frame, text, origin, height, cv::Scalar(0, 0, 0), -1, cv::LINE_AA, true);
}

// A QR code of `content`, `side` pixels square, its top-left corner at `at`.
inline void draw_qr(cv::Mat& frame, const std::string& content, cv::Point at, int side = 180) {
  const ZXing::BitMatrix matrix =
      ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(0).encode(content, side, side);
  for (int y = 0; y < matrix.height(); ++y) {
    for (int x = 0; x < matrix.width(); ++x) {
      if (matrix.get(x, y)) frame.at<cv::Vec3b>(at.y + y, at.x + x) = cv::Vec3b(0, 0, 0);
    }
  }
}

// A thin wavy pen stroke, wide and low: what the signature heuristic looks for.
inline void draw_scribble(cv::Mat& frame, cv::Point start, int width = 220) {
  std::vector<cv::Point> points;
  for (int x = 0; x <= width; x += 4) {
    points.emplace_back(start.x + x, start.y + static_cast<int>(12.0 * std::sin(x / 9.0)));
  }
  cv::polylines(frame, points, false, cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
}

// One sanitizer over one engine for the whole test program: the OCR models load once.
inline std::shared_ptr<ImageSanitizer> shared_sanitizer() {
  static const std::shared_ptr<ImageSanitizer> sanitizer = std::make_shared<ImageSanitizer>();
  return sanitizer;
}

// An engine whose OCR models cannot be located, so that every `ocr` call fails.
inline std::shared_ptr<LocalVisionEngine> engine_without_ocr() {
  return std::make_shared<LocalVisionEngine>(std::nullopt, LARKSPAN_FACE_CASCADE);
}

inline bool tesseract_available() { return std::system("command -v tesseract >/dev/null 2>&1") == 0; }

// What Debian's tesseract reads in an image file (English and simplified Chinese), white space
// removed.
inline std::string tesseract_text(const std::filesystem::path& image) {
  const std::string command = "tesseract '" + image.string() + "' stdout -l eng+chi_sim 2>/dev/null";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) text.append(buffer.data(), n);
    ::pclose(pipe);
  }
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') compact.push_back(c);
  }
  return compact;
}

}  // namespace larkspan::testing
