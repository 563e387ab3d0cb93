#include "larkspan/detect/header_classification.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <unordered_set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "larkspan/base/pcre_pattern.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

struct HeaderRow {
  EntityType entity_type;
  Severity severity;
  std::string_view pattern;
};

// The first row found in a header decides, so the order is part of the meaning: names before
// provider roles ("医生姓名" is a name), roles before licences ("Provider ID").
constexpr std::array<HeaderRow, 13> HEADER_MAP{{
    {EntityType::PERSON, Severity::CRITICAL,
     // A column headed only "Patient" (or "Subject") holds names, as one headed 患者 does; 患者年龄
     // or 患者性别 holds no name.
     "姓名|^(?:患者|病人|患儿|受试者)(?:名|名字|全名)?$|subject.?name|patient.?name|\\bname\\b|^(?:patient|subject)s?$"},
    {EntityType::PROVIDER, Severity::HIGH, "医生|医师|护士|技师|provider|physician|doctor|nurse"},
    {EntityType::GOVERNMENT_ID, Severity::CRITICAL, "身份证|证件|ssn|national.?id|government.?id"},
    {EntityType::PASSPORT, Severity::CRITICAL, "护照|passport"},
    {EntityType::PATIENT_ID, Severity::CRITICAL,
     "病历号|病案号|住院号|门诊号|就诊号|患者(?:编号|.?id)|病人(?:编号|.?id)|受试者(?:编号|.?id)|标本号|病理号|mrn|patient.?id|"
     "subject.?id|accession|csn"},
    {EntityType::PHONE, Severity::CRITICAL, "电话|手机|传真|phone|mobile|telephone|fax"},
    {EntityType::EMAIL, Severity::CRITICAL, "邮箱|电子邮件|email|e-mail"},
    {EntityType::ADDRESS, Severity::HIGH, "地址|住址|籍贯|address|residence|street"},
    {EntityType::DATE, Severity::HIGH,
     "出生日期|出生年月|入院日期|出院日期|手术日期|检查日期|采样日期|dob|date.?of.?birth|admission.?date|discharge.?date|"
     "surgery.?date"},
    // A department or ward (科室=ICU, Ward: 7B) is shared by everyone treated there and names no
    // institution: it is no facility.
    {EntityType::FACILITY, Severity::HIGH, "医院|机构|床号|hospital|facility|institution|(?<![a-z])bed(?![a-z])"},
    {EntityType::ACCOUNT, Severity::HIGH, "微信|qq|账号|用户名|account|username|wechat"},
    {EntityType::DEVICE_ID, Severity::HIGH, "设备号|序列号|device.?id|serial|mac.?address"},
    {EntityType::LICENSE, Severity::HIGH, "执业证|资格证|license|provider.?id"},
}};

// Searched before the table: a header naming clinical content never marks its values as
// identifiers, even when it also contains a table word ("手术日期", "病理号", "单位", "医院感染",
// "Drug Name", "Nurse Note", "医生建议").
constexpr std::string_view CLINICAL_HEADERS =
    "诊断|症状|药物|用药|药品|药名|剂量|过敏|感染|检验|化验|病理|影像|手术|治疗|医嘱|意见|建议|评分|分级|分期|量表|数值|单位|"
    "diagnosis|symptom|medication|drug|dose|allerg|laboratory|pathology|imaging|procedure|result|unit|score|scale|"
    "grade|stage|note|advice|orders\\b";

