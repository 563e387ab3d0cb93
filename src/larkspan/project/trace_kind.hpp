// What a trace identifier points at, and the prefix its identifiers carry. The text of a kind
// is part of the keyed input that makes its identifiers, so changing one changes every id.
#pragma once

#include <string_view>

namespace larkspan {

enum class TraceKind {
  PROJECT,
  FILE,
  CASE,
  ROW,
  TEXT,
  IMAGE,
  OCR,
  DICOM_STUDY,
  DICOM_SERIES,
  DICOM_INSTANCE,
  RESULT,
};

// "project", "file", "case", "row", "text", "image", "ocr", "dicom_study", "dicom_series",
// "dicom_instance", "result".
std::string_view to_string(TraceKind kind);
// Throws std::invalid_argument "unknown trace kind: <text>".
TraceKind trace_kind_from_string(std::string_view text);
// Without the separating "-": "LK-PROJ", "LK-F", "LK-C", "LK-R", "LK-T", ...
std::string_view trace_prefix(TraceKind kind);

}  // namespace larkspan
