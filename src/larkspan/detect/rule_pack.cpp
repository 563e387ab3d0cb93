#include "larkspan/detect/rule_pack.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "larkspan/detect/english_lexicon.hpp"
#include "larkspan/detect/header_classification.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

constexpr std::string_view SURNAME_CHARACTERS =
    "赵钱孙李周吴郑王冯陈褚卫蒋沈韩杨朱秦尤许何吕施张孔曹严华金魏陶姜戚谢邹喻柏水窦章云苏潘葛奚范彭郎鲁韦昌马苗凤花方俞任袁柳"
    "酆鲍史唐费廉岑薛雷贺倪汤滕殷罗毕郝邬安常乐于时傅皮卞齐康伍余元卜顾孟平黄和穆萧尹姚邵湛汪祁毛禹狄米贝明臧计伏成戴谈宋茅庞"
    "熊纪舒屈项祝董梁杜阮蓝闵席季麻强贾路娄危江童颜郭梅盛林刁钟徐邱骆高夏蔡田樊胡凌霍虞万支柯昝管卢莫经房裘缪干解应宗丁宣贲邓"
    "郁单杭洪包诸左石崔吉钮龚程嵇邢滑裴陆荣翁荀羊於惠甄曲家封芮羿储靳汲邴糜松井段富巫乌焦巴弓牧隗山谷车侯宓蓬全郗班仰秋仲伊宫"
    "宁仇栾暴甘钭厉戎祖武符刘景詹束龙叶幸司韶郜黎蓟薄印宿白怀蒲邰从鄂索咸籍赖卓蔺屠蒙池乔阴胥能苍双闻莘党翟谭贡劳逄姬申扶堵冉"
    "宰郦雍郤璩桑桂濮牛寿通边扈燕冀郏浦尚农温别庄晏柴瞿阎充慕连茹习宦艾鱼容向古易慎戈廖庾终暨居衡步都耿满弘匡国文寇广禄阙东欧"
    "殳沃利蔚越夔隆师巩厍聂晁勾敖融冷訾辛阚那简饶空曾毋沙乜养鞠须丰巢关蒯相查后荆红游竺权逯盖益桓公仉督岳帅缑亢况郈有琴归海晋"
    "楚闫法汝鄢涂钦商牟佘佴伯赏墨哈谯笪年爱阳佟第五言福"
    // Common today but written otherwise in the old lists (肖 for 萧, 付 for 傅) or left out of them.
    "肖付覃冼邝苟庹粟";

constexpr char32_t MIDDLE_DOT = 0x00B7;

// Decodes the code point at `offset` and advances past it; malformed bytes yield -1 and advance
// by exactly one byte, so that every malformed byte counts as one code point.
UChar32 decode_at(std::string_view text, std::size_t& offset) noexcept {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(offset);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  if (c < 0) i = static_cast<int32_t>(offset) + 1;
  offset = static_cast<std::size_t>(i);
  return c;
}

// Two-character surnames whose first character is no single surname (端木, 上官, 皇甫 ...); the
// pack's name patterns list the same ones.
constexpr std::string_view COMPOUND_SURNAMES[] = {
    "欧阳", "司马", "诸葛", "东方", "公孙", "慕容", "司徒", "夏侯", "钟离", "第五", "万俟", "申屠", "闻人", "公羊",
    "端木", "上官", "皇甫", "尉迟", "令狐", "宇文", "长孙", "轩辕", "南宫", "西门", "东郭", "呼延", "澹台", "公冶",
    "宗政", "濮阳", "淳于", "单于", "太叔", "司空", "司寇", "百里", "拓跋", "独孤", "赫连", "左丘", "梁丘", "鲜于",
    "闾丘", "谷梁", "乐正", "漆雕", "巫马", "公良", "段干", "微生", "羊舌", "南门", "东门", "西宫"};


std::unordered_set<char32_t> build_surnames() {
  std::unordered_set<char32_t> out;
  std::size_t offset = 0;
  while (offset < SURNAME_CHARACTERS.size()) {
    out.insert(static_cast<char32_t>(decode_at(SURNAME_CHARACTERS, offset)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Matching

// Per-thread engine state: a match context carrying the limits and JIT stack, and match data.
// Thread-local so that a shared pack needs no lock and a short surface costs no allocation.
class MatchScratch {
 public:
  MatchScratch() {
    context_ = pcre2_match_context_create(nullptr);
    jit_stack_ = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (context_ == nullptr) return;
    pcre2_set_match_limit(context_, RulePack::MATCH_LIMIT);
    pcre2_set_depth_limit(context_, RulePack::DEPTH_LIMIT);
    pcre2_set_heap_limit(context_, RulePack::HEAP_LIMIT_KIB);
    if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
  }
  ~MatchScratch() {
    pcre2_match_data_free(data_);
    pcre2_jit_stack_free(jit_stack_);
    pcre2_match_context_free(context_);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  pcre2_match_context* context() const { return context_; }
  // Match data with room for `capture_count` groups; null when memory runs out.
  pcre2_match_data* data(std::uint32_t capture_count) {
    if (data_ == nullptr || capacity_ < capture_count + 1) {
      pcre2_match_data_free(data_);
      capacity_ = capture_count + 1;
      data_ = pcre2_match_data_create(capacity_, nullptr);
    }
    return data_;
  }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* jit_stack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  std::uint32_t capacity_ = 0;
};

// One search. JIT-compiled code is entered directly: the general entry point only re-checks
// what this caller already guarantees (valid UTF-8, a plain search without special options).
int search(const RuleRegex& regex, PCRE2_SPTR subject, std::size_t length, std::size_t from, pcre2_match_data* data,
           pcre2_match_context* context) {
  const auto* code = static_cast<const pcre2_code*>(regex.code());
  if (regex.jit_compiled()) return pcre2_jit_match(code, subject, length, from, 0, data, context);
  return pcre2_match(code, subject, length, from, PCRE2_NO_UTF_CHECK, data, context);
}

MatchScratch& scratch() {
  thread_local MatchScratch instance;
  return instance;
}

// Malformed bytes become U+FFFD one by one, so code-point offsets agree with code_point_count.
std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t begin = offset;
    if (decode_at(text, offset) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(begin, offset - begin));
    }
  }
  return out;
}

// The set of byte values that occur in `text`.
std::array<std::uint64_t, 4> bytes_present(std::string_view text) noexcept {
  // Plain stores into a byte table, packed into bits afterwards: setting bits in place would
  // make every byte wait for the previous one's read-modify-write of the same word.
  alignas(8) std::array<unsigned char, 256> seen{};
  for (const char c : text) seen[static_cast<unsigned char>(c)] = 1;
  std::array<std::uint64_t, 4> present{};
  for (unsigned group = 0; group < 32; ++group) {
    // Eight 0/1 bytes to eight bits: the multiply gathers byte k's low bit into bit 56 + k.
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, seen.data() + group * 8, 8);
    const std::uint64_t bits = (bytes * 0x0102040810204080ull) >> 56;
    present[group / 8] |= bits << (group % 8 * 8);
  }
  return present;
}

// Converts byte offsets of one (valid UTF-8) subject to code-point offsets, walking from the
// previous answer so that a left-to-right scan costs linear time overall.
class CodePointCursor {
 public:
  CodePointCursor(std::string_view text, bool ascii) : text_(text), ascii_(ascii) {}

  std::int64_t at(std::size_t byte_offset) {
    if (ascii_) return static_cast<std::int64_t>(byte_offset);
    // Eight bytes at a time, then byte by byte.
    while (byte_ + 8 <= byte_offset) {
      code_point_ += static_cast<std::int64_t>(code_point_starts_in_eight(text_.data() + byte_));
      byte_ += 8;
    }
    while (byte_ < byte_offset) {
      if (!is_continuation(text_[byte_])) ++code_point_;
      ++byte_;
    }
    while (byte_ > byte_offset) {
      --byte_;
      if (!is_continuation(text_[byte_])) --code_point_;
    }
    return code_point_;
  }

 private:
  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  std::string_view text_;
  bool ascii_;
  std::size_t byte_ = 0;
  std::int64_t code_point_ = 0;
};

// Narrows [begin, end) past leading and trailing Unicode white space.
std::pair<std::size_t, std::size_t> trim_span(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view kept = trim_whitespace_view(text.substr(begin, end - begin));
  if (kept.empty()) return {begin, begin};
  const auto first = static_cast<std::size_t>(kept.data() - text.data());
  return {first, first + kept.size()};
}

std::size_t next_code_point(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size() + 1;
  decode_at(text, offset);
  return offset;
}

// ---------------------------------------------------------------------------------------------
// Loading

[[noreturn]] void fail(const std::string& message) { throw RulePackError(message); }

std::string describe_rule(const Json& rule, std::size_t index) {
  if (rule.is_object() && rule.contains("id") && rule["id"].is_string()) {
    return "rule \"" + rule["id"].get<std::string>() + "\"";
  }
  return "rule #" + std::to_string(index + 1);
}

const Json& required(const Json& object, const char* key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) fail(where + " lacks the required key \"" + key + "\"");
  return *found;
}

