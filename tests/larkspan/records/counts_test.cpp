/*
 * Merging adds up the counts per name across its inputs and keeps names in the order they first
 * appear, so PERSON gives 2 + 3 = 5 ahead of PHONE.
 */
#include "larkspan/records/counts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace larkspan {
namespace {

TEST(MergeCounts, SumsInFirstSeenOrder) {
  Counts first;
  first["PERSON"] = 2;
  Counts second;
  second["PHONE"] = 1;
  second["PERSON"] = 3;
  const Counts merged = merge_counts({first, second});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.begin()->first, "PERSON");
  EXPECT_EQ(merged.at("PERSON"), 5);
  EXPECT_EQ(merged.at("PHONE"), 1);
  EXPECT_TRUE(merge_counts(std::vector<Counts>{}).empty());
}

}  // namespace
}  // namespace larkspan
