#include "larkspan/adapters/format_adapter.hpp"

#include "larkspan/settings.hpp"
#include "larkspan/unicode_text.hpp"

namespace larkspan {

ArtifactResult UnsupportedAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  session.add_issue("UNSUPPORTED_OR_UNSAFE_FORMAT",
                    "This file cannot be safely enumerated by this LarkSpan build and was not exported.", Severity::HIGH,
                    SafetyStatus::PARTIAL);
  return session.finish();
}

FileKind kind_for_suffix(std::string_view suffix) {
  const std::string folded = is_valid_utf8(suffix) ? case_fold(suffix) : std::string(suffix);
  if (SUPPORTED_TEXT.contains(folded)) return FileKind::TEXT;
  if (SUPPORTED_TABLES.contains(folded) || SAFE_EXTRACT_TABLES.contains(folded)) return FileKind::TABLE;
  if (folded == ".docx") return FileKind::DOCUMENT;
  if (folded == ".pdf") return FileKind::PDF;
  if (SUPPORTED_IMAGES.contains(folded)) return FileKind::IMAGE;
  if (SUPPORTED_DICOM.contains(folded)) return FileKind::DICOM;
  return FileKind::UNSUPPORTED;
}

}  // namespace larkspan
