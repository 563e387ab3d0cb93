// A compiled PCRE2 pattern with Unicode semantics (UTF + UCP): \d, \w, \s, \b and caseless
// matching follow Unicode. Every regular expression in the program goes through this class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace larkspan {

class PcrePattern {
 public:
  // Byte offsets into the UTF-8 subject.
  struct Match {
    std::size_t start;
    std::size_t end;
  };

  // `caseless` adds Unicode case-insensitive matching. Throws std::invalid_argument with the
  // engine's message when the pattern does not compile.
  explicit PcrePattern(std::string_view pattern, bool caseless = false);
  ~PcrePattern();
  PcrePattern(const PcrePattern&) = delete;
  PcrePattern& operator=(const PcrePattern&) = delete;

  // First match at or after byte `from`. A pathological backtrack that hits the engine's limits
  // counts as no match, never as an error. The subject must be valid UTF-8.
  bool search(std::string_view text, std::size_t from = 0, Match* match = nullptr) const;
  // Non-overlapping matches from left to right; after an empty match the scan moves one code point.
  std::vector<Match> find_all(std::string_view text) const;
  // True when the whole subject is one match.
  bool full_match(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace larkspan
