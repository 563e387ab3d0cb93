/*
 * Pins down how a column header or key maps to an entity type and severity, how header text is
 * normalised, and when a value is itself just a label. Each test but the normalisation one walks a
 * table of inputs and expected results, using non-fatal checks so that one failing row does not
 * hide the rest. Classification and label matching are separate questions with different answers:
 * Patient alone classifies as a person, yet is not a schema label.
 */
#include "larkspan/detect/header_classification.hpp"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

using Classification = std::optional<std::pair<EntityType, Severity>>;

// Wraps the pair in the optional type, so table rows can mix it with std::nullopt, which stands
// for a header that gets no classification.
Classification as(EntityType type, Severity severity) { return std::make_pair(type, severity); }

TEST(ClassifyHeader, FollowsTableOrderAndClinicalPattern) {
  // Many rows come in pairs that hold a boundary. NAME is a person but username is an account and
  // nickname is nothing; Patient ID is a patient identifier but Provider ID is a provider; 就诊医院 is
  // a facility but 医院感染 is not. Changing a pattern or its place in the order to satisfy one row
  // can break its partner. Within this table each entity type keeps one severity, for example
  // PERSON with CRITICAL and DATE with HIGH.
  const std::vector<std::pair<std::string, Classification>> cases{
      {"患者姓名", as(EntityType::PERSON, Severity::CRITICAL)},
      {"Patient Name", as(EntityType::PERSON, Severity::CRITICAL)},
      {"NAME", as(EntityType::PERSON, Severity::CRITICAL)},
      {"first name", as(EntityType::PERSON, Severity::CRITICAL)},
      {"Patient", as(EntityType::PERSON, Severity::CRITICAL)},
      {"SUBJECTS", as(EntityType::PERSON, Severity::CRITICAL)},
      {"Patient Age", std::nullopt},
      {"Patient ID", as(EntityType::PATIENT_ID, Severity::CRITICAL)},
      {"username", as(EntityType::ACCOUNT, Severity::HIGH)},
      {"nickname", std::nullopt},
      {"患者ID", as(EntityType::PATIENT_ID, Severity::CRITICAL)},
      {"病人编号", as(EntityType::PATIENT_ID, Severity::CRITICAL)},
      {"patient_id", as(EntityType::PATIENT_ID, Severity::CRITICAL)},
      {"Provider ID", as(EntityType::PROVIDER, Severity::HIGH)},
      {"医生姓名", as(EntityType::PERSON, Severity::CRITICAL)},
      {"Doctor Name", as(EntityType::PERSON, Severity::CRITICAL)},
      {"手术日期", std::nullopt},
      {"病理号", std::nullopt},
      {"单位", std::nullopt},
      // A department or ward is no facility; a bed number still locates one patient.
      {"科室", std::nullopt},
      {"入院科室", std::nullopt},
      {"病区", std::nullopt},
      {"Ward", std::nullopt},
      {"Forward", std::nullopt},
      {"Department", std::nullopt},
      {"Bed No.", as(EntityType::FACILITY, Severity::HIGH)},
      {"bed_number", as(EntityType::FACILITY, Severity::HIGH)},
      {"Bedside Glucose", std::nullopt},
      {"就诊医院", as(EntityType::FACILITY, Severity::HIGH)},
      // Keys about a patient that hold no name, and clinical keys that contain a table word.
      {"患者", as(EntityType::PERSON, Severity::CRITICAL)},
      {"患者名", as(EntityType::PERSON, Severity::CRITICAL)},
      {"患者年龄", std::nullopt},
      {"患者性别", std::nullopt},
      {"Drug Name", std::nullopt},
      {"Nurse Note", std::nullopt},
      {"医生建议", std::nullopt},
      {"医院感染", std::nullopt},
      {"Physician Note", std::nullopt},
      {"Doctor Orders", std::nullopt},
      {"Fall Risk Score (Nurse)", std::nullopt},
      {"Ordering Physician", as(EntityType::PROVIDER, Severity::HIGH)},
      {"Community", std::nullopt},
      {"Adobe ID", as(EntityType::DATE, Severity::HIGH)},
      {"\uFF2D\uFF32\uFF2E", as(EntityType::PATIENT_ID, Severity::CRITICAL)},  // full-width MRN
      {"身份证号", as(EntityType::GOVERNMENT_ID, Severity::CRITICAL)},
      {"Passport No.", as(EntityType::PASSPORT, Severity::CRITICAL)},
      {"联系电话", as(EntityType::PHONE, Severity::CRITICAL)},
      {"E-mail", as(EntityType::EMAIL, Severity::CRITICAL)},
      {"家庭住址", as(EntityType::ADDRESS, Severity::HIGH)},
      {"出生日期", as(EntityType::DATE, Severity::HIGH)},
      {"微信", as(EntityType::ACCOUNT, Severity::HIGH)},
      {"设备序列号", as(EntityType::DEVICE_ID, Severity::HIGH)},
      {"执业证编码", as(EntityType::LICENSE, Severity::HIGH)},
      {"诊断", std::nullopt},
      {"Lab Result", std::nullopt},
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    // Optional equality compares presence first, then both type and severity, so the right type
    // with the wrong severity still fails.
    EXPECT_EQ(classify_header(header), expected) << header;
  }
}

