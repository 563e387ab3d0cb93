/*
 * Holds the rules that decide, by keyword, value representation, group number or modality, how a
 * DICOM attribute is treated, and derives replacement UIDs, case keys and capped ages. The
 * functions keep no state and depend only on their arguments and the constant tables. Keywords are
 * compared exactly, including letter case. The adapter uses the removal, overlay, modality and
 * case key rules before or around value sanitizing.
 */
#include "larkspan/adapters/dicom/dicom_attribute_rules.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <utility>

#include "larkspan/base/crypto.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

// These name a kind of object, an encoding, a coding scheme or an implementation, not a particular
// study or image. Remapping the SOP class or transfer syntax would leave readers unable to
// interpret the file.
constexpr std::array<std::string_view, 6> UID_KEEP_KEYWORDS = {
    "SOPClassUID",           "CodingSchemeUID",         "TransferSyntaxUID",
    "ImplementationClassUID", "MediaStorageSOPClassUID", "ContextGroupExtensionCreatorUID"};
// Catches prefixed forms: "ReferencedSOPClassUID" is kept, while "ReferencedSOPInstanceUID"
// matches no ending.
constexpr std::array<std::string_view, 3> UID_KEEP_ENDINGS = {"SOPClassUID", "TransferSyntaxUID", "CodingSchemeUID"};

// An icon can repeat the image, the attribute sequences can hold earlier or encrypted values, and
// signatures stop matching once the dataset changes.
constexpr std::array<std::string_view, 6> REMOVE_WHOLE_SEQUENCE_KEYWORDS = {
    "IconImageSequence",          "MACParametersSequence",      "DigitalSignaturesSequence",
    "ModifiedAttributesSequence", "OriginalAttributesSequence", "EncryptedAttributesSequence"};

constexpr std::array<std::string_view, 3> UNSUPPORTED_BULK_KEYWORDS = {"FloatPixelData", "DoubleFloatPixelData",
                                                                       "EncapsulatedDocument"};

// DA and DT are absent because is_date_vr covers them.
constexpr std::array<std::string_view, 11> TEXT_VRS = {"AE", "AS", "CS", "LO", "LT", "PN",
                                                       "SH", "ST", "UC", "UR", "UT"};

// The size must equal the number of rows: a larger one still compiles and pads the table with
// empty keywords, which an empty keyword would then match.
constexpr std::array<std::pair<std::string_view, EntityType>, 30> DIRECT_IDENTIFIER_KEYWORDS = {{
    {"PatientName", EntityType::PERSON},
    {"PatientID", EntityType::PATIENT_ID},
    {"IssuerOfPatientID", EntityType::ORGANIZATION},
    {"OtherPatientIDs", EntityType::PATIENT_ID},
    {"OtherPatientNames", EntityType::PERSON},
    {"PatientBirthName", EntityType::PERSON},
    {"PatientMotherBirthName", EntityType::PERSON},
    {"PatientAddress", EntityType::ADDRESS},
    {"PatientTelephoneNumbers", EntityType::PHONE},
    {"PatientTelecomInformation", EntityType::PHONE},
    {"MedicalRecordLocator", EntityType::PATIENT_ID},
    {"AccessionNumber", EntityType::PATIENT_ID},
    {"StudyID", EntityType::PATIENT_ID},
    {"AdmissionID", EntityType::PATIENT_ID},
    {"IssuerOfAdmissionID", EntityType::ORGANIZATION},
    {"InstitutionName", EntityType::FACILITY},
    {"InstitutionAddress", EntityType::ADDRESS},
    {"InstitutionalDepartmentName", EntityType::FACILITY},
    {"StationName", EntityType::FACILITY},
    {"ReferringPhysicianName", EntityType::PROVIDER},
    {"PerformingPhysicianName", EntityType::PROVIDER},
    {"PhysiciansOfRecord", EntityType::PROVIDER},
    {"NameOfPhysiciansReadingStudy", EntityType::PROVIDER},
    {"OperatorsName", EntityType::PROVIDER},
    {"RequestingPhysician", EntityType::PROVIDER},
    {"RequestingService", EntityType::FACILITY},
    {"DeviceSerialNumber", EntityType::DEVICE_ID},
    {"PlateID", EntityType::DEVICE_ID},
    {"GantryID", EntityType::DEVICE_ID},
    {"ScheduledPerformingPhysicianName", EntityType::PROVIDER},
}};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view entry : list) {
    if (entry == value) return true;
  }
  return false;
}

