#include "larkspan/base/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspan {
namespace {

TEST(UnicodeText, NormalisesFoldsAndCollapses) {
  EXPECT_EQ(nfkc("ＡＢＣ①"), "ABC1");
  EXPECT_EQ(case_fold("Straße ΣΑΣ"), "strasse σασ");
  EXPECT_EQ(upper_case("dicomdir"), "DICOMDIR");
  EXPECT_EQ(collapse_whitespace("\u3000 a \u00a0\u2028 b\t"), "a b");
  EXPECT_EQ(trim_whitespace(" \u3000x y\u2029"), "x y");
  EXPECT_EQ(code_point_count("患者A"), 3u);
  EXPECT_EQ(to_utf8(to_utf32("患者😀")), "患者😀");
}

// Only the ends are trimmed; malformed bytes there are kept as characters, and a stray
// continuation byte before a trailing space does not hide the space.
TEST(UnicodeText, TrimsOnlyTheEndsAndKeepsMalformedBytes) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {" \u3000 ", ""},
      {"", ""},
      {"\u3000患 者\u2029 ", "患 者"},
      {" \xff x", "\xff x"},
      {"x \xff\u3000", "x \xff"},
      {"x\x80 ", "x\x80"},
      {"\xe4\xb8 ", "\xe4\xb8"},
      // Ideographs at the ends are taken as they stand; anything else there is decoded.
      {"患者", "患者"},
      {"张三\u3000", "张三"},
      {"\u2003张 三", "张 三"},
      {"x患", "x患"},
      {"\xe4\xb8\xad\xe4\xb8 ", "\xe4\xb8\xad\xe4\xb8"},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_whitespace_view(text), trimmed) << text;
    EXPECT_EQ(trim_whitespace(text), trimmed) << text;
  }
}

TEST(UnicodeText, JoinsWithTheSeparatorBetweenEachTwoItems) {
  const struct {
    std::vector<std::string> items;
    std::string separator;
    std::string joined;
  } cases[] = {
      {{}, ", ", ""},
      {{"PHONE"}, ", ", "PHONE"},
      {{"DATE", "PERSON", "PHONE"}, ", ", "DATE, PERSON, PHONE"},
      {{"", "a", ""}, ", ", ", a, "},
      {{"line 1", "line 2"}, "\n", "line 1\nline 2"},
      {{"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.items, c.separator), c.joined) << c.joined;
}

TEST(UnicodeText, RejectsMalformedUtf8) {
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong "/"
  EXPECT_TRUE(is_valid_utf8(""));
  // Malformed bytes after, between and at the end of ASCII runs longer than eight bytes.
  EXPECT_TRUE(is_valid_utf8("patient name 患者 and more ascii text"));
  EXPECT_FALSE(is_valid_utf8("patient name\xff" "and more ascii text"));
  EXPECT_FALSE(is_valid_utf8("0123456789abcdef\xc3"));
  EXPECT_FALSE(is_valid_utf8("01234567\x80"));
  EXPECT_TRUE(is_ascii("plain ASCII text longer than eight bytes"));
  EXPECT_TRUE(is_ascii(""));
  EXPECT_FALSE(is_ascii("01234567\xc3\xa9"));
  EXPECT_FALSE(is_ascii("\xe6\x82\xa3"));
  EXPECT_THROW(nfkc("\xff"), std::invalid_argument);
  EXPECT_THROW(to_utf32("a\x80"), std::invalid_argument);
}

}  // namespace
}  // namespace larkspan
