#include "larkspan/detect/clinical_keep.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {

namespace {

using Range = std::pair<std::int64_t, std::int64_t>;

nlohmann::json read_keep_list(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw LarkSpanError("clinical keep list cannot be read: " + path.filename().string());
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  if (stream.bad()) throw LarkSpanError("clinical keep list cannot be read: " + path.filename().string());
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes.str());
  } catch (const nlohmann::json::exception& failure) {
    throw LarkSpanError(std::string("clinical keep list is not valid JSON: ") + failure.what());
  }
  if (!document.is_object() || !document.contains("exact_terms") || !document["exact_terms"].is_array()) {
    throw LarkSpanError("clinical keep list lacks exact_terms");
  }
  return document;
}

// The texts of one list of the document, case-folded unless `as_written`; an absent optional list
// is empty.
std::unordered_set<std::string> terms_of(const nlohmann::json& document, const char* key, bool as_written) {
  std::unordered_set<std::string> terms;
  if (!document.contains(key)) return terms;
  if (!document[key].is_array()) throw LarkSpanError(std::string("clinical keep list's ") + key + " is not a list");
  for (const nlohmann::json& term : document[key]) {
    if (!term.is_string()) throw LarkSpanError("clinical keep list holds a term that is not text");
    terms.insert(as_written ? term.get<std::string>() : case_fold(term.get<std::string>()));
  }
  return terms;
}

char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_han(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

// Words end at white space and at punctuation that never belongs to a term; dots, slashes,
// hyphens, "&" and "+" stay inside ("q.i.d.", "w/", "6/10", "ck-mb", "a&ox3").
bool is_separator(char32_t c) {
  static constexpr std::u32string_view PUNCTUATION = U",;:=()[]{}\"|，。；：、（）【】！？!?";
  return is_unicode_whitespace(c) || PUNCTUATION.find(c) != std::u32string_view::npos;
}

std::size_t digit_run(std::u32string_view word, std::size_t at) {
  std::size_t end = at;
  while (end < word.size() && is_digit(word[end])) ++end;
  return end - at;
}

int number_at(std::u32string_view word, std::size_t at, std::size_t length) {
  int value = 0;
  for (std::size_t i = at; i < at + length; ++i) value = value * 10 + static_cast<int>(word[i] - U'0');
  return value;
}

bool one_of(std::u32string_view word, std::initializer_list<std::u32string_view> options) {
  return std::find(options.begin(), options.end(), word) != options.end();
}

// Dosing intervals by shape, the generated list's forms and any others: q8h, q4-6hr, q15min,
// q2wk, q6hprn.
bool is_dosing_interval(std::u32string_view word) {
  if (word.size() < 3 || word[0] != U'q') return false;
  std::size_t at = 1;
  std::size_t digits = digit_run(word, at);
  if (digits == 0 || digits > 3) return false;
  at += digits;
  if (at < word.size() && word[at] == U'-') {
    digits = digit_run(word, ++at);
    if (digits == 0 || digits > 3) return false;
    at += digits;
  }
  std::u32string_view unit = word.substr(at);
  if (unit.ends_with(U"prn")) unit.remove_suffix(3);
  return one_of(unit, {U"h", U"hr", U"hrs", U"min", U"mins", U"d", U"w", U"wk", U"wks"});
}

// Ⅰ to Ⅻ (one code point, folded or not) or i to xii, case-folded.
bool is_roman_numeral(std::u32string_view word) {
  if (word.size() == 1 && ((word[0] >= 0x2160 && word[0] <= 0x216B) || (word[0] >= 0x2170 && word[0] <= 0x217B))) {
    return true;
  }
  return one_of(word, {U"i", U"ii", U"iii", U"iv", U"v", U"vi", U"vii", U"viii", U"ix", U"x", U"xi", U"xii"});
}

// A grade or stage written after its number: Ⅱ级, 3度, IV期.
std::u32string_view without_grade_suffix(std::u32string_view word) {
  if (word.size() > 1 && (word.back() == U'级' || word.back() == U'度' || word.back() == U'期')) word.remove_suffix(1);
  return word;
}

// The denominator of a score written as n/m with up to three digits each.
std::optional<int> slash_denominator(std::u32string_view word) {
  const std::size_t above = digit_run(word, 0);
  if (above == 0 || above > 3 || above >= word.size() || word[above] != U'/') return std::nullopt;
  const std::size_t below = digit_run(word, above + 1);
  if (below == 0 || below > 3 || above + 1 + below != word.size()) return std::nullopt;
  return number_at(word, above + 1, below);
}

// Four digits that read as a 24-hour clock (0000 to 2359), with "h", "hr" or "hrs" glued on or not.
std::optional<int> clock_time(std::u32string_view word, bool& with_hours) {
  if (word.size() < 4 || digit_run(word, 0) != 4) return std::nullopt;
  const std::u32string_view rest = word.substr(4);
  with_hours = one_of(rest, {U"h", U"hr", U"hrs"});
  if (!rest.empty() && !with_hours) return std::nullopt;
  const int value = number_at(word, 0, 4);
  if (value / 100 > 23 || value % 100 > 59) return std::nullopt;
  return value;
}

bool is_hours_word(std::u32string_view word) { return one_of(word, {U"h", U"hr", U"hrs", U"hours"}); }

// Words that join clinical words and never make up a name on their own. A name particle (van,
// de, la) or a word that is also a surname (An, To, In) is none of them.
bool is_joining_word(std::u32string_view word) {
  return one_of(word, {U"and", U"with", U"w/", U"of", U"per", U"&", U"+"});
}

bool is_line_start(std::u32string_view text, std::int64_t at) {
  while (at > 0) {
    const char32_t c = text[static_cast<std::size_t>(at - 1)];
    if (c == U'\n' || c == U'\r') return true;
    if (!is_unicode_whitespace(c)) return false;
    --at;
  }
  return true;
}

}  // namespace

