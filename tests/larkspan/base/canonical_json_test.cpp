/*
 * Pins the exact text of one nested JSON value: keys inserted as b, a, c come out sorted, inner
 * ones too, and a control character is escaped.
 */
#include "larkspan/base/canonical_json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace larkspan {
namespace {

TEST(CanonicalJson, SortsKeysWithoutWhitespaceAndKeepsNonAscii) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json{{"z", true}, {"y", "张三"}};
  value["c"] = Json::array({1.5, nullptr, "\x01"});
  EXPECT_EQ(canonical_json(value), "{\"a\":{\"y\":\"张三\",\"z\":true},\"b\":1,\"c\":[1.5,null,\"\\u0001\"]}");
}

}  // namespace
}  // namespace larkspan
