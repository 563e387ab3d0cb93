// The text surfaces of a returned result file that cannot be rewritten (PDF files, images): what
// the restore passes through the lookup so that its matches still reach the report.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace larkspan {

class LocalVisionEngine;

struct ResultSurface {
  std::string locator;
  std::string text;
  std::map<std::string, std::string> fields;  // one entry describing the surface
};

// ".pdf": one surface per page ("page:" + n, from 1) holding the page's extracted text (poppler's,
// without the form feed that ends it; empty when none), fields {"Result_Text": text}; then every
// page whose text holds no trace identifier (a scan, a picture of a table) is rendered at scale
// 1.5 and read by `vision` under the prefix "page:" + n. Images (".bmp", ".jpg", ".jpeg", ".png",
// ".tif", ".tiff"): every frame read by `vision` under the prefix "frame:" + n. Reading by vision
// gives prefix + "/ocr:" + i for each OCR block ({"Result_OCR_Text": text}) and prefix +
// "/barcode:" + i for each barcode with text ({"Result_Barcode_Text": text}), i from 1 (every
// barcode counts). Any other suffix gives none; the suffix alone decides, in any case.
// Throws ParserSafetyError("PDF is encrypted") for a PDF locked by a password,
// ParserSafetyError("PDF unreadable") for one that does not load, ParserSafetyError for a page too
// large to render within the image pixel limit, the image loader's errors for an image, and
// OcrUnavailableError when the OCR models cannot be loaded. Opens no network connection and prints
// nothing.
std::vector<ResultSurface> report_only_surfaces(const std::filesystem::path& path, LocalVisionEngine& vision);

}  // namespace larkspan