std::unordered_set<std::string> load_clinical_keep(const std::filesystem::path& path) {
  return terms_of(read_keep_list(path), "exact_terms", false);
}

// One word of a text and what it can be; a span's words are read with their neighbours.
struct ClinicalKeep::Word {
  bool term = false;          // a keep term, a dosing interval, or inside a keep term's occurrence
  bool ends_in_term = false;  // Chinese text that ends with a keep term (诊断高血压)
  bool value_term = false;
  bool score_term = false;
  bool value = false;
  bool grade = false;
  bool joining = false;
  bool hours = false;
  bool line_start = false;
  bool follows = false;  // stands in one clause right after the word before it
  std::optional<int> denominator;
  std::optional<int> clock;
  bool clock_with_hours = false;
  std::optional<int> four_digits;
};

ClinicalKeep::ClinicalKeep(const std::filesystem::path& path) {
  const nlohmann::json document = read_keep_list(path);
  exact_ = terms_of(document, "exact_terms", false);
  capital_ = terms_of(document, "capital_terms", true);
  value_ = terms_of(document, "value_terms", false);
  score_ = terms_of(document, "score_terms", false);
  for (const auto* terms : {&exact_, &capital_}) {
    for (const std::string& term : *terms) longest_ = std::max(longest_, code_point_count(term));
  }
  matcher_ = ProtectedValueMatcher(std::vector<std::string>(exact_.begin(), exact_.end()));
}

bool ClinicalKeep::is_term(std::string_view text) const {
  const std::string_view stripped = trim_whitespace_view(text);
  // Folding never shortens a text in code points, so a longer one cannot be a term.
  if (stripped.empty() || stripped.size() > 4 * longest_ || code_point_count(stripped) > longest_) return false;
  return capital_.contains(std::string(stripped)) || exact_.contains(case_fold(stripped));
}

bool ClinicalKeep::is_value_term(std::string_view text) const {
  const std::string_view stripped = trim_whitespace_view(text);
  return !stripped.empty() && value_.contains(case_fold(stripped));
}

