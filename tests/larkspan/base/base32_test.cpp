/*
 * Encodes the RFC 4648 sample strings and expects no trailing "=" signs: the 8 bits of "f" need
 * two 5-bit characters, so the result is "MY" and not a padded group of eight.
 */
#include "larkspan/base/base32.hpp"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},           {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [input, expected] : vectors) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    EXPECT_EQ(base32_encode({bytes, input.size()}), expected) << input;
  }
}

}  // namespace
}  // namespace larkspan
