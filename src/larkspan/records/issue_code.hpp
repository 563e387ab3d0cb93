// The codes that name what went wrong with one file. Each code's stored text, default message,
// severity, status and Chinese summary note are written once, in one table.
#pragma once

#include <string_view>

#include "larkspan/records/enums.hpp"

namespace larkspan {

// The member name is the stored text (run_state.json, manifest, exclusions, reports).
enum class IssueCode {
  UNSUPPORTED_OR_UNSAFE_FORMAT,
  TEXT_DECODE_FAILED,
  RESIDUAL_ENTITY_IN_UNIT,
  UNHANDLED_ADAPTER_FAILURE,
  SOURCE_CHANGED_DURING_PROCESSING,
  BILINGUAL_NER_MODEL_UNAVAILABLE,
  INDEPENDENT_RESIDUAL_SCAN_FAILED,
  INDEPENDENT_RESIDUAL_SCAN_LIMIT_REACHED,
  OUTPUT_MISSING_OR_UNSAFE,
  OUTPUT_REOPEN_FAILED,
  UNSPECIFIED_PARTIAL_SURFACE,
  WORKBOOK_ENGINE_FAILURE,
  WORKBOOK_PARSE_FAILED,
  LEGACY_WORKBOOK_LIMITED_SURFACE_ENUMERATION,
  SOURCE_UNREADABLE,
  SOURCE_NOT_A_REGULAR_FILE,
  DICOMDIR_REQUIRES_SERIES_FOLDER,
  DICOM_PARSE_FAILED,
  DICOM_UNSUPPORTED_EMBEDDED_BULK_DATA,
  DICOM_DATE_INVALID,
  DICOM_HEAD_VOLUME_REQUIRES_DEFACING,
  DICOM_PIXEL_DECODE_FAILED,
  DICOM_FRAME_LIMIT_EXCEEDED,
  DICOM_WRITE_FAILED,
  OCR_ENGINE_FAILED,
  OUTPUT_DICOM_PIXEL_REOPEN_FAILED,
  DICOM_PRIVATE_TAG_REMAINS,
  DICOM_IDENTITY_FLAG_MISSING,
  TABLE_DECODE_FAILED,
  WORKBOOK_HAS_NO_SHEETS,
  OPENXML_SECONDARY_SCAN_FAILED,
  ACTIVE_CONTAINER_PART_REMAINS,
  EXTERNAL_RELATIONSHIP_REMAINS,
  IMAGE_DECODE_FAILED,
  IMAGE_FRAME_LIMIT_EXCEEDED,
  IMAGE_HAS_NO_FRAMES,
  IMAGE_PIXEL_LIMIT_EXCEEDED,
  LOW_CONFIDENCE_OCR,
  BARCODE_SCAN_FAILED,
  FACE_SCAN_UNAVAILABLE,
  SIGNATURE_SCAN_FAILED,
  POTENTIAL_SIGNATURE_REDACTED,
  POST_REDACTION_OCR_FAILED,
  PIXEL_RESIDUAL_ENTITY,
  OUTPUT_VISUAL_OCR_FAILED,
  OUTPUT_PIXEL_ENTITY_REMAINS,
  OUTPUT_BARCODE_SCAN_FAILED,
  OUTPUT_BARCODE_REMAINS,
  OUTPUT_FACE_SCAN_FAILED,
  OUTPUT_FACE_REMAINS,
  OUTPUT_SIGNATURE_SCAN_FAILED,
  OUTPUT_SIGNATURE_CANDIDATE_REMAINS,
};

struct IssueCodeFacts {
  IssueCode code;
  std::string_view text;
  std::string_view message;  // English, as reports show it
  Severity severity;
  SafetyStatus status;
  std::string_view explanation_zh;  // the note result summaries add; empty when there is none
};

// The facts of a code; the reference lives for the whole program.
const IssueCodeFacts& facts_of(IssueCode code);

std::string_view to_string(IssueCode code);
// Throws std::invalid_argument "unknown issue code: <text>".
IssueCode issue_code_from_string(std::string_view text);

}  // namespace larkspan