const std::u32string& ClinicalKeep::folded(Surface& surface) const {
  if (surface.written_.empty() && !surface.text_.empty()) {
    surface.written_ = to_utf32(surface.text_);
    surface.folded_ = surface.written_;
    for (char32_t& c : surface.folded_) c = fold(c);
  }
  return surface.folded_;
}

const std::vector<Range>& ClinicalKeep::term_ranges(Surface& surface) const {
  if (surface.term_ranges_) return *surface.term_ranges_;
  // Simple case folding maps one code point to one, so offsets stay those of the text.
  const std::u32string& text = folded(surface);
  std::vector<Range> ranges = matcher_.ranges(std::u32string_view(text));
  const auto latin = [&text](std::int64_t at) {
    const char32_t c = text[static_cast<std::size_t>(at)];
    return (c >= U'a' && c <= U'z') || is_digit(c);
  };
  const auto length = static_cast<std::int64_t>(text.size());
  // A term that begins or ends with a Latin letter or digit counts only as a whole word.
  std::erase_if(ranges, [&](const Range& range) {
    const auto [start, end] = range;
    return (start > 0 && latin(start) && latin(start - 1)) || (end < length && latin(end - 1) && latin(end));
  });
  surface.term_ranges_ = std::move(ranges);
  return *surface.term_ranges_;
}

bool ClinicalKeep::inside_term(Surface& surface, std::int64_t start, std::int64_t end) const {
  if (!surface.term_cover_) surface.term_cover_.emplace(term_ranges(surface));
  return surface.term_cover_->holds(start, end);
}

std::vector<Range> ClinicalKeep::han_terms_overlapping(Surface& surface, std::int64_t start, std::int64_t end) const {
  std::vector<Range> out;
  const std::vector<Range>& ranges = term_ranges(surface);
  const std::u32string& text = folded(surface);
  for (const Range& range : ranges) {
    if (range.first >= end) break;
    if (range.second <= start || range.second - range.first < 2) continue;
    bool han = true;
    for (std::int64_t at = range.first; han && at < range.second; ++at) han = is_han(text[static_cast<std::size_t>(at)]);
    if (han) out.push_back(range);
  }
  return out;
}

bool ClinicalKeep::is_exact(std::u32string_view folded_word) const {
  return !folded_word.empty() && folded_word.size() <= longest_ && exact_.contains(to_utf8(folded_word));
}

bool ClinicalKeep::ends_with_term(std::u32string_view folded_word, const std::unordered_set<std::string>& terms) const {
  if (folded_word.empty() || !is_han(folded_word.back())) return false;
  // Chinese runs on without spaces: the term is the end of the word (疼痛评分, 诊断高血压).
  for (std::size_t length = 2; length <= std::min(folded_word.size(), longest_); ++length) {
    if (terms.contains(to_utf8(folded_word.substr(folded_word.size() - length)))) return true;
  }
  return false;
}

// A measurement: up to three digits, or four with a decimal part or a unit, after an optional
// comparison sign, with an optional decimal part and an optional unit glued on (4.1, <0.01, 25mg,
// 7.2%, 36.5℃). Four digits alone may be a year or a clock time, read elsewhere.
bool ClinicalKeep::is_value(std::u32string_view folded_word) const {
  std::size_t at = 0;
  if (!folded_word.empty() && std::u32string_view(U"<>≤≥~").find(folded_word[0]) != std::u32string_view::npos) ++at;
  const std::size_t digits = digit_run(folded_word, at);
  if (digits == 0 || digits > 4) return false;
  at += digits;
  bool decimals = false;
  if (at + 1 < folded_word.size() && (folded_word[at] == U'.' || folded_word[at] == U',') &&
      is_digit(folded_word[at + 1])) {
    const std::size_t places = digit_run(folded_word, at + 1);
    if (places > 3) return false;
    at += 1 + places;
    decimals = true;
  }
  const std::u32string_view unit = folded_word.substr(at);
  if (unit.empty()) return digits <= 3 || decimals;
  if (unit.size() == 1 && std::u32string_view(U"%glhudx℃°").find(unit[0]) != std::u32string_view::npos) return true;
  return one_of(unit, {U"°c", U"°f"}) || is_exact(unit);
}

