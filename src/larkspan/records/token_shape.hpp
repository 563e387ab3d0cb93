// The shape of the tokens LarkSpan writes into de-identified output in place of, or beside,
// what it removed: pseudonyms ("LK_PERSON_" + 10 Base32 characters) and trace identifiers
// ("LK-T-" + 12 Base32 characters; the kind prefixes are in project/trace_kind).
// The generator builds them from these constants and the detectors recognise them from the
// same constants, so a change here reaches both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan {

// Every generated token begins with it: text without it holds none.
inline constexpr std::string_view TOKEN_STEM = "LK";
// Pseudonym: mark, type prefix, separator, keyed token.
inline constexpr std::string_view PSEUDONYM_MARK = "LK_";
inline constexpr char PSEUDONYM_SEPARATOR = '_';
inline constexpr std::size_t PSEUDONYM_TOKEN_LENGTH = 10;
// Trace identifier: kind prefix (which begins with the mark), separator, keyed or random token.
inline constexpr std::string_view TRACE_MARK = "LK-";
inline constexpr char TRACE_SEPARATOR = '-';
inline constexpr std::size_t TRACE_TOKEN_LENGTH = 12;

// The column the table adapter puts first in every generated table, holding each row's trace
// identifier; the restore narrows a row's shifted dates by it.
inline constexpr std::string_view TRACE_HEADER = "LarkSpan_TraceID";

// Fixed words the adapters write beside a value they neutralised or surfaced (formulas and their
// cached values) or in place of a region they covered. They are the program's own text, never a
// finding.
inline constexpr std::string_view FORMULA_REMOVED_MARKER = "FORMULA_OR_ACTIVE_TEXT_REMOVED";
inline constexpr std::string_view FORMULA_TEXT_MARKER = "FORMULA_TEXT";
inline constexpr std::string_view CACHED_VALUE_MARKER = "CACHED_VALUE";
inline constexpr std::string_view SHARED_FORMULA_MARKER = "SHARED_FORMULA_REMOVED";
// The image sanitizer's line for a face or a signature it covered.
inline constexpr std::string_view FACE_REDACTION_TEXT = "LK_FACE_REDACTED";
inline constexpr std::string_view SIGNATURE_REDACTION_TEXT = "LK_SIGNATURE_REDACTED";
inline constexpr std::string_view GENERATED_MARKERS[] = {FORMULA_REMOVED_MARKER, FORMULA_TEXT_MARKER,
                                                         CACHED_VALUE_MARKER,    SHARED_FORMULA_MARKER,
                                                         FACE_REDACTION_TEXT,    SIGNATURE_REDACTION_TEXT};

static_assert(PSEUDONYM_MARK.starts_with(TOKEN_STEM) && TRACE_MARK.starts_with(TOKEN_STEM));

// Text outputs write each line's trace identifier in front of it: "[TraceID:" + id + "] ".
// Detection masks the whole label, so that the words of a label never reach the model.
inline constexpr std::string_view TRACE_LABEL_OPEN = "[TraceID:";
inline constexpr std::string_view TRACE_LABEL_CLOSE = "] ";

inline std::string trace_label(std::string_view trace_id) {
  std::string label(TRACE_LABEL_OPEN);
  label.append(trace_id).append(TRACE_LABEL_CLOSE);
  return label;
}

}  // namespace larkspan
