// The domain's enumerations; their text forms are the stored forms.
#pragma once

#include <string_view>
#include <vector>

namespace larkspan {

enum class SafetyStatus { PASS, PARTIAL, NEEDS_REVIEW, BLOCKED };

enum class Severity : int { INFORMATIONAL = 1, LOW = 2, MODERATE = 3, HIGH = 4, CRITICAL = 5 };

enum class EntityType {
  PERSON,
  PROVIDER,
  PATIENT_ID,
  GOVERNMENT_ID,
  PASSPORT,
  PHONE,
  EMAIL,
  ADDRESS,
  ORGANIZATION,
  FACILITY,
  DATE,
  ACCOUNT,
  IP_ADDRESS,
  URL,
  DEVICE_ID,
  LICENSE,
  BARCODE,
  FACE,
  SIGNATURE,
  SECRET,
  QUASI_IDENTIFIER,
  UNKNOWN_SENSITIVE,
};

enum class FileKind { TEXT, TABLE, DOCUMENT, PDF, IMAGE, DICOM, RESULT, UNSUPPORTED };

// Every member of the enumeration, in declaration order.
extern const std::vector<EntityType> ENTITY_TYPE_ENUMERATION;

// Text forms are the stored forms. from_string throws std::invalid_argument for unknown text.
std::string_view to_string(SafetyStatus value);
std::string_view to_string(EntityType value);
std::string_view to_string(FileKind value);
std::string_view to_string(Severity value);  // member name, e.g. "CRITICAL"
SafetyStatus safety_status_from_string(std::string_view text);
EntityType entity_type_from_string(std::string_view text);
FileKind file_kind_from_string(std::string_view text);
Severity severity_from_int(int value);

}  // namespace larkspan
