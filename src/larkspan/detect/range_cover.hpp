// Whether one range of a set holds a span, in logarithmic time: a long text has thousands of term
// and token ranges, and every finding in it asks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace larkspan {

class RangeCover {
 public:
  using Range = std::pair<std::int64_t, std::int64_t>;  // [first, second)

  RangeCover() = default;
  explicit RangeCover(std::vector<Range> ranges) : ranges_(std::move(ranges)) {
    std::sort(ranges_.begin(), ranges_.end());
    reach_.reserve(ranges_.size());
    std::int64_t reach = std::numeric_limits<std::int64_t>::min();
    for (const Range& range : ranges_) reach_.push_back(reach = std::max(reach, range.second));
  }

  bool empty() const { return ranges_.empty(); }
  // True when some range has first <= start and end <= second.
  bool holds(std::int64_t start, std::int64_t end) const {
    // Of the ranges starting at or before `start`, the one reaching furthest decides.
    const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                                        [](std::int64_t at, const Range& range) { return at < range.first; });
    if (after == ranges_.begin()) return false;
    return reach_[static_cast<std::size_t>(after - ranges_.begin()) - 1] >= end;
  }

 private:
  std::vector<Range> ranges_;
  std::vector<std::int64_t> reach_;  // the furthest second among ranges_[0..i]
};

}  // namespace larkspan
