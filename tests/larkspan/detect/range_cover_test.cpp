/*
 * Checks RangeCover::holds against a plain scan of the ranges: a query is held only when one
 * single range contains both its ends. Touching ranges do not join, so {18, 30} and {30, 31} do
 * not hold 29..31.
 */
#include "larkspan/detect/range_cover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace larkspan {
namespace {

TEST(RangeCover, AnswersAsAWalkOverEveryRangeWould) {
  const RangeCover none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.holds(0, 0));
  // Nested, overlapping, touching and empty ranges, in no order.
  const std::vector<RangeCover::Range> fixed = {{10, 20}, {0, 4}, {12, 14}, {18, 30}, {30, 31}, {40, 40}, {2, 3}};
  // The fixed seed draws the same ranges on each run. Starts stay below 2000 and lengths below 40,
  // so the loops also query past the last range.
  std::mt19937 random(7);
  std::vector<RangeCover::Range> drawn;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t start = random() % 2000;
    drawn.emplace_back(start, start + random() % 40);
  }
  for (const std::vector<RangeCover::Range>& ranges : {fixed, drawn}) {
    const RangeCover cover(ranges);
    EXPECT_FALSE(cover.empty());
    for (std::int64_t start = 0; start < 2050; ++start) {
      for (std::int64_t end = start; end < start + 45; ++end) {
        const bool walked = std::any_of(ranges.begin(), ranges.end(), [&](const RangeCover::Range& range) {
          return range.first <= start && end <= range.second;
        });
        ASSERT_EQ(cover.holds(start, end), walked) << start << ".." << end;
      }
    }
  }
}

}  // namespace
}  // namespace larkspan