std::string_view strip_ascii_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<long long> integer_value(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e15) {
      return static_cast<long long>(number);
    }
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string_view text = strip_ascii_spaces(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return parsed;
  }
  return std::nullopt;
}

std::optional<double> number_value(const Json& value) {
  double parsed = 0.0;
  if (value.is_number()) {
    parsed = value.get<double>();
  } else if (value.is_string()) {
    std::string_view text = strip_ascii_spaces(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A NaN confidence would break every ordering of findings downstream.
  if (!std::isfinite(parsed)) return std::nullopt;
  return parsed;
}

RulePrefilter parse_prefilter(const Json& value, const std::string& where) {
  if (!value.is_object()) fail(where + " has a prefilter that is not an object");
  RulePrefilter prefilter;
  auto literals = [&](const char* key, std::vector<std::string>& out) {
    const auto list = value.find(key);
    if (list == value.end()) return;
    if (!list->is_array()) fail(where + " has a prefilter \"" + key + "\" that is not an array");
    for (const Json& literal : *list) {
      if (!literal.is_string() || literal.get_ref<const std::string&>().empty() ||
          !is_valid_utf8(literal.get_ref<const std::string&>())) {
        fail(where + " has a prefilter literal that is not a non-empty string");
      }
      out.push_back(literal.get<std::string>());
    }
  };
  literals("any", prefilter.any);
  literals("also_any", prefilter.also_any);
  auto two_counts = [&](const char* key) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    const auto pair = value.find(key);
    if (pair == value.end()) return std::nullopt;
    const bool shaped = pair->is_array() && pair->size() == 2;
    const std::optional<long long> left = shaped ? integer_value((*pair)[0]) : std::nullopt;
    const std::optional<long long> right = shaped ? integer_value((*pair)[1]) : std::nullopt;
    if (!left || !right || *left < 0 || *right < 0 || *left > 1000 || *right > 1000) {
      fail(where + " has a prefilter \"" + key + "\" that is not two counts");
    }
    return std::pair(static_cast<std::uint32_t>(*left), static_cast<std::uint32_t>(*right));
  };
  prefilter.digit_pair = two_counts("digit_pair");
  prefilter.digit_window = two_counts("digit_window");
  if (const auto window = value.find("char_window"); window != value.end()) {
    const bool shaped = window->is_array() && window->size() == 3 && (*window)[0].is_string();
    const std::string chars = shaped ? (*window)[0].get<std::string>() : std::string();
    const std::optional<long long> count = shaped ? integer_value((*window)[1]) : std::nullopt;
    const std::optional<long long> width = shaped ? integer_value((*window)[2]) : std::nullopt;
    const bool ascii = !chars.empty() && std::all_of(chars.begin(), chars.end(), [](char c) {
      return c > 0 && static_cast<unsigned char>(c) < 0x80;
    });
    if (!ascii || !count || !width || *count < 1 || *width < 0 || *count > 1000 || *width > 100000) {
      fail(where + " has a prefilter \"char_window\" that is not ASCII characters, a count and a width");
    }
    prefilter.char_window = CharWindow{chars, static_cast<std::uint32_t>(*count), static_cast<std::uint32_t>(*width)};
  }
  auto count = [&](const char* key, long long limit) -> std::optional<long long> {
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    const std::optional<long long> number = integer_value(*found);
    if (!number || *number < 0 || *number > limit) fail(where + " has a prefilter \"" + key + "\" that is not a count");
    return number;
  };
  if (const auto within = count("within", 100000)) prefilter.within = *within;
  if (const auto exact = value.find("exact_case"); exact != value.end()) {
    if (!exact->is_boolean()) fail(where + " has a prefilter \"exact_case\" that is not true or false");
    prefilter.exact_case = exact->get<bool>();
  }
  if (const auto digits = count("digits", 1000)) prefilter.digits = static_cast<std::uint32_t>(*digits);
  return prefilter;
}

CompiledRule compile_rule(const Json& rule, std::size_t index) {
  std::string where = describe_rule(rule, index);
  if (!rule.is_object()) fail(where + " is not a JSON object");

  const Json& id = required(rule, "id", where);
  std::string rule_id = id.is_string() ? id.get<std::string>() : id.dump();

  const Json& type_value = required(rule, "entity_type", where);
  EntityType entity_type{};
  try {
    entity_type = entity_type_from_string(type_value.is_string() ? type_value.get<std::string>() : type_value.dump());
  } catch (const std::invalid_argument&) {
    fail(where + " names an unknown entity type " + type_value.dump());
  }

  const std::optional<long long> severity = integer_value(required(rule, "severity", where));
  if (!severity || *severity < 1 || *severity > 5) fail(where + " has a severity outside 1 to 5");

  const std::optional<double> confidence = number_value(required(rule, "confidence", where));
  if (!confidence) fail(where + " has a confidence that is not a number");

  const Json& pattern = required(rule, "pattern", where);
  if (!pattern.is_string()) fail(where + " has a pattern that is not a string");
  std::shared_ptr<const RuleRegex> regex;
  try {
    regex = std::make_shared<const RuleRegex>(pattern.get<std::string>());
  } catch (const std::invalid_argument& error) {
    fail(where + " has a pattern that does not compile: " + error.what());
  }

  auto group_number = [&](const char* key, const char* name) {
    int number = 0;
    if (const auto found = rule.find(key); found != rule.end() && !found->is_null()) {
      const std::optional<long long> value = integer_value(*found);
      if (!value || *value < 0 || *value > 65535) fail(where + " has a " + name + " that is not a group number");
      number = static_cast<int>(*value);
    }
    return number;
  };
  const int group = group_number("group", "group");
  const int key_group = group_number("key_group", "key group");

  Validator validator = nullptr;
  if (const auto found = rule.find("validator"); found != rule.end() && found->is_string()) {
    if (const auto named = VALIDATORS.find(found->get_ref<const std::string&>()); named != VALIDATORS.end()) {
      validator = named->second;
      // The lexicon's validators read a file: a pack that names one fails here, not mid-run.
      if (validator == &validate_en_uncommon_name || validator == &validate_en_uncommon_word ||
          validator == &validate_en_title_surname || validator == &validate_en_proper_name ||
          validator == &validate_en_name_words || validator == &validate_en_uncommon_names || validator == &validate_en_list_name ||
          validator == &validate_en_named_organisation) {
        try {
          EnglishLexicon::shipped();
        } catch (const LarkSpanError& error) {
          throw RulePackError(where + ": " + error.what());
        }
      }
    }
  }

  RulePrefilter prefilter;
  if (const auto found = rule.find("prefilter"); found != rule.end() && !found->is_null()) {
    prefilter = parse_prefilter(*found, where);
  }

  return CompiledRule{std::move(rule_id), entity_type, severity_from_int(static_cast<int>(*severity)), *confidence,
                      std::move(regex),   group,       validator, std::move(prefilter), key_group};
}

std::string required_text(const Json& document, const char* key) {
  const Json& value = required(document, key, "rule pack");
  if (!value.is_string()) fail(std::string("rule pack key \"") + key + "\" is not a string");
  return value.get<std::string>();
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Validators

const std::unordered_set<char32_t> COMMON_CN_SURNAMES = build_surnames();

// Words 老 or 小 make with a surname character that name no one ("6小时", "小程序", "老师").
bool is_cn_familiar_word(std::string_view word) {
  static const std::set<std::string, std::less<>> WORDS = {
      "小时", "小于", "小区", "小康", "小满", "小计", "小便", "小组", "小学", "小心", "小结", "小量", "小剂", "小程", "小儿",
      "小米", "小麦", "老师", "老家", "老公", "老年", "老成", "老化", "老总", "老龄", "老毛", "老乡", "老板", "老伴", "老汉",
      "老农", "老干"};
  return WORDS.contains(word);
}

bool is_cn_compound_surname(std::string_view text) {
  return std::find(std::begin(COMPOUND_SURNAMES), std::end(COMPOUND_SURNAMES), text) != std::end(COMPOUND_SURNAMES);
}

namespace {

bool starts_with_compound_surname(std::string_view name) {
  return std::any_of(std::begin(COMPOUND_SURNAMES), std::end(COMPOUND_SURNAMES),
                     [&](std::string_view surname) { return name.starts_with(surname) && name.size() > surname.size(); });
}

}  // namespace

const std::set<std::string, std::less<>> CN_NAME_EXCLUSIONS = {"田间", "马凡", "黄疸", "宫外孕", "杜冷丁",
                                                              "白血病", "陈旧性", "高血压", "周围神经"};

const std::map<std::string, Validator, std::less<>> VALIDATORS = {
    {"cn_id", &validate_cn_id},
    {"cn_person_name", &validate_cn_person_name},
    {"en_capitalised_words", &validate_en_capitalised_words},
    {"en_list_name", &validate_en_list_name},
    {"en_name_words", &validate_en_name_words},
    {"en_named_organisation", &validate_en_named_organisation},
    {"en_proper_name", &validate_en_proper_name},
    {"en_title_surname", &validate_en_title_surname},
    {"en_uncommon_name", &validate_en_uncommon_name},
    {"en_uncommon_names", &validate_en_uncommon_names},
    {"en_uncommon_word", &validate_en_uncommon_word},
    {"ipv4", &validate_ipv4},
    {"luhn", &validate_luhn},
    {"record_code", &validate_record_code},
};

bool validate_cn_id(std::string_view value) {
  static constexpr int WEIGHTS[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr std::string_view CHECK = "10X98765432";
  int sum = 0;
  int count = 0;
  char32_t last = 0;
  std::size_t offset = 0;
  while (offset < value.size()) {
    const UChar32 c = decode_at(value, offset);
    if (c < 0 || count >= 18) return false;
    if (count < 17) {
      const int digit = u_isdigit(c) ? u_charDigitValue(c) : -1;
      if (digit < 0 || digit > 9) return false;
      sum += digit * WEIGHTS[count];
    } else {
      last = (c == U'x') ? U'X' : static_cast<char32_t>(c);
      if (!((last >= U'0' && last <= U'9') || last == U'X')) return false;
    }
    ++count;
  }
  return count == 18 && last == static_cast<char32_t>(CHECK[static_cast<std::size_t>(sum % 11)]);
}

bool validate_ipv4(std::string_view value) {
  int parts = 0;
  std::size_t position = 0;
  while (true) {
    std::size_t digits = 0;
    int number = 0;
    while (position < value.size() && value[position] >= '0' && value[position] <= '9') {
      number = number * 10 + (value[position] - '0');
      ++position;
      if (++digits > 3) return false;
    }
    if (digits == 0 || number > 255) return false;
    if (digits > 1 && value[position - digits] == '0') return false;
    ++parts;
    if (position == value.size()) return parts == 4;
    if (value[position] != '.' || parts == 4) return false;
    ++position;
  }
}

bool validate_luhn(std::string_view value) {
  int sum = 0;
  int digits = 0;
  bool one_digit_repeated = true;
  char separator = 0;
  // From the last digit: every second one doubled.
  for (std::size_t i = value.size(); i-- > 0;) {
    const char c = value[i];
    if (c == ' ' || c == '-') {
      // Single separators between digits, all of one kind.
      if (i == 0 || i + 1 == value.size() || value[i + 1] == ' ' || value[i + 1] == '-') return false;
      if (separator != 0 && c != separator) return false;
      separator = c;
      continue;
    }
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    one_digit_repeated = one_digit_repeated && c == value.back();
    if (digits % 2 == 1) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
    ++digits;
  }
  return digits >= 13 && digits <= 19 && sum % 10 == 0 && !one_digit_repeated;
}

bool validate_cn_person_name(std::string_view value) {
  // ASCII spaces and middle dots (C2 B7) at either end do not count. A valid text is its own
  // encoding, so the name is looked up as the bytes that remain; nothing is allocated.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const std::string_view filler : {std::string_view(" "), std::string_view("\xC2\xB7")}) {
      if (value.starts_with(filler)) {
        value.remove_prefix(filler.size());
        trimmed = true;
      }
      if (value.ends_with(filler)) {
        value.remove_suffix(filler.size());
        trimmed = true;
      }
    }
  }
  std::array<char32_t, 4> name{};
  std::size_t length = 0;
  std::size_t offset = 0;
  while (offset < value.size()) {
    const UChar32 c = decode_at(value, offset);
    if (c < 0 || length == name.size()) return false;
    name[length++] = static_cast<char32_t>(c);
  }
  if (length < 2) return false;
  if (!COMMON_CN_SURNAMES.contains(name[0]) && !starts_with_compound_surname(value)) return false;
  for (std::size_t k = 0; k < length; ++k) {
    if (!((name[k] >= 0x3400 && name[k] <= 0x9FFF) || name[k] == MIDDLE_DOT)) return false;
  }
  return !CN_NAME_EXCLUSIONS.contains(value);
}

// -----------------------------------------------------------------------------------------------
// RuleGate

// Evaluates every rule's prefilter with one pass over the text: the literals of all rules are
// looked up by their first bytes, and the longest run of ASCII digits is counted on the way.
class RuleGate {
 public:
  explicit RuleGate(const std::vector<CompiledRule>& rules) {
    std::map<std::pair<std::string, bool>, std::uint32_t> ids;
    auto literal_ids = [&](const std::vector<std::string>& written_list, bool exact_case) {
      std::vector<std::uint32_t> out;
      for (const std::string& written : written_list) {
        // The scan looks for literals only where characters begin.
        if (written.empty() || !is_valid_utf8(written)) throw std::invalid_argument("prefilter literal is not valid text");
        const auto [id, inserted] = ids.emplace(std::pair(written, exact_case), static_cast<std::uint32_t>(literals_.size()));
        if (inserted) literals_.push_back(parse_literal(written, exact_case));
        out.push_back(id->second);
      }
      return out;
    };
    for (const CompiledRule& rule : rules) {
      Requirement requirement;
      requirement.digits = rule.prefilter.digits;
      requirement.within = rule.prefilter.any.empty() ? -1 : rule.prefilter.within;
      if (rule.prefilter.digit_pair) {
        const auto known = std::find(digit_pairs_.begin(), digit_pairs_.end(), *rule.prefilter.digit_pair);
        if (known != digit_pairs_.end()) {
          requirement.digit_pair = static_cast<int>(known - digit_pairs_.begin());
        } else if (digit_pairs_.size() < MAX_DIGIT_PAIRS) {
          requirement.digit_pair = static_cast<int>(digit_pairs_.size());
          digit_pairs_.push_back(*rule.prefilter.digit_pair);
        }  // beyond the table the condition is simply not checked
      }
      if (rule.prefilter.digit_window && rule.prefilter.digit_window->first > 0) {
        const auto [count, width] = *rule.prefilter.digit_window;
        requirement.windows.push_back(window_index("0123456789", count, width));
      }
      if (rule.prefilter.char_window) {
        const CharWindow& window = *rule.prefilter.char_window;
        requirement.windows.push_back(window_index(window.chars, window.count, window.width));
      }
      for (const std::vector<std::string>* group : {&rule.prefilter.any, &rule.prefilter.also_any}) {
        if (group->empty()) continue;
        const auto group_index = static_cast<std::uint32_t>(group_count_++);
        if (group == &rule.prefilter.any) requirement.any_group = static_cast<std::int64_t>(group_index);
        for (const std::uint32_t id : literal_ids(*group, rule.prefilter.exact_case)) {
          if (literal_groups_.size() <= id) literal_groups_.resize(id + 1);
          literal_groups_[id].push_back(group_index);
        }
        // A rule has at most two groups: each takes one (word, bit) slot.
        const std::size_t slot = requirement.group_bits[0] == 0 ? 0 : 1;
        requirement.group_word[slot] = group_index / 64;
        requirement.group_bits[slot] = std::uint64_t{1} << (group_index % 64);
      }
      requirement.anchorable =
          requirement.within == 0 && std::all_of(rule.prefilter.any.begin(), rule.prefilter.any.end(),
                                                 [](const std::string& written) { return parse_literal(written, false).text.size() >= 2; });
      requirements_.push_back(std::move(requirement));
    }
    rules_by_first_group_.resize(group_count_);
    for (std::uint32_t rule = 0; rule < requirements_.size(); ++rule) {
      const Requirement& requirement = requirements_[rule];
      if (requirement.group_bits[0] == 0) {
        ungrouped_rules_.push_back(rule);
      } else {
        const auto first = static_cast<std::size_t>(requirement.group_word[0]) * 64 +
                           static_cast<std::size_t>(std::countr_zero(requirement.group_bits[0]));
        rules_by_first_group_[first].push_back(rule);
      }
    }
    for (Requirement& requirement : requirements_) {
      if (!requirement.anchorable || requirement.any_group < 0) continue;
      requirement.leading.assign(literals_.size(), 0);
      for (std::uint32_t id = 0; id < literals_.size(); ++id) {
        const std::vector<std::uint32_t>& groups = literal_groups_[id];
        requirement.leading[id] =
            std::find(groups.begin(), groups.end(), static_cast<std::uint32_t>(requirement.any_group)) != groups.end();
      }
    }
    std::vector<std::vector<std::uint32_t>> buckets(KEYS);
    for (std::uint32_t id = 0; id < literals_.size(); ++id) {
      const std::string& text = literals_[id].text;
      if (text.size() == 1) {
        single_byte_.push_back(id);
        continue;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      const unsigned key = text.size() == 2 ? key2(bytes) : key3(bytes);
      buckets[key].push_back(id);
      auto& bits = text.size() == 2 ? key2_bits_ : key3_bits_;
      bits[key / 64] |= std::uint64_t{1} << (key % 64);
      const unsigned prefix = key2(bytes);
      prefix_bits_[prefix / 64] |= std::uint64_t{1} << (prefix % 64);
      if (!literals_[id].word_start) {
        auto& inner = text.size() == 2 ? key2_inner_bits_ : key3_inner_bits_;
        inner[key / 64] |= std::uint64_t{1} << (key % 64);
        prefix_inner_bits_[prefix / 64] |= std::uint64_t{1} << (prefix % 64);
      }
    }
    bucket_start_.resize(KEYS + 1);
    for (unsigned key = 0; key < KEYS; ++key) {
      bucket_start_[key] = static_cast<std::uint32_t>(bucket_ids_.size());
      bucket_ids_.insert(bucket_ids_.end(), buckets[key].begin(), buckets[key].end());
    }
    bucket_start_[KEYS] = static_cast<std::uint32_t>(bucket_ids_.size());
    for (unsigned byte = 0; byte < 256; ++byte) {
      byte_kinds_[byte] = static_cast<std::uint8_t>(((byte & 0xC0) != 0x80 ? STARTS_POINT : 0) |
                                                    (byte >= '0' && byte <= '9' ? DIGIT : 0) |
                                                    (byte_classes_[byte] != 0 ? CLASSED : 0));
    }
    // Single-byte literals are noted by the pass over the text, when each byte stands for at
    // most one of them (else each is searched for on its own).
    single_in_scan_ = single_byte_.size() < 255;
    for (std::size_t k = 0; k < single_byte_.size() && single_in_scan_; ++k) {
      const Literal& literal = literals_[single_byte_[k]];
      const auto byte = static_cast<unsigned char>(literal.exact ? literal.exact_text[0] : literal.text[0]);
      std::vector<unsigned char> bytes{byte};
      if (!literal.exact && byte >= 'a' && byte <= 'z') bytes.push_back(static_cast<unsigned char>(byte - 'a' + 'A'));
      for (const unsigned char b : bytes) {
        if (single_slot_[b] != 0) single_in_scan_ = false;
        single_slot_[b] = static_cast<std::uint8_t>(k + 1);
      }
    }
    if (single_in_scan_) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        if (single_slot_[byte] != 0) byte_kinds_[byte] |= SINGLE;
      }
    }
#if defined(__SSE2__)
    // The bytes other than digits that the pass must see one by one; with too many of them every
    // byte goes that way.
    block_scan_ = true;
    for (unsigned byte = 0; byte < 256 && block_scan_; ++byte) {
      if ((byte_kinds_[byte] & (SINGLE | CLASSED)) == 0 || (byte_kinds_[byte] & DIGIT) != 0) continue;
      if (notable_count_ == MAX_NOTABLE) {
        block_scan_ = false;
      } else {
        std::memset(notable_[notable_count_++], static_cast<int>(byte), 16);
      }
    }
#endif
  }

  // Whether the rule's matches can be found by trying each occurrence of its literals: they begin
  // with one, and every literal is at least two bytes long (single bytes are not located).
  bool anchorable(std::size_t rule) const { return requirements_[rule].anchorable; }
  // Whether the rule's matches begin before some occurrence of its literals (so no later than the last).
  bool bounded(std::size_t rule) const { return requirements_[rule].within >= 0 && requirements_[rule].any_group >= 0; }
  // Whether `literal` is one of the rule's leading literals.
  bool leads(std::size_t rule, std::uint32_t literal) const {
    const std::vector<char>& leading = requirements_[rule].leading;
    return literal < leading.size() && leading[literal] != 0;
  }
  // The literal occurrences of the last `evaluate` on this thread; empty when the literal checks
  // were skipped.
  static const std::vector<std::pair<std::uint32_t, std::uint32_t>>& hits() { return found_scratch().hits; }

  // One flag per rule: true when its prefilter passes on `text`; and the byte offset before which
  // no match of the rule can start (non-zero only for rules whose matches begin near a literal).
  void evaluate(std::string_view text, std::vector<std::uint32_t>& passing, std::vector<std::size_t>& starts,
                std::vector<std::size_t>& limits) const {
    thread_local std::string folded;
    thread_local std::vector<std::uint64_t> group_met;
    thread_local std::vector<std::uint32_t> group_first;
    thread_local std::vector<std::uint32_t> group_last;
    Found& found = found_scratch();
    found.begin(literals_.size());
    // Caseless matching also pairs ASCII k and s with U+212A KELVIN SIGN and U+017F LONG S; text
    // holding either skips the literal checks rather than reason about them.
    // Positions are kept in 32 bits; a longer text (never a real surface) skips them too.
    const bool literals_usable = text.size() < 0xFFFFFFF0u && text.find("\xE2\x84\xAA") == std::string_view::npos &&
                                 text.find("\xC5\xBF") == std::string_view::npos;
    const std::size_t size = text.size();
    // Zero padding lets a literal's first four bytes be compared with one load near the end.
    folded.resize(size + 4);
    std::uint32_t longest_digits = 0;
    std::uint32_t digits = 0;
    // Digit runs separated by exactly one character, for the digit-pair conditions.
    std::uint32_t previous_run = 0;
    std::uint32_t run_before_gap = 0;
    std::uint32_t gap_points = 0;
    std::array<bool, MAX_DIGIT_PAIRS> pair_met{};
    // Per window class, the code-point index of each of its characters.
    thread_local std::array<std::vector<std::uint32_t>, 8> class_points;
    for (std::size_t k = 0; k < classes_.size(); ++k) class_points[k].clear();
    auto add_point = [&](std::uint8_t classes, std::uint32_t point) {
      for (unsigned bits = classes; bits != 0; bits &= bits - 1) class_points[std::countr_zero(bits)].push_back(point);
    };
    std::uint32_t points = 0;
    auto end_run = [&] {
      for (std::size_t k = 0; k < digit_pairs_.size(); ++k) {
        if (run_before_gap >= digit_pairs_[k].first && digits >= digit_pairs_[k].second) pair_met[k] = true;
      }
      previous_run = digits;
      gap_points = 0;
      digits = 0;
    };
    // Through a local pointer: a store through the string itself could, as far as the compiler
    // knows, change the string, which would then be reloaded for every byte.
    char* const fold_out = folded.data();
    // First and last byte offset of each single-byte literal.
    thread_local std::vector<std::pair<std::size_t, std::size_t>> single_at;
    single_at.assign(single_byte_.size(), {std::string_view::npos, 0});
    auto step = [&](std::size_t i) __attribute__((always_inline)) {
      const auto byte = static_cast<unsigned char>(text[i]);
      fold_out[i] = static_cast<char>(ASCII_FOLD[byte]);
      const std::uint8_t kind = byte_kinds_[byte];
      if (kind & SINGLE) {
        auto& [first, last] = single_at[single_slot_[byte] - 1u];
        if (first == std::string_view::npos) first = i;
        last = i;
      }
      if (kind & DIGIT) {
        if (kind & CLASSED) add_point(byte_classes_[byte], points);
        ++points;
        if (digits == 0) run_before_gap = gap_points == 1 ? previous_run : 0;
        longest_digits = std::max(longest_digits, ++digits);
        return;
      }
      if (digits > 0) end_run();
      if (kind & CLASSED) add_point(byte_classes_[byte], points);
      const std::uint32_t starts_point = kind & STARTS_POINT;
      gap_points += starts_point;
      points += starts_point;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // A block of sixteen bytes is folded and its characters counted at once; only its digits and
    // the characters of window classes and single-byte literals are looked at one by one.
    if (block_scan_) {
      for (; i + 16 <= size; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i from_a = _mm_sub_epi8(block, _mm_set1_epi8('A'));
        const __m128i capital = _mm_cmpeq_epi8(_mm_max_epu8(from_a, _mm_set1_epi8(25)), _mm_set1_epi8(25));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fold_out + i),
                         _mm_add_epi8(block, _mm_and_si128(capital, _mm_set1_epi8(0x20))));
        const __m128i from_zero = _mm_sub_epi8(block, _mm_set1_epi8('0'));
        __m128i notable = _mm_cmpeq_epi8(_mm_max_epu8(from_zero, _mm_set1_epi8(9)), _mm_set1_epi8(9));
        for (std::size_t k = 0; k < notable_count_; ++k) {
          notable = _mm_or_si128(notable, _mm_cmpeq_epi8(block, _mm_load_si128(reinterpret_cast<const __m128i*>(notable_[k]))));
        }
        // Continuation bytes 80..BF are the signed values below -64.
        const unsigned starts_bits =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(block, _mm_set1_epi8(-64)))) & 0xFFFFu;
        // Bytes between notable ones: what `step` does for each, done for the run.
        auto plain_run = [&](unsigned run_bits) {
          if (run_bits == 0) return;
          if (digits > 0) end_run();
          const std::uint32_t starts = count_bits16(starts_bits & run_bits);
          gap_points += starts;
          points += starts;
        };
        unsigned from = 0;
        for (unsigned rest = static_cast<unsigned>(_mm_movemask_epi8(notable)); rest != 0; rest &= rest - 1) {
          const auto at = static_cast<unsigned>(std::countr_zero(rest));
          plain_run(((1u << at) - 1u) & ~((1u << from) - 1u));
          step(i + at);
          from = at + 1;
        }
        plain_run(0xFFFFu & ~((1u << from) - 1u));
      }
    }
