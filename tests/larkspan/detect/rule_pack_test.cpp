/*
 * Exercises the path from a detection rule to its findings: the validators on their own, then
 * scanning, loading a pack from JSON, and the prefilters that decide whether a rule runs. Most
 * scanning tests build rules in code, put them in a RulePack, call detect and compare the texts,
 * offsets or types of the entities that come back. Loading tests write a JSON file to a temporary
 * folder and check either the compiled rules or the reason in the error. Offsets are half-open and
 * count code points, not bytes, which is why so many inputs mix scripts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspan/detect/rule_pack.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

using testing::TemporaryFolder;
using testing::write_file;

// Builds a rule with fixed severity and confidence, so tests vary only what they study. Group 0
// takes the whole match, a null validator accepts each value, and the empty last braces leave the
// prefilter without conditions.
CompiledRule make_rule(const std::string& id, EntityType type, const std::string& pattern, int group = 0,
                       Validator validator = nullptr) {
  return CompiledRule{id, type, Severity::HIGH, 0.9, std::make_shared<const RuleRegex>(pattern), group, validator, {}};
}

// Keeps the order and the repeats of the findings, so comparing its result also checks the order
// in which rules report and how often a text is found.
std::vector<std::string> texts_of(const std::vector<Entity>& entities) {
  std::vector<std::string> out;
  for (const Entity& entity : entities) out.push_back(entity.text);
  return out;
}

// A valid 18-character number ending in "X": its check sum lands on position 2.
constexpr const char* ID_WITH_X = "11010519491231002X";

TEST(ValidateCnId, AcceptsCheckCharacterInEitherCase) {
  EXPECT_TRUE(validate_cn_id(ID_WITH_X));
  EXPECT_TRUE(validate_cn_id("11010519491231002x"));
  // This number ends in a digit, so the ordinary check character is covered as well as the "X"
  // that stands for ten.
  EXPECT_TRUE(validate_cn_id("110101199003074477"));
}

TEST(ValidateCnId, RejectsChangedDigitsAndWrongLengths) {
  const std::string valid = ID_WITH_X;
  for (std::size_t position = 0; position < 17; ++position) {
    std::string changed = valid;
    // Adds one to a digit, with 9 wrapping to 0. By the modulo 11 check sum of this number format,
    // neither a step of +1 or -9 nor a position's weight is a multiple of 11, so changing any one
    // of the 17 digits must shift the sum and fail. The loop stops before the check character,
    // which is not always a digit.
    changed[position] = changed[position] == '9' ? '0' : static_cast<char>(changed[position] + 1);
    EXPECT_FALSE(validate_cn_id(changed)) << changed;
  }
  EXPECT_FALSE(validate_cn_id(valid.substr(1)));
  EXPECT_FALSE(validate_cn_id(valid + "1"));
  EXPECT_FALSE(validate_cn_id(""));
  // The length is right at 18, but a space stands where the last digit belongs, so the length test
  // alone would not refuse it.
  EXPECT_FALSE(validate_cn_id("1101051949123100 X"));
  EXPECT_FALSE(validate_cn_id("11010519491231002Y"));
}

TEST(ValidateCnId, CountsUnicodeDigitsByValue) {
  // Full-width digits carry the same values as their ASCII forms.
  EXPECT_TRUE(validate_cn_id("１１０１０５１９４９１２３１００２X"));
  // Only the digits may be full-width: the check letter must be an ASCII "X" or "x".
  EXPECT_FALSE(validate_cn_id("１１０１０５１９４９１２３１００２Ｘ"));
}

TEST(ValidateIpv4, FollowsDottedQuadRules) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // Four parts of 0 to 255 are required, in ASCII digits and without a leading zero, so "0" passes
  // and "01" fails. Digits of other scripts are refused here, unlike in the identity number. The
  // validator does not trim, so a space at either end fails.
  const Case cases[] = {
      {"0.0.0.0", true},   {"255.255.255.255", true}, {"192.168.1.10", true}, {"10.0.0.1", true},
      {"256.1.1.1", false}, {"01.2.3.4", false},       {"1.2.3", false},        {"1.2.3.4 ", false},
      {" 1.2.3.4", false}, {"1.2.3.4.5", false},      {"1..3.4", false},       {"1.2.3.", false},
      {"1.2.3.1000", false}, {"١.٢.٣.٤", false},     {"", false},             {"a.b.c.d", false},
  };
  for (const Case& item : cases) EXPECT_EQ(validate_ipv4(item.value), item.accepted) << item.value;
}

TEST(ValidateCnPersonName, AcceptsAndRejectsAsDocumented) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // Spaces and middle dots at the ends are ignored, but a tab or line break there is not. Accepted
  // names here have two to four characters; one or five fail. A leading surname character is not
  // enough: "黄疸" fails, also with a space and a dot around it, because it is a medical term. The
  // first character must be in the surname table while later ones need not be, hence "㐀张" fails
  // and "张㐀" passes.
  const Case cases[] = {
      {"欧阳", true},       {"·张三·", true},   {" 张三 ", true},     {"张三", true},      {"诸葛孔明", true},
      {"王", false},        {"欧阳娜娜娜", false}, {"黄疸", false},     {"张San", false},    {"周围神经", false},
      {"高血压", false},    {"心内科", false},  {"\t张三", false},    {"张三\n", false},   {"", false},
      {"张·三", true},      {"㐀张", false},    {"张㐀", true},
      {"· 张三 ·", true},   {" 黄疸·", false},  {"张\xff", false},   {"  ", false},
  };
  for (const Case& item : cases) EXPECT_EQ(validate_cn_person_name(item.value), item.accepted) << item.value;
}

TEST(ValidateLuhn, AcceptsCardNumbersOnly) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // For 4111111111111111 the Luhn sum is 30, a multiple of 10; ending in 2 makes it 31 and it
  // fails. Separators may be single spaces or single hyphens between digits, in groups of any
  // size, but not both kinds in one number and not at the ends. All zeros sum to 0, which would
  // pass the arithmetic, and are refused all the same. Full-width digits are refused too.
  const Case cases[] = {
      {"4111111111111111", true},      {"4111 1111 1111 1111", true}, {"5555-5555-5555-4444", true},
      {"378282246310005", true},       {"3782 822463 10005", true},   {"4222222222222", true},
      {"6011000990139424124", true},   {"4111111111111112", false},   {"4111 1111-1111 1111", false},
      {"4111  1111 1111 1111", false}, {" 4111111111111111", false},  {"4111111111111111-", false},
      {"0000000000000000", false},     {"411111111111", false},       {"41111111111111111111", false},
      {"４１１１１１１１１１１１１１１１", false}, {"", false},
  };
  for (const Case& item : cases) EXPECT_EQ(validate_luhn(item.value), item.accepted) << item.value;
}

TEST(SurnameTables, HoldTheListedMembers) {
  // The exact sizes make an entry lost from a table, or added to it, show up here. Surnames are
  // stored as single code points, so the two-character surname "欧阳" is looked up as two separate
  // members.
  EXPECT_EQ(COMMON_CN_SURNAMES.size(), 453u);
  for (const char32_t c : std::u32string(U"赵钱孙李欧阳第五言福肖冼")) EXPECT_TRUE(COMMON_CN_SURNAMES.contains(c));
  EXPECT_FALSE(COMMON_CN_SURNAMES.contains(U'心'));
  // All members lie in the basic CJK block, so a character outside it, such as "㐀" at U+3400,
  // cannot open a name.
  for (const char32_t c : COMMON_CN_SURNAMES) EXPECT_TRUE(c >= 0x4E00 && c <= 0x9FFF);
  EXPECT_EQ(CN_NAME_EXCLUSIONS.size(), 9u);
  EXPECT_TRUE(CN_NAME_EXCLUSIONS.contains("宫外孕"));
  EXPECT_EQ(VALIDATORS.size(), 14u);
  // Rules in a JSON pack refer to validators by these names, and the table gives the function
  // itself, so comparing addresses is enough.
  EXPECT_EQ(VALIDATORS.at("luhn"), &validate_luhn);
}

TEST(RulePackDetect, TrimsGroupAndCountsCodePoints) {
  const RulePack pack("test", "1", {make_rule("name", EntityType::PERSON, "姓名:(\\s*\\p{Han}+\\s*)", 1)});
  const std::vector<Entity> found = pack.detect("病人姓名: 张三 ，男");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "张三");
  // The group captures " 张三 " at 5..9 with its spaces. Trimming moves both offsets along with the
  // text, which gives 6..8.
  EXPECT_EQ(found[0].start, 6);
  EXPECT_EQ(found[0].end, 8);
  EXPECT_EQ(found[0].detector, "rule");
  EXPECT_EQ(found[0].rule_id, "name");
  EXPECT_EQ(found[0].severity, Severity::HIGH);
  EXPECT_DOUBLE_EQ(found[0].confidence, 0.9);
  EXPECT_FALSE(found[0].replacement.has_value());
  EXPECT_TRUE(found[0].metadata.empty());
  EXPECT_EQ(found[0].to_dict()["metadata"], Json::object());

  // Only the ends are trimmed, of any Unicode white space; inner spaces stay.
  const RulePack spaced("test", "1", {make_rule("spaced", EntityType::PERSON, "<(.*?)>", 1)});
  const std::vector<Entity> inner = spaced.detect("x< \u3000李 四\u3000 >");
  EXPECT_EQ(texts_of(inner), std::vector<std::string>{"李 四"});
  // "x", "<", a space and U+3000 come first, so the trimmed value starts at 4. It ends at 7
  // because the inner space is counted.
  EXPECT_EQ(std::make_pair(inner.at(0).start, inner.at(0).end), std::make_pair(std::int64_t{4}, std::int64_t{7}));
}

TEST(RulePackDetect, SkipsWhiteSpaceGroupsMissingGroupsAndUnsetGroups) {
  // Each of the three patterns does match the text below, so it is the group that yields nothing:
  // one is empty once trimmed, one asks for group 2 of a pattern without groups, and one is an
  // optional group that took no part in the match.
  const RulePack pack("test", "1",
                      {make_rule("blank", EntityType::PERSON, "x(\\s+)y", 1),
                       make_rule("absent", EntityType::PERSON, "abc", 2),
                       make_rule("unset", EntityType::PERSON, "q(z)?r", 1)});
  EXPECT_TRUE(pack.detect("x \u3000 y abc qr").empty());
}

TEST(RulePackDetect, ValidatorFiltersTrimmedValue) {
  const RulePack pack("test", "1", {make_rule("ip", EntityType::IP_ADDRESS, "\\S+", 0, &validate_ipv4)});
  EXPECT_EQ(texts_of(pack.detect("10.0.0.1 300.1.1.1 x 8.8.8.8")), (std::vector<std::string>{"10.0.0.1", "8.8.8.8"}));
}

// A rule whose matches begin near one of its literals is searched only up to the literal's last
// occurrence: a match that starts exactly there is still found, and so are the next rule's.
TEST(RulePackDetect, SearchBoundedByTheLastLiteralStillFindsEveryMatch) {
  RulePrefilter near_x;
  near_x.any = {"x"};
  near_x.within = 2;
  const RulePack pack("test", "1",
                      {CompiledRule{"x_digits", EntityType::PATIENT_ID, Severity::HIGH, 0.9,
                                    std::make_shared<const RuleRegex>("x[0-9]+"), 0, nullptr, near_x},
                       make_rule("z_digit", EntityType::PATIENT_ID, "z[0-9]")});
  RuleScanStats stats;
  // The last "x" is at offset 3, exactly where "x22" begins, so a bound one place too early would
  // lose that match. "z1" and "z2" lie beyond it and are found only if the bound ends with the
  // first rule.
  const std::vector<Entity> found = pack.detect("x1 x22 then z1 and z2", std::nullopt, &stats);
  EXPECT_EQ(texts_of(found), (std::vector<std::string>{"x1", "x22", "z1", "z2"}));
  // Stopping at the bound is an ordinary end of the search and must not be counted as a match
  // limit hit.
  EXPECT_EQ(stats.match_limit_hits, 0u);
}

// Single-byte literals are noted during the pass over the text unless one byte stands for two
// of them (here "c" in any case and "C" exactly), when each is searched for separately.
TEST(RulePackDetect, SingleByteLiteralsSharingAByteStillGateTheirRules) {
  RulePrefilter any_c;
  any_c.any = {"c"};
  RulePrefilter exact_c;
  exact_c.any = {"C"};
  exact_c.exact_case = true;
  using Texts = std::vector<std::string>;
  // The first round has one rule, so the byte "C" stands for a single literal. The second adds a
  // rule that claims the same byte in exact case. Findings of the first rule must be the same in
  // both rounds, with those of the second rule after them.
  for (const bool shared : {false, true}) {
    std::vector<CompiledRule> rules{CompiledRule{"any_case", EntityType::PATIENT_ID, Severity::HIGH, 0.9,
                                                 std::make_shared<const RuleRegex>("(?i:c)[0-9]"), 0, nullptr, any_c}};
    if (shared) {
      rules.push_back(CompiledRule{"upper", EntityType::PATIENT_ID, Severity::HIGH, 0.9,
                                   std::make_shared<const RuleRegex>("C[0-9]"), 0, nullptr, exact_c});
    }
    const RulePack pack("test", "1", std::move(rules));
    EXPECT_EQ(texts_of(pack.detect("C1 then c2")), shared ? (Texts{"C1", "c2", "C1"}) : (Texts{"C1", "c2"}));
    EXPECT_EQ(texts_of(pack.detect("only C4")), shared ? (Texts{"C4", "C4"}) : (Texts{"C4"}));
    // Both rounds expect one finding: the second rule's literal and pattern are both upper case,
    // so "c3" can come only from the first.
    EXPECT_EQ(texts_of(pack.detect("only c3")), Texts{"c3"});
  }
}

TEST(RulePackDetect, OrdersByRuleThenMatchAndHonoursSelection) {
  const RulePack pack("test", "1",
                      {make_rule("digits", EntityType::PATIENT_ID, "\\d+"),
                       make_rule("words", EntityType::PERSON, "[a-z]+")});
  const std::string text = "ab 12 cd 34";
  // Findings are grouped by rule, in pack order, and are sorted by position only within a rule.
  // That is why "12" comes before "ab", although "ab" stands first in the text.
  EXPECT_EQ(texts_of(pack.detect(text)), (std::vector<std::string>{"12", "34", "ab", "cd"}));
  EXPECT_EQ(texts_of(pack.detect(text, std::set<EntityType>{EntityType::PERSON})),
            (std::vector<std::string>{"ab", "cd"}));
  // An empty selection is not the same as no selection: it admits no type at all, while leaving
  // the argument out admits every type.
  EXPECT_TRUE(pack.detect(text, std::set<EntityType>{}).empty());
}

// Offsets count code points however wide the characters before a finding are, and findings of
// one rule arrive in order while the pack walks the text once.
TEST(RulePackDetect, CountsCodePointsPastCharactersOfEveryWidth) {
  const RulePack pack("test", "1", {make_rule("mark", EntityType::PERSON, "(X)", 1)});
  const std::string pieces[] = {"a", "é", "张", "😀", " "};
  std::string text;
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 60; ++i) {
    text += pieces[(i * 7) % 5];
    // Marks follow the pieces at i = 4, 13, 22 and so on. As 9 and 5 share no factor, each of the
    // five pieces, one to four bytes wide, comes directly before a mark at least once.
    if (i % 9 == 4) {
      // Must be taken before the "X" is appended, so that the count is the offset of the mark
      // itself. The first is 5; the second is 15, from 14 pieces and one earlier mark.
      expected.push_back(static_cast<std::int64_t>(code_point_count(text)));
      text += "X";
    }
  }
  std::vector<std::int64_t> starts;
  for (const Entity& finding : pack.detect(text)) starts.push_back(finding.start);
  EXPECT_EQ(starts, expected);
}

TEST(RulePackDetect, EmptyMatchesAdvanceOneCodePoint) {
  const RulePack pack("test", "1", {make_rule("maybe", EntityType::PERSON, "(张?)", 1)});
  // The pattern matches emptily at "李" and "王". Such a match gives no finding, and the search must
  // then move on by a whole character, since one byte further would land inside a three-byte
  // sequence.
  const std::vector<Entity> found = pack.detect("李张王张");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].start, 1);
  EXPECT_EQ(found[1].start, 3);
}

TEST(RulePackDetect, GroupInsideLookaheadMapsOffsetsCorrectly) {
  // Group spans can precede earlier findings' ends; offsets must still be right.
  const RulePack pack("test", "1", {make_rule("ahead", EntityType::PERSON, "(?=(\\p{Han}{3}))\\p{Han}", 1)});
  const std::vector<Entity> found = pack.detect("一二三四");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "一二三");
  // The first match consumes only "一" while its group spans 0..3, so the second finding, 1..4,
  // starts before the first one ends. An offset counter that only moves forward from the last end
  // would get this wrong. At "三" too few characters remain for a third.
  EXPECT_EQ(found[1].start, 1);
  EXPECT_EQ(found[1].end, 4);
}

TEST(RulePackDetect, UnicodeClassesAndCaselessMatching) {
  const RulePack pack("test", "1",
                      {make_rule("digits", EntityType::PHONE, "\\d{3}"),
                       make_rule("caseless", EntityType::PERSON, "(?i)straße"),
                       make_rule("space", EntityType::DATE, "a\\sb")});
  // Case folding is one character to one character: "ß" pairs with "ẞ" but not with "SS", so
  // "STRASSE" is not found. The digit class takes full-width digits, and the space class takes
  // U+3000.
  EXPECT_EQ(texts_of(pack.detect("１２３ STRASSE STRAẞE a\u3000b")),
            (std::vector<std::string>{"１２３", "STRAẞE", "a\u3000b"}));
}

TEST(RulePackDetect, PathologicalPatternHitsLimitWithoutFindings) {
  // The nested repeats can split a run of letters in exponentially many ways, and the "!" at the
  // end keeps "$" from ever matching, so the regex engine tries them until it reaches its limit.
  // The second rule shows that the scan goes on to later rules.
  const RulePack pack("test", "1",
                      {make_rule("evil", EntityType::PERSON, "(\\w+\\s?)+$"),
                       make_rule("fine", EntityType::PHONE, "!")});
  const std::string text = std::string(5000, 'a') + "!";
  RuleScanStats stats;
  const std::vector<Entity> found = pack.detect(text, std::nullopt, &stats);
  EXPECT_EQ(texts_of(found), (std::vector<std::string>{"!"}));
  // One hit for the whole scan, although thousands of other starting points remain: the rule is
  // given up for this text after its first hit.
  EXPECT_EQ(stats.match_limit_hits, 1);
  EXPECT_EQ(pack.match_limit_hits(), 1u);
  // Copies share one hit counter, so a scan through the copy raises the count of the original to
  // 2, even when no stats object is passed.
  const RulePack copy = pack;
  copy.detect(text);
  EXPECT_EQ(pack.match_limit_hits(), 2u);
}

TEST(RulePackDetect, MalformedBytesCountOneCodePointEach) {
  const RulePack pack("test", "1", {make_rule("digits", EntityType::PHONE, "\\d+")});
  const std::vector<Entity> found = pack.detect(std::string("\xff\xfe张42"));
  ASSERT_EQ(found.size(), 1u);
  // Each of the two stray bytes counts as one code point and "张" as a third, so "42" spans 3..5.
  EXPECT_EQ(found[0].start, 3);
  EXPECT_EQ(found[0].end, 5);
}

// ------------------------------------------------------------------------------------------------
// Loading

std::string pack_with(const std::string& rule) {
  // Wraps one or more comma-separated rule objects in an otherwise valid pack, so that a load
  // error can only come from the rules. The raw string needs no escapes for the JSON quotes.
  return R"J({"pack_id":"t","version":"9","rules":[)J" + rule + "]}";
}

TEST(RulePackLoad, ReadsFieldsAndAcceptsNumericStrings) {
  TemporaryFolder folder;
  const auto path = folder.path() / "pack.json";
  // Rule "a" gives severity and confidence as strings, which load like numbers. The others differ
  // in how the validator is named: an unknown name, null and an empty string.
  write_file(path, pack_with(R"J({"id":"a","entity_type":"PHONE","severity":"4","confidence":"0.85","pattern":"(\\d+)","group":1,"validator":"ipv4"},
                                 {"id":"b","entity_type":"EMAIL","severity":5,"confidence":1,"pattern":"@","validator":"nope"},
                                 {"id":"c","entity_type":"DATE","severity":2,"confidence":0.5,"pattern":"x","validator":null},
                                 {"id":"d","entity_type":"URL","severity":3,"confidence":0.5,"pattern":"y","validator":""})J"));
  const RulePack pack = RulePack::load(path);
  EXPECT_EQ(pack.pack_id(), "t");
  EXPECT_EQ(pack.version(), "9");
  ASSERT_EQ(pack.rules().size(), 4u);
  const CompiledRule& first = pack.rules()[0];
  EXPECT_EQ(first.rule_id, "a");
  EXPECT_EQ(first.entity_type, EntityType::PHONE);
  EXPECT_EQ(first.severity, Severity::HIGH);
  EXPECT_DOUBLE_EQ(first.confidence, 0.85);
  EXPECT_EQ(first.group, 1);
  EXPECT_EQ(first.validator, &validate_ipv4);
  EXPECT_EQ(pack.rules()[1].group, 0);
  // None of the three forms makes loading fail. Such a rule simply runs without a validator, so a
  // misspelt name raises no error.
  for (std::size_t index = 1; index < 4; ++index) EXPECT_EQ(pack.rules()[index].validator, nullptr);
}

// A key-and-value rule types each finding by its key's header class; keys without one, and values
// that are themselves field labels, give nothing; a selection filters finding by finding.
TEST(RulePackDetect, KeyRulesTakeTheirTypesFromTheKeys) {
  // The type given here is only a placeholder for findings, since each takes its type from its
  // key. Of the five pairs in the text, "dose" has no header class and "性别" is itself a label,
  // which leaves three findings.
  CompiledRule rule = make_rule("kv", EntityType::UNKNOWN_SENSITIVE, "(\\w+)=(\\S+)", 2);
  rule.key_group = 1;
  const RulePack pack("test", "1", {rule});
  const std::vector<Entity> found = pack.detect("mrn=AB12345 dose=5mg phone=13800138000 姓名=性别 name=张三");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "AB12345");
  EXPECT_EQ(found[0].entity_type, EntityType::PATIENT_ID);
  // The severity comes with the type found from the key and replaces the HIGH that make_rule set.
  EXPECT_EQ(found[0].severity, Severity::CRITICAL);
  EXPECT_EQ(found[1].entity_type, EntityType::PHONE);
  EXPECT_EQ(found[2].text, "张三");
  EXPECT_EQ(found[2].entity_type, EntityType::PERSON);
  // The rule's own type is not in the selection, yet the rule must still run, because the types of
  // its findings are known only after matching.
  EXPECT_EQ(texts_of(pack.detect("mrn=AB12345 name=张三", std::set<EntityType>{EntityType::PERSON})),
            std::vector<std::string>{"张三"});

  TemporaryFolder folder;
  write_file(folder.path() / "pack.json",
             pack_with(R"J({"id":"kv","entity_type":"UNKNOWN_SENSITIVE","severity":4,"confidence":0.9,)J"
                       R"J("pattern":"(\\w+)=(\\S+)","group":2,"key_group":1})J"));
  EXPECT_EQ(RulePack::load(folder.path() / "pack.json").rules()[0].key_group, 1);
}

TEST(RulePackLoad, FailsWithTheReason) {
  TemporaryFolder folder;
  struct Case {
    std::string content;
    std::string reason;
  };
  // Left without its braces, so that each case can add one faulty field to an otherwise valid
  // rule.
  const std::string good = R"J("id":"r","entity_type":"PHONE","severity":3,"confidence":0.9,"pattern":"\\d")J";
  // One pass over a text tracks at most eight classes of characters for the window conditions.
  std::string nine_character_classes = R"J({"pack_id":"p","version":"1","rules":[)J";
  // Runs from "a" to "i", giving nine rules with a different one-character class each, one more
  // than a pack may hold.
  for (char c = 'a'; c < 'j'; ++c) {
    if (c != 'a') nine_character_classes += ",";
    nine_character_classes += "{" + good + R"J(,"prefilter":{"char_window":[")J" + std::string(1, c) + R"J(",2,5]}})J";
  }
  nine_character_classes += "]}";
  // Each case holds one fault and a part of the message it must produce. A confidence of "nan" is
  // refused although many number parsers read it, and a word as severity is reported as out of
  // range. The pattern "(?<=a+)b" fails to compile because its lookbehind has no upper length.
  const Case cases[] = {
      {"{not json", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"J({"version":"1","rules":[]})J", "lacks the required key \"pack_id\""},
      {R"J({"pack_id":"p","rules":[]})J", "lacks the required key \"version\""},
      {R"J({"pack_id":"p","version":"1"})J", "lacks the required key \"rules\""},
      {pack_with(R"J({"entity_type":"PHONE","severity":3,"confidence":0.9,"pattern":"x"})J"), "lacks the required key \"id\""},
      {pack_with("{" + good + R"J(,"key_group":"first"})J"), "has a key group that is not a group number"},
      {pack_with(R"J({"id":"r","severity":3,"confidence":0.9,"pattern":"x"})J"), "lacks the required key \"entity_type\""},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","confidence":0.9,"pattern":"x"})J"), "lacks the required key \"severity\""},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":3,"pattern":"x"})J"), "lacks the required key \"confidence\""},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":3,"confidence":0.9})J"), "lacks the required key \"pattern\""},
      {pack_with(R"J({"id":"r","entity_type":"PHONEY","severity":3,"confidence":0.9,"pattern":"x"})J"), "unknown entity type"},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":6,"confidence":0.9,"pattern":"x"})J"), "severity outside 1 to 5"},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":0,"confidence":0.9,"pattern":"x"})J"), "severity outside 1 to 5"},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":"high","confidence":0.9,"pattern":"x"})J"), "severity outside 1 to 5"},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":3,"confidence":"sure","pattern":"x"})J"), "confidence that is not a number"},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":3,"confidence":"nan","pattern":"x"})J"), "confidence that is not a number"},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":3,"confidence":0.9,"pattern":"(a"})J"), "does not compile"},
      {pack_with(R"J({"id":"r","entity_type":"PHONE","severity":3,"confidence":0.9,"pattern":"(?<=a+)b"})J"), "does not compile"},
      {pack_with("{" + good + R"J(,"group":"first"})J"), "group"},
      {pack_with("{" + good + R"J(,"prefilter":["x"]})J"), "prefilter that is not an object"},
      {pack_with("{" + good + R"J(,"prefilter":{"any":"x"}})J"), "\"any\" that is not an array"},
      {pack_with("{" + good + R"J(,"prefilter":{"any":["x",""]}})J"), "literal that is not a non-empty string"},
      {pack_with("{" + good + R"J(,"prefilter":{"also_any":[3]}})J"), "literal that is not a non-empty string"},
      {pack_with("{" + good + R"J(,"prefilter":{"digits":-1}})J"), "\"digits\" that is not a count"},
      {pack_with("{" + good + R"J(,"prefilter":{"within":"near"}})J"), "\"within\" that is not a count"},
      {pack_with("{" + good + R"J(,"prefilter":{"digit_pair":[3]}})J"), "\"digit_pair\" that is not two counts"},
      {pack_with("{" + good + R"J(,"prefilter":{"exact_case":"yes"}})J"), "\"exact_case\" that is not true or false"},
      {pack_with("{" + good + R"J(,"prefilter":{"digit_window":[11,-1]}})J"), "\"digit_window\" that is not two counts"},
      {pack_with("{" + good + R"J(,"prefilter":{"char_window":[":",2]}})J"), "\"char_window\" that is not ASCII characters"},
      {pack_with("{" + good + R"J(,"prefilter":{"char_window":["é",2,5]}})J"), "\"char_window\" that is not ASCII characters"},
      {pack_with("{" + good + "}").substr(0, 40), "not valid JSON"},
      {nine_character_classes, "more than eight character-window classes"},
  };
  for (const Case& item : cases) {
    const auto path = folder.path() / "pack.json";
    write_file(path, item.content);
    try {
      RulePack::load(path);
      // Reached only when load did not throw. It records a failure without leaving the loop, so
      // the remaining cases are still tried.
      ADD_FAILURE() << "loaded: " << item.content;
    } catch (const RulePackError& error) {
      EXPECT_NE(std::string(error.what()).find(item.reason), std::string::npos) << error.what();
    }
  }
}

// The defaults set no condition, so a case names only what it tests. A within of -1 means no
// distance is promised, whereas 0 is a real distance: a match begins at the literal itself.
RulePrefilter prefilter(std::vector<std::string> any, std::vector<std::string> also_any = {}, std::uint32_t digits = 0,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> digit_pair = std::nullopt,
                        std::int64_t within = -1, bool exact_case = false,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> digit_window = std::nullopt,
                        std::optional<CharWindow> char_window = std::nullopt) {
  // The braces fill the fields by position, so this order must follow the order of declaration in
  // RulePrefilter.
  return RulePrefilter{std::move(any), std::move(also_any), digits,      digit_pair,
                       within,         exact_case,          digit_window, std::move(char_window)};
}

CompiledRule filtered_rule(const std::string& pattern, RulePrefilter prefilter, int group = 0) {
  CompiledRule rule = make_rule("r", EntityType::PERSON, pattern, group);
  rule.prefilter = std::move(prefilter);
  return rule;
}

// The pack is a temporary that lives until the end of the statement; texts_of copies the strings,
// so the result does not depend on it.
std::vector<std::string> found_with(const CompiledRule& rule, const std::string& text) {
  return texts_of(RulePack("t", "1", {rule}).detect(text));
}

TEST(RulePackPrefilter, SkipsRulesWhoseLiteralsOrDigitsAreAbsent) {
  struct Case {
    RulePrefilter prefilter;
    const char* text;
    bool runs;
  };
  // One literal of the first list is enough, but a second list, when given, must supply one as
  // well. Digit counts mean unbroken runs, so "12 Smith 34" has no run of three. A digit before a
  // literal counts as a word boundary, hence "1name" passes. In the windows, "138 0013 8000" spans
  // exactly 13 code points, and a second space makes it 14, leaving at most 10 digits in reach.
  const Case cases[] = {
      {prefilter({"name"}), "NAME Smith", true},
      {prefilter({"name"}), "Smith", false},
      {prefilter({"\\bname"}), "surname Smith", false},
      {prefilter({"\\bname"}), "1name Smith", true},
      {prefilter({"name\\b"}), "names Smith", false},
      {prefilter({"姓名", "name"}), "患者姓名 Smith", true},
      {prefilter({"姓名"}, {":", "："}), "姓名 Smith", false},
      {prefilter({"姓名"}, {":", "："}), "姓名： Smith", true},
      {prefilter({}, {}, 3), "12 Smith 34", false},
      {prefilter({}, {}, 3), "123 Smith", true},
      {prefilter({"x"}, {}, 3), "x12 Smith", false},
      // Runs of at least 3 and 4 digits with exactly one character (of any width) between them.
      {prefilter({}, {}, 0, std::pair(3u, 4u)), "Smith 555-0132", true},
      {prefilter({}, {}, 0, std::pair(3u, 4u)), "Smith 555\u30000132", true},
      {prefilter({}, {}, 0, std::pair(3u, 4u)), "Smith 555 - 0132", false},
      {prefilter({}, {}, 0, std::pair(3u, 4u)), "Smith 55-0132, 5550-132", false},
      // The search starts one code point before the first "mi": "Smith" still begins there.
      {prefilter({"mi"}, {}, 0, std::nullopt, 1), "张三 Smith", true},
      // Caseless matching pairs s with U+017F and k with U+212A: such text runs every rule.
      {prefilter({"smith"}), "\u017Fmith Smith", true},
      {prefilter({"zzz"}), "\u212A Smith", true},
      // Exact case: the literal as written, one byte or several, the word-boundary marks kept.
      {prefilter({"\\bSmith\\b"}, {}, 0, std::nullopt, -1, true), "smith, Smith", true},
      {prefilter({"\\bSmith\\b"}, {}, 0, std::nullopt, -1, true), "SMITH, Smithy", false},
      {prefilter({"Q", "mi"}, {}, 0, std::nullopt, -1, true), "q Smith", true},
      {prefilter({"Q", "MI"}, {}, 0, std::nullopt, -1, true), "q Smith", false},
      // Eleven digits within thirteen code points (of any width), wherever the runs break.
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::pair(11u, 13u)), "Smith 138 0013 8000", true},
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::pair(11u, 13u)), "Smith 138\u30000013\u30008000", true},
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::pair(11u, 13u)), "Smith 138  0013 8000", false},
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::pair(11u, 13u)), "Smith 2023-01-05 12:30, 7 mg", false},
      // Five of ":" and "-" within thirteen code points; the class may mix them.
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::nullopt, CharWindow{":-", 5, 13}), "Smith 0a:1b-2c:3d:4e:5f", true},
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::nullopt, CharWindow{":-", 5, 13}), "Smith 2023-01-05 10:30:00", false},
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::pair(4u, 4u), CharWindow{":-", 2, 3}), "Smith 1234 :-", true},
      {prefilter({}, {}, 0, std::nullopt, -1, false, std::pair(4u, 4u), CharWindow{":-", 2, 3}), "Smith 12:34 -", false},
  };
  for (const Case& item : cases) {
    // Every text contains "Smith" in the pattern's own case, so a missing finding can only mean
    // that the prefilter held the rule back.
    const std::vector<std::string> found = found_with(filtered_rule("Smith", item.prefilter), item.text);
    EXPECT_EQ(found.size(), item.runs ? 1u : 0u) << item.text;
  }
}

TEST(RulePackPrefilter, OneLiteralCanBeExactForOneRuleAndCaselessForAnother) {
  // Both patterns would match "smith" in any case, so only the prefilters can tell the rules
  // apart. One literal must therefore be tracked separately for each way of comparing.
  CompiledRule exact = filtered_rule("(?i)smith", prefilter({"SMITH"}, {}, 0, std::nullopt, -1, true));
  CompiledRule caseless = filtered_rule("(?i)smith", prefilter({"SMITH"}));
  exact.rule_id = "exact";
  caseless.rule_id = "caseless";
  const std::vector<Entity> found = RulePack("t", "1", {exact, caseless}).detect("smith");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rule_id, "caseless");
}

TEST(RulePackPrefilter, WithinStartsNearTheFirstLiteralAndKeepsLookbehind) {
  // The search starts at the first "mrn"; the lookbehind still sees the text before it, and the
  // "x" before that is skipped, as the prefilter promised no match begins there.
  const CompiledRule rule = filtered_rule("(?<=: )(?i:mrn) (\\d+)|x(\\d+)", prefilter({"mrn"}, {}, 0, std::nullopt, 0), 1);
  // "MRN" meets the caseless literal and follows ": ", so 123 is found. The second "mrn" follows a
  // comma and fails the lookbehind, so 45 is not.
  EXPECT_EQ(found_with(rule, "x9 id: MRN 123, mrn 45"), (std::vector<std::string>{"123"}));
  // Each occurrence is tried in turn, also after a match.
  EXPECT_EQ(found_with(rule, "a: mrn 12 b: mrn 34; mrn 5"), (std::vector<std::string>{"12", "34"}));
  const RulePack pack("t", "1", {rule});
  const std::vector<Entity> found = pack.detect("患者 ID: mrn 77");
  ASSERT_EQ(found.size(), 1u);
  // Offsets count from the start of the text, not from where the search began. "77" is at byte 15
  // but at code point 11, since "患" and "者" take three bytes each.
  EXPECT_EQ(found[0].start, 11);
  EXPECT_EQ(found[0].end, 13);
}

TEST(RulePackLoad, MissingFileAndFolderFail) {
  TemporaryFolder folder;
  // A path that cannot be read as a file, whether absent or a folder, must give the same error
  // type as bad content, so callers need only one handler.
  EXPECT_THROW(RulePack::load(folder.path() / "absent.json"), RulePackError);
  EXPECT_THROW(RulePack::load(folder.path()), RulePackError);
}

}  // namespace
}  // namespace larkspan
