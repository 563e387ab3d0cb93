/*
 * Compiles a pattern once with PCRE2, then runs it over UTF-8 subjects under match and depth
 * limits. find_all repeats search from a moving offset, while full_match asks the engine for a
 * match anchored at both ends. Each call creates and frees its own match data, so the compiled
 * state is only read after construction.
 */
#include "larkspan/base/pcre_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace larkspan {
namespace {

// Bounds that keep a pathological pattern/subject pair from hanging a worker.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 10'000;

// Steps over continuation bytes (10xxxxxx), so the next search never starts inside a character:
// from offset 0 of a two-byte character the result is 2. The caller makes sure that offset is
// below the text size.
std::size_t next_code_point_start(std::string_view text, std::size_t offset) {
  ++offset;
  while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  return offset;
}

}  // namespace

struct PcrePattern::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

PcrePattern::PcrePattern(std::string_view pattern, bool caseless) : compiled_(std::make_unique<Compiled>()) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK;
  if (caseless) options |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // The UTF check stays on for the pattern, so malformed UTF-8 in it is reported as a compile
  // error; the match calls skip the check for subjects. A throw here leaks nothing, since no PCRE2
  // object exists yet.
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options & ~PCRE2_NO_UTF_CHECK, &error_code, &error_offset, nullptr);
  if (compiled_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof(message));
    throw std::invalid_argument("regular expression does not compile at offset " + std::to_string(error_offset) +
                                ": " + reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);  // interpreted matching when JIT is unavailable
  compiled_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(compiled_->context, MATCH_LIMIT);
  pcre2_set_depth_limit(compiled_->context, DEPTH_LIMIT);
}

PcrePattern::~PcrePattern() {
  pcre2_match_context_free(compiled_->context);
  pcre2_code_free(compiled_->code);
}

bool PcrePattern::search(std::string_view text, std::size_t from, Match* match) const {
  if (from > text.size()) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  // The whole subject is passed with an offset rather than a substring, so lookbehind and \b at
  // `from` still see the bytes before it.
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             PCRE2_NO_UTF_CHECK, data, compiled_->context);
  // The match data is sized from the pattern, so a match gives a positive count; no match and
  // every engine error, limits included, are negative.
  const bool found = rc > 0;
  if (found && match != nullptr) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    *match = Match{ovector[0], ovector[1]};
  }
  pcre2_match_data_free(data);
  return found;
}

std::vector<PcrePattern::Match> PcrePattern::find_all(std::string_view text) const {
  std::vector<Match> matches;
  std::size_t from = 0;
  Match match{};
  while (from <= text.size() && search(text, from, &match)) {
    matches.push_back(match);
    if (match.end > match.start) {
      from = match.end;
    } else {
      // An empty match must still advance or the loop would repeat it forever. With a* on "baac"
      // the matches are 0..0, 1..3, 3..3 and 4..4, and the last one ends the loop here.
      if (match.end >= text.size()) break;
      from = next_code_point_start(text, match.end);
    }
  }
  return matches;
}

bool PcrePattern::full_match(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  // Anchoring inside the engine makes it backtrack into other alternatives: a|ab fully matches
  // "ab", although search would stop at 0..1.
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_NO_UTF_CHECK | PCRE2_ANCHORED | PCRE2_ENDANCHORED, data, compiled_->context);
  pcre2_match_data_free(data);
  return rc > 0;
}

}  // namespace larkspan