#endif
    for (; i < size; ++i) step(i);
    if (digits > 0) end_run();
    // A window of w code points holding n characters of its class: some n consecutive such
    // characters lie within that span.
    thread_local std::vector<char> window_met;
    // Positions are 32-bit; a longer text (never a real surface) passes these conditions.
    window_met.assign(windows_.size(), size >= 0xFFFFFFF0u ? 1 : 0);
    for (std::size_t k = 0; k < windows_.size() && size < 0xFFFFFFF0u; ++k) {
      const Window& window = windows_[k];
      const std::uint32_t* point = class_points[window.character_class].data();
      const std::size_t count = class_points[window.character_class].size();
      bool met = false;
      for (std::size_t last = window.count - 1; last < count && !met; ++last) {
        met = point[last] - point[last + 1 - window.count] < window.width;
      }
      window_met[k] = met ? 1 : 0;
    }
    std::memset(folded.data() + size, 0, 4);
    if (literals_usable) {
      for (std::size_t k = 0; k < single_byte_.size(); ++k) {
        const std::uint32_t id = single_byte_[k];
        std::size_t at = single_at[k].first;
        std::size_t last = single_at[k].second;
        if (!single_in_scan_) {
          const Literal& literal = literals_[id];
          at = literal.exact ? text.find(literal.exact_text[0]) : folded.find(literal.text[0]);
          if (at < size) last = literal.exact ? text.rfind(literal.exact_text[0]) : folded.rfind(literal.text[0], size - 1);
        }
        if (at >= size) continue;
        found.add(id, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(last));
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(folded.data());
      bool after_letter = false;
      for (std::size_t i = 0; i + 1 < size; ++i) {
        const unsigned char byte = bytes[i];
        // No literal starts inside a multi-byte character.
        if ((byte & 0xC0) == 0x80) continue;
        // Most literals must start a word; inside one only the others are looked up.
        const bool inner = after_letter;
        after_letter = byte >= 'a' && byte <= 'z';
        // Literals of two bytes are keyed by both, longer ones by a hash of their first three
        // (the padding makes the third byte readable at the end); no literal at all begins with
        // most pairs of bytes, which one look-up settles.
        const unsigned short_key = key2(bytes + i);
        const auto& prefixes = inner ? prefix_inner_bits_ : prefix_bits_;
        if (((prefixes[short_key / 64] >> (short_key % 64)) & 1u) == 0) continue;
        const auto& short_bits = inner ? key2_inner_bits_ : key2_bits_;
        const auto& long_bits = inner ? key3_inner_bits_ : key3_bits_;
        if ((short_bits[short_key / 64] >> (short_key % 64)) & 1u) check(short_key, text, folded, size, i, found);
        const unsigned long_key = key3(bytes + i);
        if ((long_bits[long_key / 64] >> (long_key % 64)) & 1u) check(long_key, text, folded, size, i, found);
      }
    }
    // Per group: met (one bit each), and where its first literal occurs.
    // At least one word, so that rules without groups read a valid (unused) word.
    group_met.assign((group_count_ + 63) / 64 + 1, literals_usable ? 0 : ~std::uint64_t{0});
    // Written when a group is first met, so only sized here.
    if (group_first.size() < group_count_) {
      group_first.resize(group_count_);
      group_last.resize(group_count_);
    }
    if (literals_usable) {
      for (std::size_t k = 0; k < found.ids.size(); ++k) {
        for (const std::uint32_t group : literal_groups_[found.ids[k]]) {
          const std::uint64_t bit = std::uint64_t{1} << (group % 64);
          const bool met = (group_met[group / 64] & bit) != 0;
          group_first[group] = met ? std::min(group_first[group], found.first[k]) : found.first[k];
          group_last[group] = met ? std::max(group_last[group], found.last[k]) : found.last[k];
          group_met[group / 64] |= bit;
        }
      }
    }
    passing.clear();
    starts.resize(requirements_.size());
    limits.resize(requirements_.size());
    auto consider = [&](std::uint32_t rule) {
      const Requirement& requirement = requirements_[rule];
      bool pass = longest_digits >= requirement.digits;
      if (requirement.digit_pair >= 0) pass = pass && pair_met[static_cast<std::size_t>(requirement.digit_pair)];
      for (const std::uint32_t window : requirement.windows) pass = pass && window_met[window] != 0;
      pass = pass && (group_met[requirement.group_word[0]] & requirement.group_bits[0]) == requirement.group_bits[0] &&
             (group_met[requirement.group_word[1]] & requirement.group_bits[1]) == requirement.group_bits[1];
      if (!pass) return;
      std::size_t start = 0;
      // No match begins after the last literal of its first group.
      std::size_t limit = std::string_view::npos;
      if (literals_usable && requirement.within >= 0) {
        limit = group_last[static_cast<std::size_t>(requirement.any_group)];
        // Step back from the first literal to where a match could begin.
        start = group_first[static_cast<std::size_t>(requirement.any_group)];
        for (std::int64_t back = requirement.within; back > 0 && start > 0; --back) {
          --start;
          while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        }
      }
      passing.push_back(rule);
      starts[rule] = start;
      limits[rule] = limit;
    };
    if (!literals_usable) {
      for (std::uint32_t rule = 0; rule < requirements_.size(); ++rule) consider(rule);
      return;
    }
    // Only rules without literals, and rules whose first group of literals is met, can pass.
    for (const std::uint32_t rule : ungrouped_rules_) consider(rule);
    for (std::size_t word = 0; word < group_met.size(); ++word) {
      for (std::uint64_t bits = group_met[word]; bits != 0; bits &= bits - 1) {
        const std::size_t group = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (group >= rules_by_first_group_.size()) break;
        for (const std::uint32_t rule : rules_by_first_group_[group]) consider(rule);
      }
    }
    std::sort(passing.begin(), passing.end());
  }

 private:
  static constexpr unsigned KEYS = 65536;
  static unsigned key2(const unsigned char* bytes) { return (static_cast<unsigned>(bytes[0]) << 8) | bytes[1]; }
  static unsigned key3(const unsigned char* bytes) {
    return ((static_cast<unsigned>(bytes[0]) * 0x9E37u) ^ (static_cast<unsigned>(bytes[1]) * 0x85EBu) ^
            (static_cast<unsigned>(bytes[2]) * 0xC2B3u) ^ (static_cast<unsigned>(bytes[2]) >> 3)) & (KEYS - 1);
  }

  // The literals found in one text. Stamped with a per-thread call number, so that starting a
  // text costs nothing however many literals the pack has.
  struct Found {
    std::vector<std::uint32_t> stamp;
    // Where in `ids` a literal of this text is.
    std::vector<std::uint32_t> slot;
    std::uint32_t generation = 0;
    std::vector<std::uint32_t> ids;
    // Where each of `ids` first and last occurs (byte offset).
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> last;
    // Every occurrence of a literal of two or more bytes, in text order: (literal, byte offset).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;

    void begin(std::size_t literal_count) {
      if (stamp.size() < literal_count) {
        stamp.resize(literal_count, 0);
        slot.resize(literal_count, 0);
      }
      if (++generation == 0) {
        std::fill(stamp.begin(), stamp.end(), 0);
        generation = 1;
      }
      ids.clear();
      first.clear();
      last.clear();
      hits.clear();
    }
    bool contains(std::uint32_t id) const { return stamp[id] == generation; }
    // Occurrences are added in text order, except that a single byte's last one may come with it.
    void add(std::uint32_t id, std::uint32_t at, std::uint32_t last_at) {
      if (contains(id)) {
        last[slot[id]] = last_at;
        return;
      }
      stamp[id] = generation;
      slot[id] = static_cast<std::uint32_t>(ids.size());
      ids.push_back(id);
      first.push_back(at);
      last.push_back(last_at);
    }
    void add(std::uint32_t id, std::uint32_t at) { add(id, at, at); }
  };
  static Found& found_scratch() {
    thread_local Found instance;
    return instance;
  }

  void check(unsigned key, std::string_view text, const std::string& folded, std::size_t size, std::size_t at,
             Found& found) const {
    std::uint32_t head = 0;
    std::memcpy(&head, folded.data() + at, 4);
    for (std::uint32_t k = bucket_start_[key]; k < bucket_start_[key + 1]; ++k) {
      const std::uint32_t id = bucket_ids_[k];
      const Literal& literal = literals_[id];
      if ((head & literal.head_mask) == literal.head && literal.matches_at(folded, size, at) &&
          (!literal.exact || text.compare(at, literal.exact_text.size(), literal.exact_text) == 0)) {
        found.add(id, static_cast<std::uint32_t>(at));
        found.hits.emplace_back(id, static_cast<std::uint32_t>(at));
      }
    }
  }

  struct Literal {
    std::string text;  // ASCII letters in lower case
    // Literals of a rule whose expression is case-sensitive must also occur exactly as written.
    bool exact = false;
    std::string exact_text;
    bool word_start = false;
    bool word_end = false;
    // The first up to four bytes, for a quick comparison before the full one.
    std::uint32_t head = 0;
    std::uint32_t head_mask = 0;

    bool matches_at(const std::string& folded, std::size_t size, std::size_t at) const {
      if (at + text.size() > size || std::memcmp(folded.data() + at, text.data(), text.size()) != 0) return false;
      if (word_start && at > 0 && is_ascii_letter(folded[at - 1])) return false;
      const std::size_t end = at + text.size();
      return !(word_end && end < size && is_ascii_letter(folded[end]));
    }
  };
  struct Requirement {
    // Every group (an index into the groups of all rules) needs one of its literals present: the
    // rule's (at most two) groups as a bit in a 64-bit word of the met groups; no bit, no group.
    std::array<std::uint32_t, 2> group_word{};
    std::array<std::uint64_t, 2> group_bits{};
    std::uint32_t digits = 0;
    // Matches begin at most this many code points before a literal of the first group; -1: anywhere.
    std::int64_t within = -1;
    // Index into digit_pairs_, -1 for none.
    int digit_pair = -1;
    // Indices into windows_.
    std::vector<std::uint32_t> windows;
    // The group of `any`, -1 for none.
    std::int64_t any_group = -1;
    bool anchorable = false;
    // For anchorable rules, one flag per literal: whether it is one of the rule's leading ones.
    std::vector<char> leading;
  };

  static bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  static Literal parse_literal(std::string_view written, bool exact_case) {
    Literal literal;
    literal.exact = exact_case;
    if (written.size() > 2 && written.starts_with("\\b")) {
      literal.word_start = true;
      written.remove_prefix(2);
    }
    if (written.size() > 2 && written.ends_with("\\b")) {
      literal.word_end = true;
      written.remove_suffix(2);
    }
    literal.text.assign(written);
    if (exact_case) literal.exact_text = literal.text;
    for (char& c : literal.text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    unsigned char head[4] = {0, 0, 0, 0};
    unsigned char mask[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4 && i < literal.text.size(); ++i) {
      head[i] = static_cast<unsigned char>(literal.text[i]);
      mask[i] = 0xFF;
    }
    std::memcpy(&literal.head, head, 4);
    std::memcpy(&literal.head_mask, mask, 4);
    return literal;
  }

  std::vector<Literal> literals_;
  // For each literal, the groups it belongs to.
  std::vector<std::vector<std::uint32_t>> literal_groups_;
  std::size_t group_count_ = 0;
  std::vector<Requirement> requirements_;
  // Rules without literals, and the rules listed under the first of their groups of literals.
  std::vector<std::uint32_t> ungrouped_rules_;
  std::vector<std::vector<std::uint32_t>> rules_by_first_group_;
  std::vector<std::uint32_t> single_byte_;
  static constexpr std::size_t MAX_DIGIT_PAIRS = 16;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> digit_pairs_;
  // Character-window conditions: n characters of one class within w code points. Classes are
  // sets of ASCII bytes, at most eight; byte_classes_ has one bit per class.
  struct Window {
    unsigned character_class;
    std::uint32_t count;
    std::uint32_t width;
  };
  std::vector<Window> windows_;
  std::vector<std::string> classes_;
  std::array<std::uint8_t, 256> byte_classes_{};
  // Per byte, what the pass over the text needs to know, in one look-up.
  static constexpr std::uint8_t STARTS_POINT = 1;  // not a UTF-8 continuation byte
  static constexpr std::uint8_t DIGIT = 2;
  static constexpr std::uint8_t CLASSED = 4;  // in some window class
  static constexpr std::uint8_t SINGLE = 8;   // a single-byte literal
  // Per byte, the single-byte literal it is (index into single_byte_ plus one), or 0.
  std::array<std::uint8_t, 256> single_slot_{};
  bool single_in_scan_ = false;
  std::array<std::uint8_t, 256> byte_kinds_{};
#if defined(__SSE2__)
  // The notable bytes besides digits, each repeated across a vector (see the constructor).
  static constexpr std::size_t MAX_NOTABLE = 16;
  alignas(16) char notable_[MAX_NOTABLE][16] = {};
  std::size_t notable_count_ = 0;
  bool block_scan_ = false;
#endif
  // Set bits of a 16-bit value by table: the baseline instruction set has no population count,
  // and the library's fallback is a call.
  static constexpr std::array<std::uint8_t, 256> BITS_SET = [] {
    std::array<std::uint8_t, 256> bits{};
    for (unsigned byte = 0; byte < 256; ++byte) bits[byte] = static_cast<std::uint8_t>(std::popcount(byte));
    return bits;
  }();
  static std::uint32_t count_bits16(unsigned value) { return BITS_SET[value & 0xFFu] + BITS_SET[(value >> 8) & 0xFFu]; }
  static constexpr std::array<unsigned char, 256> ASCII_FOLD = [] {
    std::array<unsigned char, 256> fold{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      fold[byte] = static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
    }
    return fold;
  }();

  std::uint32_t window_index(const std::string& chars, std::uint32_t count, std::uint32_t width) {
    auto known_class = std::find(classes_.begin(), classes_.end(), chars);
    if (known_class == classes_.end()) {
      if (classes_.size() == 8) throw std::invalid_argument("more than eight character-window classes");
      known_class = classes_.insert(classes_.end(), chars);
      for (const char c : chars) byte_classes_[static_cast<unsigned char>(c)] |= std::uint8_t(1u << (classes_.size() - 1));
    }
    const auto character_class = static_cast<unsigned>(known_class - classes_.begin());
    for (std::size_t k = 0; k < windows_.size(); ++k) {
      if (windows_[k].character_class == character_class && windows_[k].count == count && windows_[k].width == width) {
        return static_cast<std::uint32_t>(k);
      }
    }
    windows_.push_back(Window{character_class, count, width});
    return static_cast<std::uint32_t>(windows_.size() - 1);
  }
  // Which keys have literals: one set for two-byte literals, one for the hashed longer ones.
  std::array<std::uint64_t, KEYS / 64> key2_bits_{};
  std::array<std::uint64_t, KEYS / 64> key3_bits_{};
  // The same for literals that may start right after a letter (no "\\b" at their start).
  std::array<std::uint64_t, KEYS / 64> key2_inner_bits_{};
  std::array<std::uint64_t, KEYS / 64> key3_inner_bits_{};
  // The first two bytes of every literal of two or more bytes (and of those that may follow a letter).
  std::array<std::uint64_t, KEYS / 64> prefix_bits_{};
  std::array<std::uint64_t, KEYS / 64> prefix_inner_bits_{};
  std::vector<std::uint32_t> bucket_start_;
  std::vector<std::uint32_t> bucket_ids_;
};

