/*
 * Checks a bounded, string-keyed cache that drops its least recently used entry when a new key
 * exceeds the bound. Small fixed sequences show that both lookups and replacements refresh an
 * entry, a random run compares the cache with a simple list model, and a value type that throws on
 * assignment checks the state after a failure.
 */
#include "larkspan/detect/lru_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace larkspan {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsedBeyondBound) {
  LruCache<int> cache(2);
  cache.insert_or_assign("a", 1);
  cache.insert_or_assign("b", 2);
  ASSERT_NE(cache.find("a"), nullptr);  // a is now the most recent
  // The order is now b, a, so b goes; without the lookup above, a would be the oldest.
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
  // The key is already present, so nothing is evicted at the bound; a moves ahead of b.
  cache.insert_or_assign("a", 10);
  cache.insert_or_assign("c", 3);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_EQ(*cache.find("a"), 10);
  EXPECT_FALSE(cache.contains("b"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0U);
  EXPECT_EQ(cache.find("a"), nullptr);
}

// Random inserts, replacements and lookups against a plain list kept in recency order: the index
// must agree through evictions (which move entries within probe runs) and index growth.
TEST(LruCache, AgreesWithAReferenceListUnderRandomUse) {
  for (const std::size_t bound : {1U, 2U, 7U, 37U, 300U}) {
    LruCache<std::string> cache(bound);
    std::list<std::pair<std::string, std::string>> reference;  // least recent first
    // A fixed seed per bound makes a failure repeat at the same step.
    std::mt19937 random(static_cast<unsigned>(bound));
    for (int step = 0; step < 20000; ++step) {
      // Drawing from about three times the bound (8 keys for 1, 905 for 300) mixes hits, misses
      // and evictions.
      const std::string key = "key-" + std::to_string(random() % (bound * 3 + 5));
      const auto in_reference = std::find_if(reference.begin(), reference.end(),
                                             [&](const auto& entry) { return entry.first == key; });
      if (random() % 3 == 0) {
        // The step number makes each written value unique, so a stale one is noticed.
        const std::string value = "value-" + std::to_string(step);
        cache.insert_or_assign(key, value);
        if (in_reference != reference.end()) reference.erase(in_reference);
        reference.emplace_back(key, value);
        if (reference.size() > bound) reference.pop_front();
      } else {
        const std::string* found = cache.find(key);
        // Fatal, because in_reference must not be dereferenced below if the two disagree.
        ASSERT_EQ(found != nullptr, in_reference != reference.end()) << key << " at step " << step;
        if (found != nullptr) {
          EXPECT_EQ(*found, in_reference->second);
          // A hit moves the node to the most recent end; a miss changes neither side.
          reference.splice(reference.end(), reference, in_reference);
        }
      }
      ASSERT_EQ(cache.size(), reference.size());
    }
  }
}

struct FragileValue {
  // Shared by all instances, so a test that sets it must reset it.
  static inline bool fail = false;
  int number = 0;
  FragileValue() = default;
  explicit FragileValue(int value) : number(value) {}
  // Copy construction ignores the flag. Declaring the copy members also suppresses implicit moves,
  // so assigning from a temporary reaches the throwing operator too.
  FragileValue(const FragileValue&) = default;
  FragileValue& operator=(const FragileValue& other) {
    if (fail) {
      number = -1;  // half-assigned, as a vector copy can be when it runs out of memory
      throw std::runtime_error("assignment failed");
    }
    number = other.number;
    return *this;
  }
};

// A failed replacement must not leave the half-assigned value behind under its key.
TEST(LruCache, AFailedAssignmentLeavesNoHalfValueReachable) {
  LruCache<FragileValue> cache(2);
  cache.insert_or_assign("a", FragileValue(1));
  cache.insert_or_assign("b", FragileValue(2));
  FragileValue::fail = true;
  EXPECT_THROW(cache.insert_or_assign("a", FragileValue(10)), std::runtime_error);
  // Unlike a above, c is a new key arriving at a cache with a bound of two.
  EXPECT_THROW(cache.insert_or_assign("c", FragileValue(3)), std::runtime_error);
  FragileValue::fail = false;
  EXPECT_EQ(cache.find("a"), nullptr);
  EXPECT_EQ(cache.find("c"), nullptr);
  // Two further inserts show that the failures cost no capacity: both d and e must fit.
  cache.insert_or_assign("d", FragileValue(4));
  cache.insert_or_assign("e", FragileValue(5));
  EXPECT_EQ(cache.size(), 2U);
  ASSERT_NE(cache.find("d"), nullptr);
  EXPECT_EQ(cache.find("d")->number, 4);
  EXPECT_EQ(cache.find("e")->number, 5);
}

}  // namespace
}  // namespace larkspan
