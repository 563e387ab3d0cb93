#include "larkspan/restore/result_surfaces.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

void ignore_poppler_message(const std::string&, void*) {}

// Poppler's messages can quote a file's text; nothing of a result may reach the terminal.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
}

std::string lower_suffix(const fs::path& path) {
  std::string suffix = path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  return suffix;
}

std::vector<ResultSurface> pdf_surfaces(const fs::path& path) {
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
  return surfaces;
}

}  // namespace

std::vector<ResultSurface> report_only_surfaces(const fs::path& path) {
  if (lower_suffix(path) == ".pdf") return pdf_surfaces(path);
  // Images (".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff") and every other kind: no surfaces
  // until a local engine can read their pixels.
  return {};
}

}  // namespace larkspan
