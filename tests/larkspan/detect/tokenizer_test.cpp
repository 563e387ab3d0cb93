/*
 * Checks a WordPiece subword tokenizer, from its JSON definition to the ids and code point offsets
 * it returns. All tests but the last start from small_definition(), a hand-sized vocabulary that
 * some of them edit first, hand it to SubwordTokenizer::from_json and check the encoding or the
 * error that comes back. The last test loads the shipped definition through from_file and compares
 * with recorded ids. Expected numbers are therefore tied either to the order of the small token
 * list or to the shipped file, and changing one of these means redoing its numbers.
 */
#include "larkspan/detect/tokenizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;

Json small_definition() {
  Json vocab = Json::object();
  // A token's id is its position in this list, so [CLS] is 2 and [SEP] is 3, the numbers that the
  // post_processor entry repeats. The expected ids in the tests rely on this order; a new token
  // belongs at the end, or the ids after it shift.
  const char* tokens[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "患", "者", "张", "三", "John", "Sm",
                          "##ith", ",", "，", "：", ".", "hi", "##😀", "cafe", "Ａ"};
  std::int64_t id = 0;
  for (const char* t : tokens) vocab[t] = id++;
  // Case and accents are kept, and a word of more than 12 characters counts as unknown. The 15
  // letters of "Smithsmithsmith" exceed that limit, while the 8 of "Smithith" stay under it and
  // are split into pieces.
  return Json{{"version", "1.0"},
              {"truncation", nullptr},
              {"normalizer",
               {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                {"strip_accents", false}, {"lowercase", false}}},
              {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
              {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
              {"model",
               {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                {"max_input_chars_per_word", 12}, {"vocab", vocab}}}};
}

struct OffsetCase {
  const char* name;
  std::string text;
  std::vector<std::int64_t> ids;  // without [CLS] and [SEP]
  // Half-open ranges, in code points of the source text rather than bytes, one for each entry of
  // ids and in the same order.
  Offsets offsets;
};

TEST(SubwordTokenizer, IdsAndCodePointOffsets) {
  const SubwordTokenizer tok = SubwordTokenizer::from_json(small_definition());
  // In "John Smith," the word John gives [0,4), the space gives nothing, Smith splits into "Sm" at
  // [5,7) and "##ith" at [7,10), and the comma is [10,11). "😀😀" is one [UNK] because the
  // vocabulary has the emoji only as a continuation piece, so no piece can start the word.
  const std::vector<OffsetCase> cases = {
      {"cjk", "患者张三", {4, 5, 6, 7}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {"latin pieces and punctuation", "John Smith,", {8, 9, 10, 11}, {{0, 4}, {5, 7}, {7, 10}, {10, 11}}},
      {"mixed without spaces", "张三John", {6, 7, 8}, {{0, 1}, {1, 2}, {2, 6}}},
      {"full-width punctuation", "患者：张三，", {4, 5, 13, 6, 7, 12}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}},
      // Full-width letters are not folded: an unknown word is one [UNK] over its whole span.
      {"full-width letters", "ＭＲＮ：Ａ", {1, 13, 18}, {{0, 3}, {3, 4}, {4, 5}}},
      {"emoji inside a word", "hi😀 三", {15, 16, 7}, {{0, 2}, {2, 3}, {4, 5}}},
      {"emoji alone", "😀😀", {1}, {{0, 2}}},
      {"ideographic space and tabs", "\u3000张\t三\n", {6, 7}, {{1, 2}, {3, 4}}},
      {"removed format character keeps source offsets", "Jo\u200Bhn.", {8, 14}, {{0, 5}, {5, 6}}},
      {"overlong word", "Smithsmithsmith", {1}, {{0, 15}}},
      // Longer than every vocabulary entry: the pieces are still found.
      {"word longer than any entry", "Smithith", {9, 10, 10}, {{0, 2}, {2, 5}, {5, 8}}},
      {"empty", "", {}, {}},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenEncoding enc = tok.encode(c.text);
    // The tables list content tokens only, so the ids of [CLS] and [SEP] are added round them
    // here. For the empty text this leaves exactly {2, 3}.
    std::vector<std::int64_t> expected_ids = {2};
    expected_ids.insert(expected_ids.end(), c.ids.begin(), c.ids.end());
    expected_ids.push_back(3);
    // The added special tokens cover no source text and carry the empty range {0, 0}, which keeps
    // offsets as long as ids.
    Offsets expected_offsets = {{0, 0}};
    expected_offsets.insert(expected_offsets.end(), c.offsets.begin(), c.offsets.end());
    expected_offsets.emplace_back(0, 0);
    EXPECT_EQ(enc.ids, expected_ids);
    EXPECT_EQ(enc.offsets, expected_offsets);
    EXPECT_EQ(enc.type_ids, std::vector<std::int64_t>(expected_ids.size(), 0));
    EXPECT_EQ(enc.attention_mask, std::vector<std::int64_t>(expected_ids.size(), 1));
    EXPECT_TRUE(enc.overflowing.empty());
    // The decoded overload must agree with the UTF-8 one. The temporary behind the view lives
    // until the end of this statement, long enough for the call but not for a view kept in a
    // variable.
    const TokenEncoding decoded = tok.encode(std::u32string_view(to_utf32(c.text)));
    EXPECT_EQ(decoded.ids, enc.ids);
    EXPECT_EQ(decoded.offsets, enc.offsets);
  }
  // With false as second argument the special tokens are left out, so only the two content ids
  // remain.
  EXPECT_EQ(tok.encode("患者", false).ids, (std::vector<std::int64_t>{4, 5}));
}

TEST(SubwordTokenizer, LowercaseAndAccentStripping) {
  Json def = small_definition();
  def["normalizer"]["lowercase"] = true;
  def["normalizer"].erase("strip_accents");  // follows lower-casing
  const SubwordTokenizer tok = SubwordTokenizer::from_json(def);
  const TokenEncoding enc = tok.encode("CAFÉ");
  // "CAFÉ" is lower-cased and loses its accent, which makes it "cafe", id 17, between the two
  // special tokens.
  EXPECT_EQ(enc.ids, (std::vector<std::int64_t>{2, 17, 3}));
  // Offsets refer to the text as given, so the match still covers its four code points, whatever
  // normalization did in between.
  EXPECT_EQ(enc.offsets[1], (std::pair<std::size_t, std::size_t>{0, 4}));
}

TEST(SubwordTokenizer, TruncationKeepsOverflowWindowsWithStride) {
  SubwordTokenizer tok = SubwordTokenizer::from_json(small_definition());
  tok.enable_truncation(6, 1);  // four content tokens per window, each window one token back
  // Ten content tokens, numbered 0 to 9. Windows hold four and advance by 4 - 1 = 3, so they cover
  // 0..3, 3..6 and 6..9: the first is the result itself, the other two are in overflowing.
  const TokenEncoding enc = tok.encode("患者张三患者张三患者");
  ASSERT_EQ(enc.ids.size(), 6u);
  // Index 0 is [CLS], so the window's content sits at indices 1 to 4. Every character here is one
  // token, which makes an offset's start equal to the token number.
  EXPECT_EQ(enc.offsets[1].first, 0u);
  EXPECT_EQ(enc.offsets[4].first, 3u);
  ASSERT_EQ(enc.overflowing.size(), 2u);
  EXPECT_EQ(enc.overflowing[0].offsets[1].first, 3u);
  EXPECT_EQ(enc.overflowing[0].ids.front(), 2);
  EXPECT_EQ(enc.overflowing[0].ids.back(), 3);
  EXPECT_EQ(enc.overflowing[1].offsets[1].first, 6u);
  EXPECT_EQ(enc.overflowing[1].ids.size(), 6u);  // tokens 6..9

  // A length of 2 is used up by [CLS] and [SEP], leaving no room for content.
  EXPECT_THROW(tok.enable_truncation(2, 0), std::invalid_argument);
  // A stride of 4 equals the content size of a window, so the next window would not advance.
  EXPECT_THROW(tok.enable_truncation(6, 4), std::invalid_argument);
  tok.enable_truncation(512, 64);
  EXPECT_TRUE(tok.encode("患者张三患者张三患者").overflowing.empty());
}

TEST(SubwordTokenizer, TemplateProcessingMatchesBertProcessing) {
  Json def = small_definition();
  // special_tokens is empty, so the template itself gives no numeric ids for [CLS] and [SEP]; the
  // result must still match the BertProcessing form, which spells out 2 and 3.
  def["post_processor"] = Json::parse(R"({"type":"TemplateProcessing",
    "single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
              {"SpecialToken":{"id":"[SEP]","type_id":0}}],
    "pair":[], "special_tokens":{}})");
  const TokenEncoding a = SubwordTokenizer::from_json(def).encode("John，张三");
  const TokenEncoding b = SubwordTokenizer::from_json(small_definition()).encode("John，张三");
  EXPECT_EQ(a.ids, b.ids);
  EXPECT_EQ(a.offsets, b.offsets);
}