ClinicalKeep::Word ClinicalKeep::read_word(Surface& surface, Range part, Range whole) const {
  const std::u32string& text = folded(surface);
  const auto view = [](const std::u32string& of, Range range) {
    std::u32string_view word(of.data() + range.first, static_cast<std::size_t>(range.second - range.first));
    // A sentence's full stop is not part of the word ("AKI."); a term's own dots are ("q.i.d.").
    while (word.size() > 1 && word.back() == U'.') word.remove_suffix(1);
    return word;
  };
  // Words are read as the span holds them, numbers as the text writes them: "548" cut from a
  // phone number "548.334.5492" is no value.
  const std::u32string_view bare = view(text, part);
  const std::u32string_view written = view(surface.written_, part);
  const std::u32string_view number = view(text, whole);
  Word word;
  const std::u32string_view with_dots(text.data() + part.first, static_cast<std::size_t>(part.second - part.first));
  word.term = is_exact(with_dots) || is_exact(bare) || capital_.contains(to_utf8(written)) || is_dosing_interval(bare);
  if (!word.term) word.term = inside_term(surface, part.first, part.second);
  word.ends_in_term = !word.term && ends_with_term(bare, exact_);
  word.value_term = value_.contains(to_utf8(bare));
  word.score_term = score_.contains(to_utf8(bare)) || ends_with_term(bare, score_);
  word.value = is_value(number);
  const std::u32string_view stem = without_grade_suffix(number);
  word.grade = is_roman_numeral(without_grade_suffix(bare)) || is_roman_numeral(stem) ||
               (stem.size() < number.size() && stem.size() <= 2 && digit_run(stem, 0) == stem.size());
  word.joining = is_joining_word(bare);
  word.hours = is_hours_word(bare);
  word.line_start = is_line_start(text, whole.first);
  word.denominator = slash_denominator(number);
  word.clock = clock_time(number, word.clock_with_hours);
  if (number.size() == 4 && digit_run(number, 0) == 4) word.four_digits = number_at(number, 0, 4);
  return word;
}

std::vector<ClinicalKeep::Word> ClinicalKeep::words_around(Surface& surface, std::int64_t start, std::int64_t end,
                                                           std::size_t& first, std::size_t& last) const {
  const std::u32string& text = folded(surface);
  const auto length = static_cast<std::int64_t>(text.size());
  const auto separator = [&text](std::int64_t at) { return is_separator(text[static_cast<std::size_t>(at)]); };
  const auto newline = [&text](std::int64_t at) {
    return text[static_cast<std::size_t>(at)] == U'\n' || text[static_cast<std::size_t>(at)] == U'\r';
  };
  // The span's words; it may cut its first or last word out of a longer one.
  std::vector<Range> parts;
  for (std::int64_t at = start; at < end;) {
    while (at < end && separator(at)) ++at;
    const std::int64_t word_start = at;
    while (at < end && !separator(at)) ++at;
    if (at > word_start) parts.emplace_back(word_start, at);
  }
  first = last = 0;
  if (parts.empty()) return {};
  std::int64_t before = parts.front().first;
  while (before > 0 && !separator(before - 1)) --before;
  std::int64_t after = parts.back().second;
  while (after < length && !separator(after)) ++after;
  // Up to three words before the span on its line, and one word after it.
  std::vector<Range> ranges;
  std::int64_t at = before;
  for (int count = 0; count < 3; ++count) {
    while (at > 0 && separator(at - 1) && !newline(at - 1)) --at;
    if (at == 0 || newline(at - 1)) break;
    const std::int64_t word_end = at;
    while (at > 0 && !separator(at - 1)) --at;
    ranges.emplace_back(at, word_end);
  }
  std::reverse(ranges.begin(), ranges.end());
  std::vector<Range> wholes = ranges;
  first = ranges.size();
  ranges.insert(ranges.end(), parts.begin(), parts.end());
  wholes.insert(wholes.end(), parts.begin(), parts.end());
  last = ranges.size();
  wholes[first].first = before;
  wholes[last - 1].second = after;
  at = after;
  while (at < length && separator(at) && !newline(at)) ++at;
  const std::int64_t next_start = at;
  while (at < length && !separator(at)) ++at;
  if (at > next_start) {
    ranges.emplace_back(next_start, at);
    wholes.emplace_back(next_start, at);
  }

  std::vector<Word> words;
  words.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    words.push_back(read_word(surface, ranges[i], wholes[i]));
    if (i == 0) continue;
    // Neighbours stand in one clause: only white space, a colon or "=" between them ("Na: 143",
    // "pain=6/10"), not a comma or a full stop ("5/20, MMSE 24/30").
    const std::u32string_view between(text.data() + wholes[i - 1].second,
                                      static_cast<std::size_t>(wholes[i].first - wholes[i - 1].second));
    words.back().follows = std::all_of(between.begin(), between.end(), [](char32_t c) {
      return (is_unicode_whitespace(c) && c != U'\n' && c != U'\r') || c == U':' || c == U'：' || c == U'=';
    });
  }
  return words;
}