// Decimal digits of a 128-bit unsigned integer held as 16 big-endian bytes.
std::string big_endian_decimal(std::array<unsigned char, 16> number) {
  // Long division by ten, repeated until the quotient is zero; the array is taken by value because
  // it is used up. With 300 in the last two bytes (1, 44), the first round leaves 30 and yields 0,
  // the next leaves 3 and yields 0, the last yields 3: "300". Zero gives "0", since the loop runs
  // at least once.
  std::string digits;
  bool zero = false;
  while (!zero) {
    unsigned remainder = 0;
    zero = true;
    for (unsigned char& byte : number) {
      // At most 9 * 256 + 255 = 2559, so the quotient is at most 255 and fits the byte.
      const unsigned value = remainder * 256 + byte;
      byte = static_cast<unsigned char>(value / 10);
      remainder = value % 10;
      if (byte != 0) zero = false;
    }
    // Digits emerge lowest first, hence the insertion at the front.
    digits.insert(digits.begin(), static_cast<char>('0' + remainder));
  }
  return digits;
}

}  // namespace

bool is_kept_uid_keyword(std::string_view keyword) {
  if (listed(UID_KEEP_KEYWORDS, keyword)) return true;
  for (std::string_view ending : UID_KEEP_ENDINGS) {
    if (keyword.ends_with(ending)) return true;
  }
  return false;
}

bool is_removed_sequence_keyword(std::string_view keyword) { return listed(REMOVE_WHOLE_SEQUENCE_KEYWORDS, keyword); }

bool is_unsupported_bulk_keyword(std::string_view keyword) { return listed(UNSUPPORTED_BULK_KEYWORDS, keyword); }

bool is_text_vr(std::string_view vr) { return listed(TEXT_VRS, vr); }

bool is_date_vr(std::string_view vr) { return vr == "DA" || vr == "DT"; }

// Odd groups in this range are left to the private rule: 0x6002 is true, 0x6001 false. Pixel data
// at 0x7FE0 lies outside.
bool is_overlay_or_curve_group(std::uint16_t group) { return group % 2 == 0 && group >= 0x5000 && group <= 0x60FF; }

bool is_volumetric_modality(std::string_view modality_upper) {
  return modality_upper == "CT" || modality_upper == "MR" || modality_upper == "PT";
}

std::optional<EntityType> direct_identifier_category(std::string_view keyword) {
  for (const auto& [name, category] : DIRECT_IDENTIFIER_KEYWORDS) {
    if (name == keyword) return category;
  }
  return std::nullopt;
}

std::string unknown_tag_keyword(std::uint16_t group, std::uint16_t element) {
  // The name takes 13 characters plus the terminator, as in "Tag_0009_0010", so 16 bytes suffice.
  char name[16];
  std::snprintf(name, sizeof name, "Tag_%04X_%04X", group, element);
  return name;
}

// The same key and UID give the same result, so references between files of one project still
// match. The zero byte separates the purpose label from the UID.
std::string project_scoped_uid(const ProjectKey& project_key, std::string_view uid) {
  std::string message("dicom-uid");
  message.push_back('\0');
  message.append(uid);
  const Sha256Digest digest = hmac_sha256(std::span<const unsigned char>(project_key.data(), project_key.size()), message);
  std::array<unsigned char, 16> head{};
  // Sixteen of the digest's 32 bytes give at most 39 digits, which under 2.25 stays within DICOM's
  // limit of 64 characters.
  std::copy_n(digest.begin(), head.size(), head.begin());
  return std::string(DICOM_UID_ROOT) + big_endian_decimal(head);
}

std::string dicom_case_key(std::string_view patient_id, std::string_view patient_name,
                           std::string_view source_file_id) {
  // A blank value counts as missing: ID "  " with name "A^B" gives "A^B". With both blank, each
  // source file becomes its own case.
  if (std::string id = trim_whitespace(patient_id); !id.empty()) return id;
  if (std::string name = trim_whitespace(patient_name); !name.empty()) return name;
  return std::string(source_file_id);
}

// Returns nullopt when the age needs no change: "089Y" and "095M" are left, "090Y" gives the cap.
// The size check also makes the three digit reads valid.
std::optional<std::string> capped_patient_age(std::string_view age) {
  if (age.size() < 4 || !age.ends_with('Y')) return std::nullopt;
  int years = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (age[i] < '0' || age[i] > '9') return std::nullopt;
    years = years * 10 + (age[i] - '0');
  }
  if (years <= 89) return std::nullopt;
  return std::string(DICOM_AGE_CAP);
}

}  // namespace larkspan
