#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/base/crypto.hpp"

namespace larkspan {
namespace {

std::string hex(const Sha256Digest& digest) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // The high four bits go first, so byte 0xb0 becomes "b0" and a 32-byte digest gives 64
    // characters.
    out.push_back(DIGITS[byte >> 4]);
    out.push_back(DIGITS[byte & 15]);
  }
  return out;
}

std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// RFC 4231 test cases, plus an empty key and an empty message; calls alternate between keys so
// that a context kept from the previous call cannot hide behind a repeated key.
TEST(HmacSha256, MatchesPublishedVectorsWhateverKeyCameBefore) {
  struct Case {
    std::vector<unsigned char> key;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::vector<unsigned char>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<unsigned char>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {std::vector<unsigned char>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {bytes("key"), "", "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
  };
  // The second round makes the first key follow the last one, an order that a single pass would
  // not try.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.message)), c.expected) << c.message;
  }
}

// A digest starts from states kept per key: the key is known by its bytes, so a buffer refilled
// with another key between calls, or a key that differs in its last byte or its length only,
// gets its own digest.
TEST(HmacSha256, AKeyIsKnownByItsBytesNotItsBuffer) {
  std::vector<unsigned char> key(20, 0x0b);
  EXPECT_EQ(hex(hmac_sha256(key, "Hi There")), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  std::fill(key.begin(), key.end(), 0xaa);
  EXPECT_EQ(hex(hmac_sha256(key, std::string(50, '\xdd'))),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
  key.back() = 0xab;
  EXPECT_NE(hex(hmac_sha256(key, std::string(50, '\xdd'))),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
  // Keys of zeros of different lengths are one key once padded to the block.
  const std::vector<unsigned char> zeros(64, 0);
  const std::vector<unsigned char> none;
  EXPECT_EQ(hex(hmac_sha256(zeros, "")), hex(hmac_sha256(none, "")));
  EXPECT_EQ(hex(hmac_sha256(none, "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256, ThreadsGetTheSameDigests) {
  const std::vector<unsigned char> key = bytes("Jefe");
  const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  // Each thread writes only to its own slot and the vector keeps its size while they run, so no
  // lock is needed. The slots are read after the joins.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) seen[t] = hex(hmac_sha256(key, "what do ya want for nothing?"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& digest : seen) EXPECT_EQ(digest, expected);
}

}  // namespace
}  // namespace larkspan
