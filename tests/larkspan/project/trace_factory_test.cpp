/*
 * Pins the identifiers and date shifts that a project derives from its key, so that stored ones
 * keep matching. The expected tokens are rebuilt by hand: an HMAC over a namespace, a NUL and a
 * normalised payload, encoded in base32 and cut to length. Other tests check what must not change
 * a result, such as letter case, spacing or the order of JSON keys, and what must, such as another
 * key or row. Project identifiers are the exception: they are drawn at random and checked by
 * shape.
 */
#include "larkspan/project/trace_factory.hpp"

#include <gtest/gtest.h>

#include <set>

#include "larkspan/base/base32.hpp"
#include "larkspan/base/crypto.hpp"

namespace larkspan {
namespace {

// One repeated byte stands for a project, so equal fills mean the same project and different fills
// mean separate ones.
ProjectKey key_of(unsigned char fill) {
  ProjectKey key;
  key.fill(fill);
  return key;
}

// Base32 has no 0, 1, 8 or 9. An empty token passes too, which is why the callers check the length
// as well.
bool only_base32(std::string_view token) {
  return token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string_view::npos;
}

TEST(TraceFactory, DerivationsHaveTheirShapes) {
  const TraceFactory factory(key_of(7));
  const std::string project = new_project_id();
  // Eight characters of prefix and twelve of token.
  EXPECT_EQ(project.size(), 20u);
  EXPECT_EQ(project.rfind("LK-PROJ-", 0), 0u);
  EXPECT_TRUE(only_base32(project.substr(8)));

  const std::string file_id = factory.source_file_id(std::string(64, 'a'), "/data/a.txt");
  EXPECT_EQ(file_id.size(), 17u);
  EXPECT_EQ(file_id.rfind("LK-F-", 0), 0u);
  EXPECT_TRUE(only_base32(file_id.substr(5)));

  const std::string case_id = factory.case_id("MRN AB12345");
  EXPECT_EQ(case_id.size(), 17u);
  EXPECT_EQ(case_id.rfind("LK-C-", 0), 0u);

  const std::string trace = factory.trace_id(TraceKind::DICOM_INSTANCE, file_id, Json{{"unit_index", 1}});
  // The 13 are a hyphen and the twelve-character token.
  EXPECT_EQ(trace.size(), std::string("LK-D-INSTANCE").size() + 13);
  EXPECT_TRUE(only_base32(trace.substr(trace.size() - 12)));

  const std::string person = factory.pseudonym(EntityType::PERSON, "John Smith");
  // The 14 are "LK_" before the label, "_" after it and a ten-character token.
  EXPECT_EQ(person.size(), std::string("PERSON").size() + 14);
  EXPECT_EQ(person.rfind("LK_PERSON_", 0), 0u);
  // The label is not always the name of the type: dates are labelled SENSITIVE and IP_ADDRESS is
  // shortened to IP.
  EXPECT_EQ(factory.pseudonym(EntityType::DATE, "2024-01-05").rfind("LK_SENSITIVE_", 0), 0u);
  EXPECT_EQ(factory.pseudonym(EntityType::IP_ADDRESS, "10.0.0.1").rfind("LK_IP_", 0), 0u);
}

TEST(TraceFactory, RecognisesProjectIdentifiersByTheirShape) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(is_project_id(new_project_id()));
  // The token must have exactly twelve upper-case base32 characters. The fourth case has the right
  // length but ends in 1, which is outside the alphabet.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"LK-PROJ-ABCDEFGH2345", true},
      {"LK-PROJ-ABCDEFGH234", false},
      {"LK-PROJ-ABCDEFGH23456", false},
      {"LK-PROJ-ABCDEFGH2341", false},
      {"LK-PROJ-abcdefgh2345", false},
      {"LK-F-ABCDEFGH2345", false},
      {"LK_PROJ_ABCDEFGH2345", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_project_id(c.text), c.valid) << c.text;
}

TEST(TraceFactory, KeyedTokenMatchesHmacOfNamespaceAndPayload) {
  const ProjectKey key = key_of(1);
  const TraceFactory factory(key);
  std::string message = "case";
  // Appended by itself because a literal holding a NUL would be cut there. The separator keeps
  // namespace and payload from running together: "case" with "ab" differs from "cas" with "eab".
  message.push_back('\0');
  message += "ab";
  const Sha256Digest digest = hmac_sha256(key, message);
  // The case key is trimmed and lower-cased before hashing, so "  AB " is hashed as "ab". Twelve
  // base32 characters carry the first 60 bits of the digest.
  EXPECT_EQ(factory.case_id("  AB "), "LK-C-" + base32_encode(digest).substr(0, 12));
}

// The kind's text is part of the keyed input: identifiers stay stable only while that text does.
TEST(TraceFactory, TraceIdIsTheHmacOfTheKindTextAndPayload) {
  const ProjectKey key = key_of(4);
  const TraceFactory factory(key);
  const Json locator{{"line", 3}, {"unit_index", 1}};
  // Written out as literal text because the exact bytes are hashed: keys sorted, no spaces, the
  // locator nested beside the file identifier. Any change in that form would change the
  // identifiers.
  const std::string payload = R"({"locator":{"line":3,"unit_index":1},"source_file_id":"LK-F-X"})";
  const struct {
    TraceKind kind;
    std::string prefix;
    std::string name_space;
  } cases[] = {
      {TraceKind::TEXT, "LK-T-", "trace:text"},
      {TraceKind::ROW, "LK-R-", "trace:row"},
      {TraceKind::OCR, "LK-B-", "trace:ocr"},
      {TraceKind::IMAGE, "LK-I-", "trace:image"},
      {TraceKind::DICOM_INSTANCE, "LK-D-INSTANCE-", "trace:dicom_instance"},
  };
  for (const auto& [kind, prefix, name_space] : cases) {
    std::string message = name_space;
    message.push_back('\0');
    message += payload;
    const Sha256Digest digest = hmac_sha256(key, message);
    EXPECT_EQ(factory.trace_id(kind, "LK-F-X", locator), prefix + base32_encode(digest).substr(0, 12)) << name_space;
  }
}

TEST(TraceKind, TextRoundTripsAndUnknownTextIsRefused) {
  // Relies on the kinds being numbered from 0 without gaps and on RESULT being the last. A kind
  // added after it is not covered until this bound moves.
  for (int value = 0; value <= static_cast<int>(TraceKind::RESULT); ++value) {
    const auto kind = static_cast<TraceKind>(value);
    EXPECT_EQ(trace_kind_from_string(to_string(kind)), kind) << to_string(kind);
  }
  // The match is exact: upper case, a trailing space and the empty text are refused, not
  // normalised.
  for (const std::string_view unknown : {"paragraph", "TEXT", "", "text "}) {
    EXPECT_THROW(trace_kind_from_string(unknown), std::invalid_argument) << unknown;
  }
}

TEST(TraceFactory, PseudonymsFollowTheIdentityNormalForm) {
  const TraceFactory factory(key_of(3));
  const std::string expected = factory.pseudonym(EntityType::PERSON, "john smith");
  // Full-width letters, ideographic and no-break spaces, repeated blanks and letter case fold to
  // the same form, "john smith", before hashing.
  for (const std::string variant : {"John Smith", "JOHN SMITH", "ＪＯＨＮ　ＳＭＩＴＨ", "John  Smith", "  John Smith\u00a0"}) {
    EXPECT_EQ(factory.pseudonym(EntityType::PERSON, variant), expected) << variant;
  }
  EXPECT_NE(factory.pseudonym(EntityType::PROVIDER, "John Smith"), expected.substr(0));
  EXPECT_EQ(normalize_identity("\u3000Ａ\u2028 b\u00a0 C  "), "a b c");
}

TEST(TraceFactory, ProjectsAreIndependentAndStable) {
  const TraceFactory first(key_of(1));
  const TraceFactory again(key_of(1));
  const TraceFactory second(key_of(2));
  // The factory adds no randomness: a second one built on the same key must repeat the pseudonym,
  // or a later run could not match an earlier one.
  EXPECT_EQ(first.pseudonym(EntityType::PHONE, "13800138000"), again.pseudonym(EntityType::PHONE, "13800138000"));
  EXPECT_NE(first.pseudonym(EntityType::PHONE, "13800138000"), second.pseudonym(EntityType::PHONE, "13800138000"));
  EXPECT_NE(first.source_file_id("h", "/p"), second.source_file_id("h", "/p"));
  // The path counts as well as the content hash, so identical files in two places get separate
  // identifiers.
  EXPECT_NE(first.source_file_id("h", "/p"), first.source_file_id("h", "/q"));
  EXPECT_NE(new_project_id(), new_project_id());
}

TEST(TraceFactory, TraceIdDoesNotDependOnLocatorKeyOrder) {
  const TraceFactory factory(key_of(9));
  Json forward = Json::object();
  forward["sheet"] = "表1";
  forward["row"] = 4;
  forward["cells"] = Json{{"b", 1.25}, {"a", nullptr}};
  Json backward = Json::object();
  backward["cells"] = Json{{"a", nullptr}, {"b", 1.25}};
  backward["row"] = 4;
  backward["sheet"] = "表1";
  EXPECT_EQ(factory.trace_id(TraceKind::ROW, "LK-F-X", forward), factory.trace_id(TraceKind::ROW, "LK-F-X", backward));
  // Keys are sorted at each depth, so "b" before "a" in the nested object makes no difference.
  // Null stays in the payload, and non-ASCII text is kept as it is, not escaped.
  EXPECT_EQ(trace_payload_json(forward), "{\"cells\":{\"a\":null,\"b\":1.25},\"row\":4,\"sheet\":\"表1\"}");
  Json other_unit = forward;
  other_unit["row"] = 5;
  EXPECT_NE(factory.trace_id(TraceKind::ROW, "LK-F-X", forward),
            factory.trace_id(TraceKind::ROW, "LK-F-X", other_unit));
}

TEST(TraceFactory, DateShiftIsNonZeroWholeWeeksWithinAYear) {
  const TraceFactory factory(key_of(5));
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int shift = factory.date_shift_days("case-" + std::to_string(i));
    EXPECT_NE(shift, 0);
    EXPECT_EQ(shift % 7, 0);
    EXPECT_GE(shift, -364);
    EXPECT_LE(shift, 364);
    seen.insert(shift);
  }
  // There are 105 week counts, from -52 to 52, and zero falls back to one week, so 104 distinct
  // shifts can occur. Seeing more than 90 shows that the keys spread over the range.
  EXPECT_GT(seen.size(), 90u);
  EXPECT_EQ(factory.date_shift_days("Case A"), factory.date_shift_days(" case  a "));
  // An empty case key is valid and still moves the date.
  EXPECT_NE(factory.date_shift_days(""), 0);
}

TEST(TraceFactory, ZeroWeekDigestShiftsBySevenDays) {
  // Search keys until one digest lands on week 0 (number % 105 == 52) to pin the fallback.
  const ProjectKey key = key_of(11);
  const TraceFactory factory(key);
  for (int i = 0; i < 20000; ++i) {
    const std::string case_key = "k" + std::to_string(i);
    std::string message = "date-shift";
    message.push_back('\0');
    message += case_key;
    const Sha256Digest digest = hmac_sha256(key, message);
    // The first two bytes form a big-endian number, and its remainder less 52 is the week count.
    // Bytes 0x00 and 0x9D give 157, which leaves 52 and so zero weeks.
    if (((digest[0] << 8) | digest[1]) % 105 == 52) {
      // Zero weeks would leave the original date in the output, so the shift becomes one week.
      EXPECT_EQ(factory.date_shift_days(case_key), 7);
      return;
    }
  }
  // About one key in 105 qualifies, so this is practically out of reach, but it keeps the test
  // from passing without having checked anything.
  FAIL() << "no key with a zero week count found";
}

}  // namespace
}  // namespace larkspan
