// The attribute rules of DICOM de-identification that do not depend on a dataset: which
// keywords keep their UIDs, which sequences and bulk data go, which attributes are direct
// identifiers, how an element is named, how a UID is remapped and how an instance's case key is
// chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/project/trace_factory.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

inline constexpr std::size_t MAX_DICOM_PIXEL_FRAMES = 1024;
// Real datasets nest a handful of levels; anything deeper is refused rather than walked.
inline constexpr int MAX_DICOM_SEQUENCE_DEPTH = 32;
inline constexpr std::string_view DICOM_AGE_CAP = "090Y";
inline constexpr std::string_view DICOM_UID_ROOT = "2.25.";

// UIDs that name kinds of things (classes, syntaxes, coding schemes), not instances.
bool is_kept_uid_keyword(std::string_view keyword);
bool is_removed_sequence_keyword(std::string_view keyword);
// FloatPixelData, DoubleFloatPixelData, EncapsulatedDocument.
bool is_unsupported_bulk_keyword(std::string_view keyword);
bool is_text_vr(std::string_view vr);
bool is_date_vr(std::string_view vr);
// Even groups 0x5000 to 0x60FF: overlays and curves.
bool is_overlay_or_curve_group(std::uint16_t group);
// Volumetric modalities (CT, MR, PT), where faces are not searched in pixels.
bool is_volumetric_modality(std::string_view modality_upper);

// The category a direct-identifier attribute is forced to, or nullopt.
std::optional<EntityType> direct_identifier_category(std::string_view keyword);

// "Tag_GGGG_EEEE" with upper-case hexadecimal: the name of an element without a keyword.
std::string unknown_tag_keyword(std::uint16_t group, std::uint16_t element);

// "2.25." + the first 16 bytes of HMAC-SHA-256(project key, "dicom-uid" 0x00 uid) as an
// unsigned big-endian integer in decimal: the same UID maps alike across a whole project.
std::string project_scoped_uid(const ProjectKey& project_key, std::string_view uid);

// The trimmed Patient ID, else the trimmed Patient's Name, else the source file id.
std::string dicom_case_key(std::string_view patient_id, std::string_view patient_name,
                           std::string_view source_file_id);

// "090Y" for an age above 89 years written as three digits and "Y"; nullopt otherwise.
std::optional<std::string> capped_patient_age(std::string_view age);

}  // namespace larkspan
