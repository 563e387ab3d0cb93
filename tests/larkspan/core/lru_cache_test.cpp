/*
 * Pins which entry a two-entry cache gives up: a lookup and a reassignment both make a key the
 * most recent, so a third key pushes out the other one.
 */
#include "larkspan/core/lru_cache.hpp"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsedBeyondBound) {
  LruCache<int> cache(2);
  cache.insert_or_assign("a", 1);
  cache.insert_or_assign("b", 2);
  ASSERT_NE(cache.find("a"), nullptr);  // a is now the most recent
  cache.insert_or_assign("c", 3);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_EQ(*cache.find("a"), 1);
  EXPECT_EQ(*cache.find("c"), 3);
}

TEST(LruCache, ReplacingAnEntryKeepsOneCopyAndRefreshesIt) {
  LruCache<int> cache(2);
  cache.insert_or_assign("a", 1);
  cache.insert_or_assign("b", 2);
  // Replacing a adds no entry but makes b the oldest, so inserting c evicts b.
  cache.insert_or_assign("a", 10);
  cache.insert_or_assign("c", 3);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_EQ(*cache.find("a"), 10);
  EXPECT_FALSE(cache.contains("b"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0U);
  EXPECT_EQ(cache.find("a"), nullptr);
}

}  // namespace
}  // namespace larkspan
