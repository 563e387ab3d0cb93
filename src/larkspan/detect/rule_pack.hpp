// The rule pack: an ordered list of regular-expression rules loaded from JSON, each naming the
// entity type, severity and confidence of its findings, optionally the capture group that forms
// the finding and a validator that must confirm it. Expressions run on PCRE2 with Unicode
// semantics (UTF + UCP); every offset a caller sees counts code points.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/interned_string.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

// A rule pack that cannot be read, parsed or compiled. The message names the reason.
class RulePackError : public LarkSpanError {
 public:
  using LarkSpanError::LarkSpanError;
  const char* kind_name() const noexcept override { return "RulePackError"; }
};

using Validator = bool (*)(std::string_view value);

// The check character of the 18-character citizen identity number (ISO 7064 MOD 11-2).
bool validate_cn_id(std::string_view value);
// A dotted quad of ASCII decimal parts 0..255 without leading zeros, nothing else.
bool validate_ipv4(std::string_view value);
// Two to four CJK characters (or middle dots) starting with a common surname or a two-character
// one (端木, 上官), after stripping
// ASCII spaces and middle dots at both ends, and not a known medical or common word.
bool validate_cn_person_name(std::string_view value);
// A payment card number: 13 to 19 ASCII digits, optionally grouped by single spaces or hyphens,
// whose Luhn check holds and which is not one digit repeated.
bool validate_luhn(std::string_view value);

// True for one of the two-character surnames the name rules know (端木, 上官, 皇甫 ...).
bool is_cn_compound_surname(std::string_view text);
// Words 老 or 小 make with a surname character that name no one ("小时", "小区", "老师").
bool is_cn_familiar_word(std::string_view word);

// The only validators a pack can name.
extern const std::map<std::string, Validator, std::less<>> VALIDATORS;
// Single surname characters (compound surnames contribute each character).
extern const std::unordered_set<char32_t> COMMON_CN_SURNAMES;
// Words that begin with a surname character but are medical or common words.
extern const std::set<std::string, std::less<>> CN_NAME_EXCLUSIONS;

// One compiled PCRE2 expression (UTF + UCP, JIT when the platform has it). Immutable after
// construction, so any number of threads may match with it at once.
class RuleRegex {
 public:
  // An anchored expression matches only where a search starts; a bounded one honours the match
  // context's offset limit (no match begins after it).
  enum class Form { search, anchored, bounded };
  // Throws std::invalid_argument with the engine's message and offset when it does not compile.
  explicit RuleRegex(std::string_view pattern, Form form = Form::search);
  ~RuleRegex();
  RuleRegex(const RuleRegex&) = delete;
  RuleRegex& operator=(const RuleRegex&) = delete;

  const std::string& pattern() const { return pattern_; }
  std::uint32_t capture_count() const { return capture_count_; }
  // Whether the engine's JIT compiler took the expression. It is compiled at the first call, so
  // that a run pays only for the expressions it searches with (many never pass their prefilter).
  bool jit_compiled() const;
  // The engine's compiled code (pcre2_code_8*), for the matcher in rules.cpp.
  void* code() const { return code_; }
  // False when no byte of `present` (a 256-bit set of the bytes in a subject) can start a match,
  // so the subject need not be searched at all.
  bool may_match(const std::array<std::uint64_t, 4>& present) const;

 private:
  std::string pattern_;
  // Bytes that can begin a match, from the engine's own analysis; all bits set when unknown.
  std::array<std::uint64_t, 4> start_bytes_{};
  void* code_ = nullptr;
  std::uint32_t capture_count_ = 0;
  mutable std::once_flag jit_once_;
  mutable bool jit_compiled_ = false;
};

// `count` of the ASCII characters `chars` within `width` consecutive code points.
struct CharWindow {
  std::string chars;
  std::uint32_t count = 0;
  std::uint32_t width = 0;
};

// A cheap necessary condition for a rule to match, checked before its expression runs: at least
// one literal of `any` and one of `also_any` occur in the text (ASCII letters compared without
// case; "\\b" at either end of a literal requires no ASCII letter next to it on that side), and
// the text holds a run of at least `digits` ASCII digits. Empty lists and zero pass. With
// `digit_pair` (a, b), the text holds a run of at least a ASCII digits, exactly one character,
// then a run of at least b. With `digit_window` (n, w), some n ASCII digits lie within w
// consecutive code points; `char_window` says the same of other ASCII characters. With `within`
// (not -1), every match begins at most that many code points before an occurrence of one of
// `any` (and not after it), so the search starts there and no match is sought beyond the last one. With `exact_case` (for case-sensitive expressions), the
// literals must also occur with their letters' case as written. A wrong prefilter hides
// findings, so the pack's tests compare every rule with and without it.
struct RulePrefilter {
  std::vector<std::string> any;
  std::vector<std::string> also_any;
  std::uint32_t digits = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> digit_pair;
  std::int64_t within = -1;
  bool exact_case = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> digit_window;
  std::optional<CharWindow> char_window;
};

