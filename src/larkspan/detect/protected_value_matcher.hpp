// A literal trie over a set of values: the approved values (pseudonyms, shifted dates) a residual
// check masks, and the clinical keep terms found in running text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspan {

// Finds every occurrence of its values, overlapping ones included.
class ProtectedValueMatcher {
 public:
  ProtectedValueMatcher() = default;
  // Empty values are ignored and duplicates stored once.
  explicit ProtectedValueMatcher(const std::vector<std::string>& values);

  // (start, end) code-point ranges of every occurrence, ordered by start, then end.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges(std::string_view text) const;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges(std::u32string_view text) const;
  bool empty() const { return longest_ == 0; }

 private:
  void add(std::u32string_view value);

  // Edges keyed by (node << 21 | code point); node 0 is the root.
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
  std::vector<bool> terminal_{false};
  std::size_t longest_ = 0;
};

}  // namespace larkspan
