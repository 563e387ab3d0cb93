// The text surfaces of a returned result file that cannot be rewritten (PDF files, images): what
// the restore passes through the lookup so that its matches still reach the report.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace larkspan {

struct ResultSurface {
  std::string locator;
  std::string text;
  std::map<std::string, std::string> fields;  // one entry describing the surface
};

// ".pdf": one surface per page ("page:" + n, from 1) holding the page's extracted text (empty
// when none), fields {"Result_Text": text}. Images (".bmp", ".jpg", ".jpeg", ".png", ".tif",
// ".tiff") give none: reading their pixels needs the local vision engine. Any other suffix gives
// none; the suffix alone decides, in any case. A page's text is poppler's, without the form feed
// that ends it. Throws ParserSafetyError("PDF is encrypted") for a PDF locked by a password and
// ParserSafetyError("PDF unreadable") for one that does not load. Opens no network connection
// and prints nothing.
std::vector<ResultSurface> report_only_surfaces(const std::filesystem::path& path);

}  // namespace larkspan