// -----------------------------------------------------------------------------------------------
// RuleRegex

RuleRegex::RuleRegex(std::string_view pattern, Form form) : pattern_(pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (form == Form::anchored ? PCRE2_ANCHORED : 0u) |
                                (form == Form::bounded ? PCRE2_USE_OFFSET_LIMIT : 0u);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error_code, buffer, sizeof(buffer));
    throw std::invalid_argument(std::string(reinterpret_cast<const char*>(buffer)) + " at offset " +
                                std::to_string(error_offset));
  }
  code_ = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count_);

  start_bytes_.fill(~std::uint64_t{0});
  auto add = [this](unsigned byte) { start_bytes_[byte / 64] |= std::uint64_t{1} << (byte % 64); };
  std::uint32_t first_type = 0;
  const std::uint8_t* bitmap = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &first_type);
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &bitmap);
  if (first_type == 1) {
    std::uint32_t unit = 0;
    pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit);
    start_bytes_.fill(0);
    add(unit & 0xFF);
    // The first unit may be matched caselessly: both ASCII cases, and any non-ASCII letter
    // whose case partner is encoded differently.
    if (unit < 0x80 && std::isalpha(static_cast<int>(unit))) {
      add(static_cast<unsigned>(std::tolower(static_cast<int>(unit))));
      add(static_cast<unsigned>(std::toupper(static_cast<int>(unit))));
      for (unsigned byte = 0x80; byte < 0x100; ++byte) add(byte);
    } else if (unit >= 0x80) {
      for (unsigned byte = 0x80; byte < 0x100; ++byte) add(byte);
    }
  } else if (first_type == 0 && bitmap != nullptr) {
    start_bytes_.fill(0);
    for (unsigned byte = 0; byte < 256; ++byte) {
      if ((bitmap[byte / 8] >> (byte % 8)) & 1u) add(byte);
    }
  }
}