struct CompiledRule {
  std::string rule_id;
  EntityType entity_type;
  Severity severity;
  double confidence;
  std::shared_ptr<const RuleRegex> regex;
  int group = 0;
  Validator validator = nullptr;
  RulePrefilter prefilter;
  // Non-zero for a key-and-value rule: this capture group holds the field's key, whose header class
  // (detect/header_classification) gives each finding its type and severity. A key with no class,
  // or a value that is itself a field label (a table's header row), gives no finding.
  int key_group = 0;
};

class RuleGate;

// Per-call statistics of `RulePack::detect`, for callers that account scan events themselves.
struct RuleScanStats {
  // Scans stopped because the engine's match, depth or heap limit was reached. The rule that hit
  // the limit contributes no finding from the stopped search onwards.
  std::int64_t match_limit_hits = 0;
};

class RulePack {
 public:
  // Engine limits per search: a pattern that backtracks past them stops instead of hanging.
  static constexpr std::uint32_t MATCH_LIMIT = 1000000;
  static constexpr std::uint32_t DEPTH_LIMIT = 100000;
  static constexpr std::uint32_t HEAP_LIMIT_KIB = 65536;

  RulePack(std::string pack_id, std::string version, std::vector<CompiledRule> rules);

  // Reads, parses and compiles a pack file. Throws RulePackError when the file cannot be read,
  // is not JSON, lacks a required key, names an unknown entity type, has a severity outside 1..5,
  // a confidence that is not a finite number, a pattern that does not compile, or a "prefilter"
  // that is not an object of "any" and "also_any" (non-empty strings), "digits" and "within"
  // (counts) and "digit_pair" (two counts), or a "key_group" that is not a group number.
  static RulePack load(const std::filesystem::path& path);
  // The pack at assets/rules/default_rules.json.
  static RulePack load_default();

  // Findings rule by rule in pack order, within a rule in match order; findings of different
  // rules may overlap. Rules whose type is not in `allowed_entity_types` (when given) are not
  // run. Never throws for any text; malformed UTF-8 bytes are scanned as U+FFFD each, so
  // offsets still count one per byte there. `stats`, when given, receives this call's events.
  std::vector<Entity> detect(std::string_view text,
                             const std::optional<std::set<EntityType>>& allowed_entity_types = std::nullopt,
                             RuleScanStats* stats = nullptr) const;
  // The same for text the caller knows to be valid UTF-8 (the detector ensemble's normalised
  // surfaces), without checking it again.
  std::vector<Entity> detect_valid_utf8(std::string_view text,
                             const std::optional<std::set<EntityType>>& allowed_entity_types = std::nullopt,
                             RuleScanStats* stats = nullptr) const;

  const std::string& pack_id() const { return pack_id_; }
  const std::string& version() const { return version_; }
  const std::vector<CompiledRule>& rules() const { return rules_; }
  // Limit hits summed over every detect call on this pack and its copies.
  std::uint64_t match_limit_hits() const { return limit_hits_->load(std::memory_order_relaxed); }

 private:
  std::string pack_id_;
  std::string version_;
  std::vector<CompiledRule> rules_;
  // Match data is sized once for the widest rule.
  std::uint32_t max_capture_count_ = 0;
  // The rules' prefilters, compiled into one scan of the text.
  std::shared_ptr<const RuleGate> gate_;
  // For rules whose matches begin with one of their literals: the expression anchored, tried at
  // each occurrence of those literals instead of scanning the text (null for other rules).
  std::vector<std::shared_ptr<const RuleRegex>> anchored_;
  // For rules whose matches begin before an occurrence of their literals: the expression compiled
  // to honour an offset limit, so that a search stops after the last occurrence.
  std::vector<std::shared_ptr<const RuleRegex>> bounded_;
  // Each rule's id as its findings carry it (shared, so a finding costs no copy of it).
  std::vector<InternedString> finding_ids_;
  // Shared so that a copied pack keeps one running total; it is a statistic, not pack content.
  std::shared_ptr<std::atomic<std::uint64_t>> limit_hits_;
};

}  // namespace larkspan