bool ClinicalKeep::is_clinical_span(Surface& surface, std::int64_t start, std::int64_t end) const {
  const auto length = static_cast<std::int64_t>(folded(surface).size());
  start = std::clamp<std::int64_t>(start, 0, length);
  end = std::clamp<std::int64_t>(end, start, length);
  if (start == end) return false;
  std::size_t first = 0;
  std::size_t last = 0;
  const std::vector<Word> words = words_around(surface, start, end, first, last);
  const auto inside_one_term = [&] { return inside_term(surface, start, end); };
  if (first == last) return inside_one_term();
  bool anchored = false;
  for (std::size_t i = first; i < last; ++i) {
    const Word& word = words[i];
    const Word* previous = i > 0 && word.follows ? &words[i - 1] : nullptr;
    const Word* next = i + 1 < words.size() && words[i + 1].follows ? &words[i + 1] : nullptr;
    const bool after_term = previous && (previous->term || previous->ends_in_term);
    if (word.term || (word.value_term && next && next->value) || (word.grade && after_term)) {
      anchored = true;
    } else if (word.value) {
      anchored = anchored || after_term || (previous && previous->value_term);
    } else if (word.denominator) {
      const bool beside = (previous && previous->score_term) || (next && next->score_term);
      // A score word a little before, in the same clause: "pain at rest 4/10".
      bool near = false;
      for (std::size_t back = i; !near && back > 0 && i - back < 3 && words[back].follows; --back) {
        near = words[back - 1].score_term;
      }
      near = near && (*word.denominator == 10 || *word.denominator == 30);
      if (!beside && !near) return inside_one_term();
      anchored = true;
    } else if (word.four_digits && previous &&
               (previous->value_term || (after_term && (*word.four_digits < 1900 || *word.four_digits > 2099)))) {
      // A large result after its analyte (BNP 1291); after any other term a year stays a year.
      anchored = true;
    } else if (word.clock) {
      const bool hours = word.clock_with_hours || (previous && previous->hours) || (next && next->hours);
      // A house number starts an address line too: without a leading zero, the clock starts a
      // clinical entry ("2200 pt resting").
      const bool could_be_year = *word.clock >= 1900 && *word.clock <= 2099;
      const bool starts_entry = word.line_start && !could_be_year && (*word.clock < 1000 || (next && next->term));
      if (!hours && !starts_entry) return inside_one_term();
      anchored = true;
    } else if (!word.joining && !word.hours) {
      return inside_one_term();
    }
  }
  return anchored || inside_one_term();
}

}  // namespace larkspan