bool RuleRegex::may_match(const std::array<std::uint64_t, 4>& present) const {
  return ((start_bytes_[0] & present[0]) | (start_bytes_[1] & present[1]) | (start_bytes_[2] & present[2]) |
          (start_bytes_[3] & present[3])) != 0;
}

bool RuleRegex::jit_compiled() const {
  // Every search asks first, so no search runs while the code is being compiled.
  std::call_once(jit_once_, [this] {
    jit_compiled_ = pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE) == 0;
  });
  return jit_compiled_;
}

RuleRegex::~RuleRegex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// -----------------------------------------------------------------------------------------------
// RulePack

RulePack::RulePack(std::string pack_id, std::string version, std::vector<CompiledRule> rules)
    : pack_id_(std::move(pack_id)),
      version_(std::move(version)),
      rules_(std::move(rules)),
      limit_hits_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  for (const CompiledRule& rule : rules_) {
    if (rule.regex) max_capture_count_ = std::max(max_capture_count_, rule.regex->capture_count());
    finding_ids_.emplace_back(rule.rule_id);
  }
  const bool any_prefilter = std::any_of(rules_.begin(), rules_.end(), [](const CompiledRule& rule) {
    return !rule.prefilter.any.empty() || !rule.prefilter.also_any.empty() || rule.prefilter.digits > 0 ||
           rule.prefilter.digit_pair.has_value() || rule.prefilter.digit_window.has_value() ||
           rule.prefilter.char_window.has_value();
  });
  if (any_prefilter) gate_ = std::make_shared<const RuleGate>(rules_);
  anchored_.resize(rules_.size());
  bounded_.resize(rules_.size());
  for (std::size_t index = 0; gate_ && index < rules_.size(); ++index) {
    if (!rules_[index].regex) continue;
    if (gate_->anchorable(index)) {
      anchored_[index] = std::make_shared<const RuleRegex>(rules_[index].regex->pattern(), RuleRegex::Form::anchored);
    } else if (gate_->bounded(index)) {
      bounded_[index] = std::make_shared<const RuleRegex>(rules_[index].regex->pattern(), RuleRegex::Form::bounded);
    }
  }
}