TEST(SubwordTokenizer, UnsupportedDefinitionsFailClearly) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the valid definition, so that one deviation is tested at a time.
    std::function<void(Json&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"model type", [](Json& d) { d["model"]["type"] = "BPE"; }, "unsupported tokenizer model type: BPE"},
      {"no model type", [](Json& d) { d["model"].erase("type"); }, "unsupported tokenizer model type: (none)"},
      {"normalizer", [](Json& d) { d["normalizer"] = {{"type", "NFKC"}}; }, "unsupported tokenizer normalizer type: NFKC"},
      {"pre-tokenizer", [](Json& d) { d["pre_tokenizer"] = {{"type", "Metaspace"}}; },
       "unsupported tokenizer pre_tokenizer type: Metaspace"},
      {"post-processor", [](Json& d) { d["post_processor"] = {{"type", "RobertaProcessing"}}; },
       "unsupported tokenizer post_processor type: RobertaProcessing"},
      {"unknown token missing", [](Json& d) { d["model"]["unk_token"] = "<unk>"; },
       "tokenizer.json: unknown token <unk> is not in the vocabulary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json def = small_definition();
    c.change(def);
    try {
      (void)SubwordTokenizer::from_json(def);
      // Reached only if the definition was accepted. ADD_FAILURE records the failure and lets the
      // loop go on to the next case.
      ADD_FAILURE() << "accepted";
    } catch (const TokenizerError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  testing::TemporaryFolder folder;
  testing::write_file(folder.path() / "tokenizer.json", "{not json");
  // Unparsable content and an absent file are both reported as TokenizerError, so a caller has one
  // type to catch.
  EXPECT_THROW(SubwordTokenizer::from_file(folder.path() / "tokenizer.json"), TokenizerError);
  EXPECT_THROW(SubwordTokenizer::from_file(folder.path() / "missing.json"), TokenizerError);
}

TEST(SubwordTokenizer, MalformedUtf8IsAnArgumentError) {
  const SubwordTokenizer tok = SubwordTokenizer::from_json(small_definition());
  // The bytes FF and FE occur nowhere in valid UTF-8. The fault lies in the text and not in the
  // definition, hence a different exception type than above.
  EXPECT_THROW(tok.encode("\xff\xfe"), std::invalid_argument);
}

// Expected ids come from tools/model/wordpiece.py, which agrees with the JavaScript reference
// implementation of the format (tools/model/tokenizer_oracle.mjs) on these strings.
TEST(SubwordTokenizer, ShippedDefinitionMatchesTheTrainingTokenizer) {
  const SubwordTokenizer tok =
      SubwordTokenizer::from_file(std::filesystem::path(LARKSPAN_SHIPPED_MODEL_DIR) / "tokenizer.json");
  struct Golden {
    std::string text;
    std::vector<std::int64_t> ids;
  };
  // The ids include the special tokens at both ends. In the last case the zero-width space inside
  // "John" disappears, giving the same pieces 7663 and 6269 as the plain name in the first case.
  const std::vector<Golden> cases = {
      {"患者张三于昨日入院。Patient Name: John Smith, phone 13800138000",
       {2, 537, 975, 507, 100, 131, 611, 597, 203, 1253, 93, 11728, 11708, 29, 7663, 6269, 9010, 2923, 15,
        11982, 1427, 1560, 1402, 1476, 1400, 1328, 3}},
      {"Seen today with her husband John.",
       {2, 11757, 12045, 12071, 7016, 11903, 7663, 6269, 17, 3}},
      {"家庭住址：北京市朝阳区建国路88号阳光小区3栋2单元501室",
       {2, 420, 495, 170, 342, 1322, 252, 139, 473, 640, 1244, 255, 500, 337, 1149, 1577, 290, 1244, 201,
        434, 255, 22, 671, 21, 261, 198, 1501, 1329, 416, 3}},
      {"ＭＲＮ：ＡＢ１２３４５",
       {2, 1, 1322, 1, 3}},
      {"Email: zhang.wei1985@163.com；电话(010)12345678",
       {2, 11654, 29, 12083, 1991, 17, 5338, 1377, 1438, 1570, 34, 1433, 1331, 17, 2423, 1323, 840, 1117, 12,
        1403, 1328, 13, 1425, 1468, 1512, 1556, 3}},
      {"Dr. O'Neill-Kowalczyk reviewed CT 😀 on 2023-05-12",
       {2, 4919, 17, 49, 11, 4536, 1786, 16, 45, 9137, 4633, 1394, 1393, 1379, 12015, 11628, 1, 11967, 1441,
        1446, 16, 1411, 16, 1425, 3}},
      {"\u3000王小明\t体温37.8℃，BP 130/85mmHg",
       {2, 813, 434, 605, 171, 769, 1475, 17, 1, 1321, 11622, 1427, 1328, 18, 1571, 2077, 1346, 1375, 3}},
      {"Café naïve Zürich Ångström",
       {2, 1, 1, 1, 1, 3}},
      {"Jo\u200bhn  Smith\u2028next",
       {2, 7663, 6269, 9010, 2923, 4556, 3903, 3}},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tok.encode(c.text).ids, c.ids);
  }
  // "Smith" is two pieces, [Sm] and [##ith], at code points 29..31 and 31..34.
  const TokenEncoding enc = tok.encode(cases[0].text);
  // Index 0 is [CLS] and the leading Chinese characters are one token each, so index 3 is the
  // third character, at code points 2..3.
  EXPECT_EQ(enc.offsets[3], (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_EQ(enc.offsets[16], (std::pair<std::size_t, std::size_t>{29, 31}));
  EXPECT_EQ(enc.offsets[17], (std::pair<std::size_t, std::size_t>{31, 34}));
}

}  // namespace
}  // namespace larkspan
