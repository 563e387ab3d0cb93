/*
 * Sorts a file suffix into a kind by testing the configured suffix sets in a fixed order; the
 * first match wins.
 */
#include "larkspan/records/file_kinds.hpp"

#include <string>

#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {

FileKind kind_for_suffix(std::string_view suffix) {
  // Only valid UTF-8 is case-folded; other bytes are compared unchanged.
  const std::string folded = is_valid_utf8(suffix) ? case_fold(suffix) : std::string(suffix);
  if (SUPPORTED_TEXT.contains(folded)) return FileKind::TEXT;
  if (SUPPORTED_TABLES.contains(folded) || SAFE_EXTRACT_TABLES.contains(folded)) return FileKind::TABLE;
  // Tested before the document set, so PDF keeps its own kind even if that set lists it.
  if (folded == ".pdf") return FileKind::PDF;
  if (SUPPORTED_DOCUMENTS.contains(folded)) return FileKind::DOCUMENT;
  if (SUPPORTED_IMAGES.contains(folded)) return FileKind::IMAGE;
  if (SUPPORTED_DICOM.contains(folded)) return FileKind::DICOM;
  return FileKind::UNSUPPORTED;
}

}  // namespace larkspan
