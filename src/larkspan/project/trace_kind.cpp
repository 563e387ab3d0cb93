/*
 * Keeps the text and the identifier prefix of each trace kind in one table that both directions of
 * conversion read, so they cannot drift apart. Compile-time checks tie the table to the enum.
 */
#include "larkspan/project/trace_kind.hpp"

#include <array>

#include "larkspan/base/enum_table.hpp"

namespace larkspan {
namespace {

struct TraceKindRow {
  TraceKind kind;
  std::string_view text;
  std::string_view prefix;
};

constexpr std::array<TraceKindRow, 11> TRACE_KINDS = {{
    {TraceKind::PROJECT, "project", "LK-PROJ"},
    {TraceKind::FILE, "file", "LK-F"},
    {TraceKind::CASE, "case", "LK-C"},
    {TraceKind::ROW, "row", "LK-R"},
    {TraceKind::TEXT, "text", "LK-T"},
    {TraceKind::IMAGE, "image", "LK-I"},
    {TraceKind::OCR, "ocr", "LK-B"},
    {TraceKind::DICOM_STUDY, "dicom_study", "LK-D-STUDY"},
    {TraceKind::DICOM_SERIES, "dicom_series", "LK-D-SERIES"},
    {TraceKind::DICOM_INSTANCE, "dicom_instance", "LK-D-INSTANCE"},
    {TraceKind::RESULT, "result", "LK-RES"},
}};

static_assert(rows_in_declaration_order(TRACE_KINDS, &TraceKindRow::kind));
// RESULT is the last enumerator with value 10, so 10 + 1 must equal the 11 rows. A kind inserted
// before it without a row stops the build.
static_assert(static_cast<std::size_t>(TraceKind::RESULT) + 1 == TRACE_KINDS.size());

}  // namespace

std::string_view to_string(TraceKind kind) { return row_of(TRACE_KINDS, kind).text; }

std::string_view trace_prefix(TraceKind kind) { return row_of(TRACE_KINDS, kind).prefix; }

TraceKind trace_kind_from_string(std::string_view text) {
  return member_of_text(TRACE_KINDS, &TraceKindRow::kind, text, "trace kind");
}

}  // namespace larkspan
