#include "larkspan/base/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkspan {
namespace {

using Key = SecretBytes<32>;

bool all_zero(const unsigned char* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
}

// The storage outlives the key, so what the destructor left behind can be read.
TEST(SecretBytes, WipesItselfWhenDestroyedAndEachCopyIsItsOwn) {
  alignas(Key) unsigned char storage[sizeof(Key)];
  Key* key = new (storage) Key{};
  key->fill(0x5A);
  const Key copy = *key;
  std::destroy_at(key);
  EXPECT_TRUE(all_zero(storage, sizeof(storage)));
  EXPECT_TRUE(std::all_of(copy.begin(), copy.end(), [](unsigned char byte) { return byte == 0x5A; }));
}

// The guard wipes what the container holds when the scope ends, also after it grew.
TEST(WipeOnExit, WipesWhatTheContainerHoldsAtTheEnd) {
  std::string text = "secret";
  std::vector<unsigned char> bytes{1, 2, 3};
  {
    WipeOnExit wipe_text(text);
    WipeOnExit wipe_bytes(bytes);
    text += std::string(100, 'k');
    bytes.resize(300, 7);
  }
  EXPECT_EQ(text, std::string(106, '\0'));
  EXPECT_TRUE(all_zero(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes.size(), 300u);
}

TEST(WipeOnExit, WipesWhenTheScopeIsLeftByAnException) {
  std::string text = "secret";
  EXPECT_THROW(
      {
        WipeOnExit wipe_text(text);
        throw std::runtime_error("failed");
      },
      std::runtime_error);
  EXPECT_EQ(text, std::string(6, '\0'));
}

}  // namespace
}  // namespace larkspan
