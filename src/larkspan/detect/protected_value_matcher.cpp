/*
 * Stores values as paths of code points from a shared root, then walks those paths afresh from
 * every text position, so each start costs at most the longest value's length in look-ups.
 */
#include "larkspan/detect/protected_value_matcher.hpp"

#include <algorithm>

#include "larkspan/base/unicode_text.hpp"

namespace larkspan {

ProtectedValueMatcher::ProtectedValueMatcher(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (!value.empty()) add(to_utf32(value));
  }
}

void ProtectedValueMatcher::add(std::u32string_view value) {
  std::uint32_t node = 0;
  for (char32_t c : value) {
    // 21 bits hold any code point up to 0x10FFFF, so distinct edges get distinct keys: node 3 with
    // 'A' (65) gives 3 * 2097152 + 65 = 6291521.
    const std::uint64_t edge = (static_cast<std::uint64_t>(node) << 21) | c;
    const auto found = edges_.find(edge);
    if (found != edges_.end()) {
      node = found->second;
      continue;
    }
    // Read before the push: the root already fills slot 0, so the first child is 1.
    const auto child = static_cast<std::uint32_t>(terminal_.size());
    terminal_.push_back(false);
    edges_.emplace(edge, child);
    node = child;
  }
  terminal_[node] = true;
  longest_ = std::max(longest_, value.size());
}

std::vector<std::pair<std::int64_t, std::int64_t>> ProtectedValueMatcher::ranges(std::string_view text) const {
  if (empty() || text.empty()) return {};
  return ranges(std::u32string_view(to_utf32(text)));
}

std::vector<std::pair<std::int64_t, std::int64_t>> ProtectedValueMatcher::ranges(std::u32string_view text) const {
  std::vector<std::pair<std::int64_t, std::int64_t>> found;
  if (empty()) return found;
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::uint32_t node = 0;
    const std::size_t stop = std::min(text.size(), start + longest_);
    for (std::size_t i = start; i < stop; ++i) {
      const auto edge = edges_.find((static_cast<std::uint64_t>(node) << 21) | text[i]);
      if (edge == edges_.end()) break;
      node = edge->second;
      // The walk goes on after a hit: with "ab" and "abc" stored, "abc" gives (0, 2), then (0, 3).
      if (terminal_[node]) found.emplace_back(static_cast<std::int64_t>(start), static_cast<std::int64_t>(i + 1));
    }
  }
  return found;
}

}  // namespace larkspan
