/*
 * Checks a string type that lets equal texts share storage. Equal c_str() addresses prove the
 * sharing, while == and < compare the text itself. Short texts share one copy even when several
 * threads create them at once; a text of 1000 characters gets new storage for each construction.
 */
#include "larkspan/base/interned_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace larkspan {
namespace {

TEST(InternedString, EqualTextsShareOneCopyAndCompareAsText) {
  const InternedString a("cn_record_number_after_label");
  const InternedString b(std::string("cn_record_number_after_label"));
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "cn_record_number_after_label");
  EXPECT_EQ(a, std::string("cn_record_number_after_label"));
  EXPECT_NE(a, InternedString("cn_record_number"));
  EXPECT_LT(InternedString("a"), InternedString("b"));
  EXPECT_TRUE(InternedString().empty());
  EXPECT_EQ(InternedString(""), InternedString());

  // A moved-from value still holds its text (a move is a copy).
  InternedString moved = a;
  const InternedString target = std::move(moved);
  EXPECT_EQ(moved, "cn_record_number_after_label");
  EXPECT_EQ(target, a);
}

// Texts past the length bound are not stored for good, yet behave the same.
TEST(InternedString, LongTextsAreOwnedCopies) {
  const std::string long_text(1000, 'x');
  const InternedString a(long_text);
  const InternedString b(long_text);
  EXPECT_NE(a.c_str(), b.c_str());
  EXPECT_EQ(a, b);
  // Copying a long value hands over the same storage, unlike building it twice from the same text.
  const InternedString copy = a;
  EXPECT_EQ(copy.c_str(), a.c_str());
  EXPECT_EQ(copy.str(), long_text);
}

TEST(InternedString, ThreadsInterningTheSameTextsAgree) {
  std::vector<std::vector<InternedString>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // Each thread appends only to its own inner vector, and the outer one is sized beforehand, so
    // the test adds no data race of its own.
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 500; ++i) seen[t].emplace_back("header:column " + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Thread 0 serves as the reference. The threads build the same 500 texts in the same order, so
  // equal indexes must give equal addresses.
  for (std::size_t t = 1; t < seen.size(); ++t) {
    for (std::size_t i = 0; i < seen[t].size(); ++i) EXPECT_EQ(seen[t][i].c_str(), seen[0][i].c_str());
  }
}

}  // namespace
}  // namespace larkspan