const std::unordered_set<std::string_view> SCHEMA_LABEL_KEYS{
    "bed", "csn", "dob", "fax", "mrn", "ssn", "dose", "name", "unit", "ward", "email", "nurse", "phone", "doctor",
    "mobile", "result", "serial", "street", "wechat", "account", "address", "imaging", "license", "symptom",
    "deviceid", "facility", "hospital", "passport", "provider", "username", "accession", "diagnosis", "pathology",
    "patientid", "physician", "procedure", "residence", "subjectid", "telephone", "laboratory", "macaddress",
    "medication", "nationalid", "providerid", "technician", "dateofbirth", "institution", "patientname",
    "subjectname", "surgerydate", "governmentid", "admissiondate", "dischargedate", "passportnumber",
    "accessionnumber", "larkspantraceid", "medicalrecordnumber", "age", "sex", "gender",
    "性别", "年龄", "民族", "职业", "婚姻",
    "传真", "住址", "剂量", "化验", "医师", "医生", "医院", "单位", "地址", "姓名", "床号", "影像", "微信", "患者", "手术",
    "手机", "技师", "护士", "护照", "数值", "机构", "检验", "治疗", "用药", "电话", "病人", "病区", "病房", "病理", "症状",
    "科室", "籍贯", "结果", "药物", "诊断", "账号", "邮箱", "住院号", "受试者", "就诊号", "序列号", "手机号", "执业证",
    "护照号", "标本号", "用户名", "病历号", "病案号", "病理号", "设备号", "证件号", "资格证", "身份证", "门诊号",
    "入院日期", "出生年月", "出生日期", "出院日期", "患者姓名", "患者编号", "手术日期", "检查日期", "电子邮件",
    "病人姓名", "身份证号", "采样日期", "受试者姓名", "受试者编号",
};

// The longest key, in code points.
constexpr std::size_t MAX_LABEL_CODE_POINTS = 19;

struct CompiledHeaderMap {
  PcrePattern clinical{CLINICAL_HEADERS, true};
  std::vector<std::unique_ptr<PcrePattern>> rows;

  CompiledHeaderMap() {
    for (const HeaderRow& row : HEADER_MAP) rows.push_back(std::make_unique<PcrePattern>(row.pattern, true));
  }
};

const CompiledHeaderMap& compiled_header_map() {
  static const CompiledHeaderMap map;
  return map;
}

bool is_label_separator(char32_t c) {
  return c == U'_' || c == U'.' || c == U'-' || c == U'/' || is_unicode_whitespace(c);
}

}  // namespace

std::string normalize_header(std::string_view header) { return collapse_whitespace(nfkc(header)); }

std::optional<std::pair<EntityType, Severity>> classify_header(std::string_view header) {
  const std::string normalized = normalize_header(header);
  if (normalized.empty()) return std::nullopt;
  const CompiledHeaderMap& map = compiled_header_map();
  if (map.clinical.search(normalized)) return std::nullopt;
  for (std::size_t i = 0; i < HEADER_MAP.size(); ++i) {
    if (map.rows[i]->search(normalized)) return std::make_pair(HEADER_MAP[i].entity_type, HEADER_MAP[i].severity);
  }
  return std::nullopt;
}

namespace {

// A lower bound on the characters of `value` that no normalisation or separator removal drops,
// counted no further than past `limit`: ASCII letters and digits, and the lead bytes E5..E9 of
// ideographs (U+5000..U+9FFF) with two bytes after them. Sixteen bytes at a time.
std::size_t surviving_at_least(std::string_view value, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  auto in_range = [](__m128i block, char low, char width) {
    const __m128i span = _mm_set1_epi8(width);
    return _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(block, _mm_set1_epi8(low)), span), span);
  };
  // The last two bytes are left to the loop below (a lead byte there has no two bytes after it).
  for (; i + 18 <= value.size() && count <= limit; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
    const __m128i folded = _mm_or_si128(block, _mm_set1_epi8(0x20));  // ASCII capitals to small letters
    const __m128i solid = _mm_or_si128(_mm_or_si128(in_range(folded, 'a', 25), in_range(block, '0', 9)),
                                       in_range(block, static_cast<char>(0xE5), 4));
    // Each counted byte as a one, summed by halves.
    const __m128i sums = _mm_sad_epu8(_mm_and_si128(solid, _mm_set1_epi8(1)), _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < value.size() && count <= limit; ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') ||
        (byte >= 0xE5 && byte <= 0xE9 && i + 2 < value.size())) {
      ++count;
    }
  }
  return count;
}

}  // namespace