RulePack RulePack::load(const std::filesystem::path& path) {
  std::error_code status;
  if (std::filesystem::is_directory(path, status)) fail("rule pack cannot be read: " + path.string() + ": is a folder");
  std::ifstream stream(path, std::ios::binary);
  if (!stream) fail("rule pack cannot be read: " + path.string() + ": " + std::generic_category().message(errno));
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  if (stream.bad()) fail("rule pack cannot be read: " + path.string() + ": read error");

  Json document;
  try {
    document = Json::parse(bytes.str());
  } catch (const Json::exception& error) {
    fail(std::string("rule pack is not valid JSON: ") + error.what());
  }
  if (!document.is_object()) fail("rule pack is not a JSON object");

  std::string pack_id = required_text(document, "pack_id");
  std::string version = required_text(document, "version");
  const Json& rule_list = required(document, "rules", "rule pack");
  if (!rule_list.is_array()) fail("rule pack key \"rules\" is not an array");

  std::vector<CompiledRule> rules;
  rules.reserve(rule_list.size());
  for (std::size_t index = 0; index < rule_list.size(); ++index) rules.push_back(compile_rule(rule_list[index], index));
  try {
    return RulePack(std::move(pack_id), std::move(version), std::move(rules));
  } catch (const std::invalid_argument& error) {
    // The prefilters of all rules together exceed what one pass over a text can track.
    fail(std::string("rule pack prefilters cannot be combined: ") + error.what());
  }
}