TEST(NormalizeHeader, AppliesNfkcAndCollapsesWhiteSpace) {
  // Full-width letters become ASCII, the space, tab and ideographic space in the middle become one
  // space, and both ends are trimmed. Case and the full stop survive, so this step does no case
  // folding.
  EXPECT_EQ(normalize_header("  \uFF2D\uFF32\uFF2E \t\u3000 No. \n"), "MRN No.");
  EXPECT_EQ(normalize_header("\u3000"), "");
}

TEST(IsSchemaLabel, MatchesCompactedCaseFoldedKeysOnly) {
  // The whole value has to equal a key once case and separators such as spaces, hyphens,
  // underscores, slashes and dots are set aside; starting with a key is not enough, as Medical
  // Record Number X shows. A full-width colon is not dropped, so a label ending in one is
  // rejected. The combining accent after the full-width Phone composes with its last letter, which
  // then no longer matches. The first padded row is 40 + 21 + 40 = 101 characters long, so a
  // shortcut that rejects on raw length would break it.
  const std::vector<std::pair<std::string, bool>> cases{
      {"Patient ID", true},      {"patient-id", true},   {"PATIENT_ID", true},  {"Date of Birth", true},
      {"LarkSpan_TraceID", true}, {"病 历 号", true},       {"Phone", true},       {"患者姓名", true},
      {"MEDICAL/RECORD.NUMBER", true}, {"John Smith", false}, {"Patient", false}, {"患者姓名：张三", false},
      {"", false},               {"   ", false},          {"Phone number please call me back tomorrow", false},
      // Beyond ASCII and ideographs the normaliser decides: full-width letters, other spaces.
      {"\uFF30\uFF41\uFF54\uFF49\uFF45\uFF4E\uFF54 \uFF29\uFF24", true}, {"Patient\u00A0ID", true},
      {"\u60A3\u8005\u59D3\u540D\u3000", true}, {"Patient\u00A0Name\u00A0John", false},
      {"\u60A3\u8005\u59D3\u540D\uFF1A", false}, {"\uFF30\uFF28\uFF2F\uFF2E\uFF25\uFF3F\uFF2E\uFF2F", false},
      {"\uFF30\uFF28\uFF2F\uFF2E\uFF25", true}, {"\uFF30\uFF48\uFF4F\uFF4E\uFF45\u0301", false},
      // Long values of separators around a key, the longest key among them, are still labels.
      {std::string(40, ' ') + "Medical_Record_Number" + std::string(40, '-'), true},
      {std::string(33, ' ') + "受试者编号" + std::string(20, ' '), true},
      {"Medical Record Number X", false}, {"受试者编号为张三，年龄四十五岁，主诉头痛三天", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(is_schema_label(value), expected) << value;
  }
}

}  // namespace
}  // namespace larkspan
