#include "larkspan/restore/result_surfaces.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/pcre_pattern.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/restore/mapping_lookup.hpp"
#include "larkspan/vision/image_loader.hpp"
#include "larkspan/vision/local_vision_engine.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

void ignore_poppler_message(const std::string&, void*) {}

// Poppler's messages can quote a file's text; nothing of a result may reach the terminal.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
}

constexpr double PAGE_RENDER_SCALE = 1.5;
constexpr double POINTS_PER_INCH = 72.0;

void add_vision_surfaces(LocalVisionEngine& vision, const cv::Mat& rgb, const std::string& prefix,
                         std::vector<ResultSurface>& surfaces) {
  std::size_t index = 0;
  for (const OcrBlock& block : vision.ocr(rgb)) {
    surfaces.push_back({prefix + "/ocr:" + std::to_string(++index), block.text, {{"Result_OCR_Text", block.text}}});
  }
  index = 0;
  for (const BarcodeResult& barcode : vision.barcodes(rgb)) {
    ++index;  // every result counts, also those without text
    if (barcode.text.empty()) continue;
    surfaces.push_back(
        {prefix + "/barcode:" + std::to_string(index), barcode.text, {{"Result_Barcode_Text", barcode.text}}});
  }
}

// The page as an RGB image at PAGE_RENDER_SCALE, its size checked before anything is drawn.
cv::Mat render_page(const poppler::page& page) {
  const poppler::rectf box = page.page_rect();
  const double width = box.width() * PAGE_RENDER_SCALE;
  const double height = box.height() * PAGE_RENDER_SCALE;
  if (!(width >= 1 && height >= 1) || width * height > static_cast<double>(MAX_IMAGE_PIXELS)) {
    throw ParserSafetyError("PDF page too large to render safely");
  }
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  const double dpi = POINTS_PER_INCH * PAGE_RENDER_SCALE;
  poppler::image image = renderer.render_page(&page, dpi, dpi);
  if (!image.is_valid() || image.format() != poppler::image::format_argb32) {
    throw ParserSafetyError("PDF page could not be rendered");
  }
  // ARGB32 is stored as B, G, R, A bytes on little-endian machines.
  const cv::Mat bgra(image.height(), image.width(), CV_8UC4, image.data(), static_cast<std::size_t>(image.bytes_per_row()));
  cv::Mat rgb;
  cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
  return rgb;
}

std::vector<ResultSurface> pdf_surfaces(const fs::path& path, LocalVisionEngine& vision) {
  silence_poppler();
  const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (document == nullptr) throw ParserSafetyError("PDF unreadable");
  if (document->is_locked()) throw ParserSafetyError("PDF is encrypted");
  std::vector<ResultSurface> surfaces;
  for (int n = 0; n < document->pages(); ++n) {
    const std::unique_ptr<poppler::page> page(document->create_page(n));
    if (page == nullptr) throw ParserSafetyError("PDF page unreadable");
    const poppler::byte_array utf8 = page->text().to_utf8();
    std::string text(utf8.begin(), utf8.end());
    // Poppler ends every page with a form feed, a page break and no text of the page.
    while (!text.empty() && text.back() == '\f') text.pop_back();
    surfaces.push_back({"page:" + std::to_string(n + 1), text, {{"Result_Text", text}}});
  }
  // A page whose text layer carries a trace identifier came from the data folder as text; any
  // other page may be a picture of text, so it is read by vision.
  const PcrePattern trace(TRACE_PATTERN);
  for (int n = 0; n < document->pages(); ++n) {
    if (trace.search(surfaces[static_cast<std::size_t>(n)].text)) continue;
    const std::unique_ptr<poppler::page> page(document->create_page(n));
    if (page == nullptr) throw ParserSafetyError("PDF page unreadable");
    add_vision_surfaces(vision, render_page(*page), "page:" + std::to_string(n + 1), surfaces);
  }
  return surfaces;
}

std::vector<ResultSurface> image_surfaces(const fs::path& path, LocalVisionEngine& vision) {
  const ImageLayout layout = read_image_layout(path);
  std::vector<ResultSurface> surfaces;
  for (std::size_t n = 0; n < layout.frames.size(); ++n) {
    add_vision_surfaces(vision, load_image_frame(path, layout, n), "frame:" + std::to_string(n + 1), surfaces);
  }
  return surfaces;
}

}  // namespace

std::vector<ResultSurface> report_only_surfaces(const fs::path& path, LocalVisionEngine& vision) {
  static constexpr std::array<std::string_view, 6> IMAGE_SUFFIXES = {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff"};
  const std::string suffix = case_fold(path.extension().string());
  if (suffix == ".pdf") return pdf_surfaces(path, vision);
  if (std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), suffix) != IMAGE_SUFFIXES.end()) {
    return image_surfaces(path, vision);
  }
  return {};
}

}  // namespace larkspan