RulePack RulePack::load_default() { return load(asset_path({"rules", "default_rules.json"})); }

std::vector<Entity> RulePack::detect(std::string_view text,
                                     const std::optional<std::set<EntityType>>& allowed_entity_types,
                                     RuleScanStats* stats) const {
  if (is_valid_utf8(text)) return detect_valid_utf8(text, allowed_entity_types, stats);
  return detect_valid_utf8(repair_utf8(text), allowed_entity_types, stats);
}

std::vector<Entity> RulePack::detect_valid_utf8(std::string_view text,
                                     const std::optional<std::set<EntityType>>& allowed_entity_types,
                                     RuleScanStats* stats) const {
  std::vector<Entity> findings;
  if (allowed_entity_types && allowed_entity_types->empty()) return findings;
  // Without prefilters, the bytes present rule out searches; computed once a rule is tried.
  std::optional<std::array<std::uint64_t, 4>> present;
  bool ascii = false;
  bool ascii_known = false;
  MatchScratch& engine = scratch();
  pcre2_match_data* data = engine.data(max_capture_count_);
  if (data == nullptr || engine.context() == nullptr) {
    // Out of memory before any scan: report it the way a limit hit is reported.
    limit_hits_->fetch_add(1, std::memory_order_relaxed);
    if (stats != nullptr) ++stats->match_limit_hits;
    return findings;
  }
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  thread_local std::vector<std::uint32_t> gate_passing;
  thread_local std::vector<std::size_t> gate_starts;
  thread_local std::vector<std::size_t> gate_limits;
  if (gate_) gate_->evaluate(text, gate_passing, gate_starts, gate_limits);

  // With a gate, only the rules whose prefilters pass, in pack order.
  const std::size_t candidates = gate_ ? gate_passing.size() : rules_.size();
  for (std::size_t k = 0; k < candidates; ++k) {
    const std::size_t index = gate_ ? gate_passing[k] : k;
    const CompiledRule& rule = rules_[index];
    // A key-and-value rule's findings take their types from their keys: filtered one by one.
    if (allowed_entity_types && rule.key_group == 0 && !allowed_entity_types->contains(rule.entity_type)) continue;
    if (!rule.regex) continue;
    if (!gate_) {
      if (!present) {
        present = bytes_present(text);
        ascii = (*present)[2] == 0 && (*present)[3] == 0;
      }
      if (!rule.regex->may_match(*present)) continue;
    } else if (!ascii_known) {
      // Past the prefilters the start-byte check rarely rules a search out; not worth a pass.
      ascii = is_ascii(text);
      ascii_known = true;
    }
    const bool has_group = rule.group >= 0 && static_cast<std::uint32_t>(rule.group) <= rule.regex->capture_count() &&
                           static_cast<std::uint32_t>(rule.key_group) <= rule.regex->capture_count();
    CodePointCursor cursor(text, ascii);
    std::size_t offset = gate_ ? gate_starts[index] : 0;
    // A rule whose matches begin with its literals is tried only where they occur.
    const bool anchored = anchored_[index] && !RuleGate::hits().empty();
    const auto& hits = RuleGate::hits();
    std::size_t next_hit = 0;
    // Other rules' matches are bounded only by the last occurrence of their literals.
    const std::size_t limit = gate_ && !anchored ? gate_limits[index] : std::string_view::npos;
    const RuleRegex* bounded = limit != std::string_view::npos ? bounded_[index].get() : nullptr;
    if (bounded != nullptr) pcre2_set_offset_limit(engine.context(), limit);
    struct LimitReset {
      pcre2_match_context* context;
      ~LimitReset() {
        if (context != nullptr) pcre2_set_offset_limit(context, PCRE2_UNSET);
      }
    } reset{bounded != nullptr ? engine.context() : nullptr};
    while (offset <= text.size() && offset <= limit) {
      std::size_t search_from = offset;
      if (anchored) {
        while (next_hit < hits.size() && (hits[next_hit].second < offset || !gate_->leads(index, hits[next_hit].first))) {
          ++next_hit;
        }
        if (next_hit == hits.size()) break;
        search_from = hits[next_hit].second;
        while (next_hit < hits.size() && hits[next_hit].second == search_from) ++next_hit;
      }
      const RuleRegex& regex = anchored ? *anchored_[index] : bounded != nullptr ? *bounded : *rule.regex;
      const int rc = search(regex, subject, text.size(), anchored ? search_from : offset, data, engine.context());
      if (anchored && rc == PCRE2_ERROR_NOMATCH) continue;
      if (rc < 0) {
        if (rc != PCRE2_ERROR_NOMATCH) {
          // A limit hit (or any other engine failure) ends this rule's scan of this text.
          limit_hits_->fetch_add(1, std::memory_order_relaxed);
          if (stats != nullptr) ++stats->match_limit_hits;
        }
        break;
      }
      const std::size_t match_start = ovector[0];
      const std::size_t match_end = ovector[1];
      offset = (match_end > match_start && match_end > offset) ? match_end : next_code_point(text, std::max(offset, match_end));

      if (!has_group) continue;
      const std::size_t group_start = ovector[2 * rule.group];
      const std::size_t group_end = ovector[2 * rule.group + 1];
      if (group_start == PCRE2_UNSET || group_end == PCRE2_UNSET || group_end < group_start) continue;
      const auto [start, end] = trim_span(text, group_start, group_end);
      if (start == end) continue;
      const std::string_view value = text.substr(start, end - start);
      if (rule.validator != nullptr && !rule.validator(value)) continue;
      EntityType entity_type = rule.entity_type;
      Severity severity = rule.severity;
      if (rule.key_group > 0) {
        const std::size_t key_start = ovector[2 * rule.key_group];
        const std::size_t key_end = ovector[2 * rule.key_group + 1];
        if (key_start == PCRE2_UNSET || key_end == PCRE2_UNSET || key_end < key_start) continue;
        const auto key_class = classify_header(text.substr(key_start, key_end - key_start));
        if (!key_class || is_schema_label(value) || classify_header(value)) continue;
        std::tie(entity_type, severity) = *key_class;
        if (allowed_entity_types && !allowed_entity_types->contains(entity_type)) continue;
      }
      const std::int64_t start_point = cursor.at(start);
      const std::int64_t end_point = cursor.at(end);
      // Room for a few at once: a surface with findings usually has two or three, and growing
      // one by one would reallocate (and move every record) for each.
      if (findings.capacity() == 0) findings.reserve(4);
      // Built in place: a temporary record would be moved and then destroyed.
      static const std::string detector_name = "rule";
      findings.emplace_back(entity_type, start_point, end_point, std::string(value), rule.confidence, severity,
                            detector_name, finding_ids_[index]);
    }
  }
  return findings;
}

}  // namespace larkspan