bool is_schema_label(std::string_view value) {
  // Most surfaces are sentences, far longer than any label: a vector pass over a lower bound of
  // their surviving characters rules most of them out at once.
  if (surviving_at_least(value, MAX_LABEL_CODE_POINTS) > MAX_LABEL_CODE_POINTS) return false;
  // The exact count follows, while the key is built. ASCII
  // non-separators and unified ideographs survive normalisation as themselves (or compose into a
  // character that no key holds), so more of them than the longest key rules a label out.
  std::size_t surviving = 0;
  std::size_t offset = 0;
  // Text of only ASCII, unified ideographs and the full-width forms of ASCII normalises character
  // by character to ASCII and ideographs, and folding changes only the ASCII capitals: the key
  // can be built without the normaliser.
  bool plain = true;
  // At most MAX_LABEL_CODE_POINTS characters of at most three bytes: no allocation per surface.
  std::array<char, MAX_LABEL_CODE_POINTS * 3> key_bytes;
  std::size_t key_size = 0;
  // An ASCII character as the key holds it (separators dropped, capitals folded); false once the
  // text is too long for any label.
  auto add_ascii = [&](unsigned char c) {
    if (is_label_separator(c)) return true;
    if (++surviving > MAX_LABEL_CODE_POINTS) return false;
    key_bytes[key_size++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    return true;
  };
  while (offset < value.size()) {
    const unsigned char lead = static_cast<unsigned char>(value[offset]);
    if (lead < 0x80) {
      ++offset;
      if (!add_ascii(lead)) return false;
      continue;
    }
    // Three-byte sequences E4 B8 80 .. E9 BF BF are U+4E00..U+9FFF.
    const bool ideograph = lead >= 0xE4 && lead <= 0xE9 && offset + 2 < value.size() &&
                           (lead != 0xE4 || static_cast<unsigned char>(value[offset + 1]) >= 0xB8);
    if (ideograph) {
      if (++surviving > MAX_LABEL_CODE_POINTS) return false;
      const bool whole = (static_cast<unsigned char>(value[offset + 1]) & 0xC0) == 0x80 &&
                         (static_cast<unsigned char>(value[offset + 2]) & 0xC0) == 0x80;
      if (whole) {
        std::memcpy(key_bytes.data() + key_size, value.data() + offset, 3);
        key_size += 3;
        offset += 3;
        continue;
      }
    }
    // U+3000 and U+FF01..U+FF5E are compatibility forms of the ASCII space and of ASCII
    // U+0021..U+007E (EF BC 81 .. EF BD 9E).
    if (lead == 0xE3 && value.substr(offset, 3) == "\xE3\x80\x80") {
      offset += 3;
      continue;
    }
    if (lead == 0xEF && offset + 2 < value.size()) {
      const unsigned second = static_cast<unsigned char>(value[offset + 1]);
      const unsigned third = static_cast<unsigned char>(value[offset + 2]);
      const unsigned code = 0xF000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
      if ((second & 0xC0) == 0x80 && (third & 0xC0) == 0x80 && code >= 0xFF01 && code <= 0xFF5E) {
        offset += 3;
        if (!add_ascii(static_cast<unsigned char>(code - 0xFEE0))) return false;
        continue;
      }
    }
    plain = false;
    ++offset;
    while (offset < value.size() && (static_cast<unsigned char>(value[offset]) & 0xC0) == 0x80) ++offset;
  }
  if (plain) return SCHEMA_LABEL_KEYS.contains(std::string_view(key_bytes.data(), key_size));
  const std::u32string normalized = to_utf32(normalize_header(value));
  if (normalized.empty()) return false;
  std::u32string compact;
  for (char32_t c : normalized) {
    if (!is_label_separator(c)) compact.push_back(c);
  }
  if (compact.size() > MAX_LABEL_CODE_POINTS) return false;
  return SCHEMA_LABEL_KEYS.contains(case_fold(to_utf8(compact)));
}

}  // namespace larkspan
