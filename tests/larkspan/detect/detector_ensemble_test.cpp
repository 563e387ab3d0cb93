/*
 * Tests the search for identifying spans in text, from the normalising and masking helpers up to
 * the ensemble that combines field headers, pattern rules and a model. Many ensemble tests replace
 * the model with a scripted one that reports preset literals and records the texts it was given,
 * so a test can tell which source answered and whether the model was asked at all. Findings carry
 * positions counted in code points of the source text, although matching runs on a normalised
 * copy. A detector keeps counters and caches between calls, so tests that read them depend on the
 * order of their calls, while the table-driven tests build a new ensemble for each case. A few
 * tests run the default rules and model pack instead, to check the shipped assets together.
 */
#include "larkspan/detect/detector_ensemble.hpp"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <numeric>
#include <string>

#include "detector_fixtures.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

using testing::ScriptedModel;
using testing::small_rule_pack;

// A counter that was not raised is absent from the metrics, not stored as zero, so a missing name
// reads as 0 here. A misspelt counter name therefore also reads as 0, which is why tests that
// expect absence call contains() themselves.
std::int64_t metric(const Json& metrics, const std::string& name) {
  return metrics.contains(name) ? metrics[name].get<std::int64_t>() : 0;
}

// Pairs a detector with a view of the model inside it. The detector owns the model and the raw
// pointer only borrows it, so the pointer must not be used after the detector is destroyed or
// moved out of this struct and released.
struct Ensemble {
  ScriptedModel* model;
  std::unique_ptr<DetectorEnsemble> detector;
};

Ensemble scripted_ensemble(std::vector<ScriptedModel::Script> script = {},
                           std::shared_ptr<const RulePack> pack = small_rule_pack()) {
  auto model = std::make_unique<ScriptedModel>(std::move(script));
  // The address is taken before ownership moves into the detector; after the move the unique_ptr
  // is null and get() would give nothing to inspect.
  ScriptedModel* raw = model.get();
  return {raw, std::make_unique<DetectorEnsemble>(std::move(pack), std::move(model))};
}

// Keeps the order of the findings, so comparing the result with a list checks order and duplicates
// as well as the texts. It does not look at types, positions or severities; tests that care about
// those read the entities directly.
std::vector<std::string> texts_of(const std::vector<Entity>& findings) {
  std::vector<std::string> texts;
  for (const Entity& finding : findings) texts.push_back(finding.text);
  return texts;
}

// A text, what the model reports in it, and what the ensemble must find.
struct ScriptedCase {
  std::string name;
  std::string text;
  // Each entry gives a literal, the type and severity to report, and a confidence. One entry is
  // reported at each place where its literal stands in the text, so a single "Kelly" yields two
  // findings in a text that holds it twice.
  std::vector<ScriptedModel::Script> script;
  std::vector<std::string> expected;
};

void expect_scripted_cases(const std::vector<ScriptedCase>& cases) {
  for (const ScriptedCase& item : cases) {
    // A new ensemble per case keeps cached surfaces and segments, and the previous script, from
    // answering for the next text.
    Ensemble ensemble = scripted_ensemble(item.script);
    // A non-fatal check, so one failing row still lets the rest of the table run; the row's name
    // tells which one failed.
    EXPECT_EQ(texts_of(ensemble.detector->detect(item.text)), item.expected) << item.name;
  }
}

// What the ensemble finds in the text when the model reports each literal as a person.
std::vector<std::string> found_with_person_spans(const std::string& text, const std::vector<std::string>& literals) {
  std::vector<ScriptedModel::Script> script;
  // The type, severity and confidence are the same for each literal, so what differs between the
  // results can only come from the text and the spans themselves.
  for (const std::string& literal : literals) script.push_back({literal, EntityType::PERSON, Severity::CRITICAL, 0.9});
  Ensemble ensemble = scripted_ensemble(script);
  return texts_of(ensemble.detector->detect(text));
}

// The offset table has one entry per code point of the result plus a last one holding the source
// length, so that an end position just past the text can be mapped too.
TEST(NormalizeWithOffsets, MapsEveryResultCodePointToItsSource) {
  // "ﬁ" expands to two code points, "㎒" to three; both keep one source index.
  const NormalizedText normalized = normalize_with_offsets("a\uFB01\u3392\uFF11");
  EXPECT_EQ(normalized.text, "afiMHz1");
  // Four source characters become seven: "a" is 0, the two letters of the ligature share 1, the
  // three of the unit sign share 2, the digit is 3, and the closing 4 is the source length.
  EXPECT_EQ(normalized.offsets, (std::vector<std::int64_t>{0, 1, 1, 2, 2, 2, 3, 4}));

  // Runs of unchanged characters between changed ones keep their places.
  const NormalizedText mixed = normalize_with_offsets("\u5F20\u4E09\uFF1A\uFB01ab\u00E9\u5F20");
  EXPECT_EQ(mixed.text, "\u5F20\u4E09:fiab\u00E9\u5F20");
  // The full-width colon changes but stays one character, so the table still runs 0, 1, 2 there.
  // Only the ligature at index 3 adds an entry, and from then on result positions are one ahead of
  // source positions, up to the end entry 8.
  EXPECT_EQ(mixed.offsets, (std::vector<std::int64_t>{0, 1, 2, 3, 3, 4, 5, 6, 7, 8}));

  // A long run of ASCII before an expansion keeps every index.
  const NormalizedText long_run = normalize_with_offsets("\u5F20 seen on the ward by Dr \uFB01 again");
  EXPECT_EQ(long_run.text, "\u5F20 seen on the ward by Dr fi again");
  // The expected table is built in two parts. The ligature is source character 25, so the 25
  // characters before it map to themselves as 0 to 24.
  std::vector<std::int64_t> long_run_offsets(25);
  std::iota(long_run_offsets.begin(), long_run_offsets.end(), std::int64_t{0});
  for (std::int64_t index = 25; index <= 32; ++index) long_run_offsets.push_back(index);
  // The loop above added 25 to 32 once each, 32 being the source length. The ligature yields two
  // letters, so 25 must appear twice: the table reads ..., 24, 25, 25, 26, ..., 32.
  long_run_offsets.insert(long_run_offsets.begin() + 25, 25);
  EXPECT_EQ(long_run.offsets, long_run_offsets);

  const NormalizedText combining = normalize_with_offsets("e\u0301");  // normalised one by one: no composition
  EXPECT_EQ(combining.text, "e\u0301");
  // Both code points stay as they are, so there are two entries and the end. Composing them to one
  // accented letter would need a table that maps one result character to two source characters.
  EXPECT_EQ(combining.offsets, (std::vector<std::int64_t>{0, 1, 2}));

  // Asked to leave an identity mapping out, it does so only when every index maps to itself;
  // the first expansion, early or late, writes out the whole table.
  for (const std::string text : {"\u5F20\u4E09\uFF1Aab\u00E9", "e\u0301", "\uFB01\u5F20\u4E09", "\u5F20\u4E09\u3392",
                                 "\u5F20\uFF1A\uFB01ab\u00E9\u5F20", "\u5F20 seen on the ward by Dr \uFB01 again",
                                 "\u5F20 the patient was seen on the ward 3 times\uFF01", "\u5F20 seventeen ascii here\u3392"}) {
    const NormalizedText full = normalize_with_offsets(text);
    // The second argument asks for the short form, in which an empty table stands for "each index
    // maps to itself". Callers such as remap_entity accept that empty table.
    const NormalizedText lean = normalize_with_offsets(text, true);
    EXPECT_EQ(lean.text, full.text) << text;
    // The identity table to compare with is as long as the full one, including the end entry. A
    // text whose characters change one for one, such as a full-width colon, still counts as
    // identity because only positions matter here.
    std::vector<std::int64_t> identity(full.offsets.size());
    std::iota(identity.begin(), identity.end(), std::int64_t{0});
    // Both directions are checked: an identity must come back empty, and a text with an expansion
    // must come back with its complete table, including the entries before the expansion. A table
    // that began only at the first expansion would shift the spans before it.
    EXPECT_EQ(lean.offsets, full.offsets == identity ? std::vector<std::int64_t>{} : full.offsets) << text;
  }
}

TEST(NormalizeWithOffsets, ShortcutsAgreeWithTheNormaliser) {
  // Fullwidth and halfwidth forms and the unified ideographs take shortcuts; each must give what
  // NFKC gives for the code point alone.
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here. The pointer may only be used once
  // the status has been checked, hence the fatal assertion on the next line.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  // The first two ranges are the ones with shortcuts. The third holds compatibility ideographs,
  // which NFKC replaces by unified ones, so an ideograph shortcut that reached too far would leave
  // them unchanged and fail here.
  for (const auto& [first, last] : {std::pair<char32_t, char32_t>{0xFF00, 0xFFEF}, {0x4E00, 0x9FFF}, {0xF900, 0xF90F}}) {
    for (char32_t c = first; c <= last; ++c) {
      std::string source;
      icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(source);
      std::string expected;
      nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status).toUTF8String(expected);
      // A plain letter on each side shows that the character is converted without disturbing its
      // neighbours and that the positions after it are still right.
      const NormalizedText normalized = normalize_with_offsets("a" + source + "b");
      ASSERT_EQ(normalized.text, "a" + expected + "b") << std::hex << static_cast<std::uint32_t>(c);
      // Counts code points, not UTF-16 units, because the offset table has one entry per code
      // point.
      const std::int64_t points = icu::UnicodeString::fromUTF8(expected).countChar32();
      std::vector<std::int64_t> offsets{0};
      // Each code point the character turns into points back at source index 1. For example U+FFE3
      // becomes a space and a combining macron, which gives 0, 1, 1, 2, 3: "a", the two parts, "b"
      // and the end.
      offsets.insert(offsets.end(), static_cast<std::size_t>(points), 1);
      offsets.insert(offsets.end(), {2, 3});
      // Fatal, as is the text check above, so a broken shortcut stops at the first wrong character
      // and names it in hexadecimal instead of reporting thousands.
      ASSERT_EQ(normalized.offsets, offsets) << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

TEST(RemapEntity, CutsEverySpanOfAShortMixedTextAtItsCharacters) {
  // Short texts are cut from positions remembered every few characters; every span, in any
  // order, must come out whole, up to and including the end of the text.
  for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 32u, 47u}) {
    std::u32string characters;
    // Characters of three, one and two UTF-8 bytes alternate, so byte and character positions soon
    // differ: characters 0, 1, 2 and 3 begin at bytes 0, 3, 4 and 6. Confusing the two would cut a
    // character apart.
    for (std::size_t i = 0; i < length; ++i) characters += (i % 3 == 0) ? U'\u5F20' : (i % 3 == 1) ? U'a' : U'\u00E9';
    const std::string source = to_utf8(characters);
    // Counts down from length to 0; the decrement sits in the condition because an unsigned
    // counter cannot drop below zero to end the loop. Going backwards asks for later positions
    // before earlier ones, so nothing may rely on rising order.
    for (std::size_t end = length + 1; end-- > 0;) {
      for (std::size_t start = 0; start <= end; ++start) {
        // The empty offset table means identity, so the span is used as it is. The entity's own
        // text is left blank and must be filled from the source.
        const Entity mapped = remap_entity(Entity{EntityType::DATE, static_cast<std::int64_t>(start),
                                                  static_cast<std::int64_t>(end), "", 0.5, Severity::LOW, "rule", "r"},
                                           source, {});
        ASSERT_EQ(mapped.text, to_utf8(characters.substr(start, end - start))) << length << " " << start << " " << end;
      }
    }
  }
}

TEST(RemapEntity, CoversTheWholeSourceCharacterOfAnExpansion) {
  const std::string source = "x\u3392y";
  // The source becomes "xMHzy" with the table 0, 1, 1, 1, 2, 3.
  const NormalizedText normalized = normalize_with_offsets(source);
  // The span 1 to 2 covers only "M", a third of what the unit sign expanded to. Looking up its end
  // directly gives 1 again and an empty span; taking the source character of the last covered
  // letter and adding one gives 2, which covers the whole sign.
  Entity inside{EntityType::UNKNOWN_SENSITIVE, 1, 2, "M", 0.5, Severity::LOW, "rule", "r"};
  // A replacement set before the mapping must not survive it, because the entity's text changes
  // from "M" to the whole sign; metadata is carried over unchanged.
  inside.replacement.emplace("stale");
  inside.metadata["k"] = 1;
  const Entity mapped = remap_entity(inside, source, normalized.offsets);
  EXPECT_EQ(mapped.start, 1);
  EXPECT_EQ(mapped.end, 2);
  EXPECT_EQ(mapped.text, "\u3392");
  EXPECT_FALSE(mapped.replacement.has_value());
  EXPECT_EQ(mapped.metadata["k"], 1);

  // An empty span has no last character to look up, so the rule for the end does not apply and the
  // span must stay empty at 0.
  const Entity empty = remap_entity(Entity{EntityType::DATE, 0, 0, "", 0.5, Severity::LOW, "rule", "r"}, source,
                                    normalized.offsets);
  EXPECT_EQ(empty.start, 0);
  EXPECT_EQ(empty.end, 0);
}

TEST(ProtectedValueMatcher, FindsEveryOverlappingOccurrenceInOrder) {
  // The list holds a duplicate and an empty string on purpose. The duplicate must not double a
  // range, and the empty string must match nothing, since it would otherwise match at each
  // position.
  const ProtectedValueMatcher matcher({"aba", "ab", "b", "", "ab"});
  using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Ranges are half-open and sorted by start, then by end. At 0 both "ab" and "aba" match, at 1
  // "b", at 2 again "ab" and "aba", and at 3 "b"; overlapping ranges are reported separately and
  // not merged.
  EXPECT_EQ(matcher.ranges("ababa"), (Ranges{{0, 2}, {0, 3}, {1, 2}, {2, 4}, {2, 5}, {3, 4}}));
  EXPECT_EQ(matcher.ranges(""), Ranges{});
  EXPECT_EQ(ProtectedValueMatcher({""}).ranges("abc"), Ranges{});
  // Positions count characters, not bytes: the first match starts at 2 after two Chinese
  // characters. The second lies inside a longer name, which shows that the matcher asks for no
  // word boundary.
  EXPECT_EQ(ProtectedValueMatcher({"张三"}).ranges("患者张三，张三丰"), (Ranges{{2, 4}, {5, 7}}));
}

// Masking puts one blank in place of each hidden character, so positions found in the masked text
// are also valid in the original. The residual search relies on this.
TEST(MaskProtectedValues, BlanksApprovedValuesAndTokensButKeepsLineBreaks) {
  const ProtectedValueMatcher matcher({"2024-03-05\r\n09"});
  // The approved value spans a line break: its ten date characters and the two digits after the
  // break become blanks, while the carriage return and line feed stay, so line-based matching
  // still sees two lines. The twenty blanks at the end are the generated token, which is hidden
  // although it is not in the matcher.
  const std::string expected = "on " + std::string(10, ' ') + "\r\n" + std::string(2, ' ') + ":00 by " +
                               std::string(20, ' ') + ".";
  EXPECT_EQ(mask_protected_values("on 2024-03-05\r\n09:00 by LK_PERSON_ABCDEFGHIJ.", matcher), expected);
  EXPECT_EQ(mask_protected_values("nothing to hide", ProtectedValueMatcher()), "nothing to hide");
}

TEST(LoadClinicalKeep, FailsForEveryUnusableFile) {
  const testing::TemporaryFolder folder;
  testing::write_file(folder.path() / "not_json.json", "{");
  // Valid JSON that lacks the required "exact_terms" list. It must fail rather than load as an
  // empty list, which would quietly turn the keep terms off.
  testing::write_file(folder.path() / "no_terms.json", R"({"terms": []})");
  // An unknown key is tolerated. The upper-case term is expected back in lower case, since terms
  // are folded when loaded.
  testing::write_file(folder.path() / "ok.json", R"({"exact_terms": ["COPD", "高血压"], "other": 1})");
  EXPECT_THROW(load_clinical_keep(folder.path() / "missing.json"), LarkSpanError);
  EXPECT_THROW(load_clinical_keep(folder.path() / "not_json.json"), LarkSpanError);
  EXPECT_THROW(load_clinical_keep(folder.path() / "no_terms.json"), LarkSpanError);
  EXPECT_EQ(load_clinical_keep(folder.path() / "ok.json"), (std::unordered_set<std::string>{"copd", "高血压"}));
  // The optional lists are checked as well when the full filter is built: here a string stands
  // where a list belongs, and in the next file a number stands where a term belongs.
  testing::write_file(folder.path() / "bad_values.json", R"({"exact_terms": ["copd"], "value_terms": "na"})");
  testing::write_file(folder.path() / "bad_score.json", R"({"exact_terms": ["copd"], "score_terms": [1]})");
  EXPECT_THROW(ClinicalKeep(folder.path() / "bad_values.json"), LarkSpanError);
  EXPECT_THROW(ClinicalKeep(folder.path() / "bad_score.json"), LarkSpanError);
  EXPECT_THROW(ClinicalKeep(folder.path() / "missing.json"), LarkSpanError);
  EXPECT_EQ(ClinicalKeep(folder.path() / "ok.json").size(), 2U);
}

TEST(ClinicalKeepAsset, IsLargeCaseFoldedAndBilingual) {
  // Reads the shipped list through the real loader. The lookups below are written in lower case
  // because the returned set holds folded terms and compares exactly.
  const auto terms = load_clinical_keep(asset_path({"rules", "clinical_keep.json"}));
  // A lower bound rather than an exact size, so terms can be added without touching the test,
  // while a truncated asset is noticed.
  EXPECT_GE(terms.size(), 1500U);
  for (const char* term : {"高血压病", "copd", "阿司匹林", "coronary angiography", "心内科", "hba1c", "白血病", "q12h",
                           "q4-6h", "prn", "nyha", "gcs", "icu", "aki", "zosyn", "lasix", "bnp", "mg", "eicu"}) {
    EXPECT_TRUE(terms.contains(term)) << term;
  }
}

// An empty text still counts as seen, in addition to its own counter, so the total stays equal to
// the number of texts passed in.
TEST(DetectorEnsemble, EmptySurfaceIsCountedAndYieldsNothing) {
  Ensemble ensemble = scripted_ensemble();
  EXPECT_TRUE(ensemble.detector->detect("").empty());
  const Json metrics = ensemble.detector->routing_metrics();
  EXPECT_EQ(metric(metrics, "surfaces_seen"), 1);
  EXPECT_EQ(metric(metrics, "empty_surfaces"), 1);
}

TEST(DetectorEnsemble, HeaderFastPathAnswersTheWholeValue) {
  Ensemble ensemble = scripted_ensemble();
  // A known header settles the type of the whole value, so neither the rules' nor the model's
  // opinion is needed. The finding leaves out the two leading blanks, which is why it runs from 2
  // to 4 and not from 0.
  const std::vector<Entity> findings = ensemble.detector->detect("  张三", std::string("患者姓名"));
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_EQ(findings[0].entity_type, EntityType::PERSON);
  EXPECT_EQ(findings[0].start, 2);
  EXPECT_EQ(findings[0].end, 4);
  EXPECT_EQ(findings[0].text, "张三");
  EXPECT_EQ(findings[0].detector, "header");
  EXPECT_DOUBLE_EQ(findings[0].confidence, 0.995);
  EXPECT_EQ(findings[0].rule_id, "header:患者姓名");
  EXPECT_EQ(metric(ensemble.detector->routing_metrics(), "header_fast_path_surfaces"), 1);
  // The scripted model notes each text it is given, so an empty list proves that the shortcut was
  // taken before the model.
  EXPECT_TRUE(ensemble.model->inferred_texts.empty());
}

// The header says the value is a person, and persons are not selected. The header still decides
// the whole value, so the phone number in it is not reported either, although phones are selected;
// both the single and the batch call must agree on this.
TEST(DetectorEnsemble, UnselectedHeaderTypeYieldsNothingEvenWithOtherIdentifiers) {
  Ensemble ensemble = scripted_ensemble({{"张三", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  const AllowedEntityTypes phone_only = EntityTypeSet{EntityType::PHONE};
  EXPECT_TRUE(ensemble.detector->detect("张三 13800138000", std::string("患者姓名"), phone_only).empty());
  const HeaderList headers{std::string("患者姓名")};
  const auto batch = ensemble.detector->detect_many({"张三 13800138000"}, &headers, 0.0, phone_only);
  EXPECT_TRUE(batch.at(0).empty());
  EXPECT_TRUE(ensemble.model->inferred_texts.empty());
}

TEST(DetectorEnsemble, SchemaLabelsAreNotData) {
  // The script would call the label a person, so the test fails if the shortcut lets the text
  // through to the model.
  Ensemble ensemble = scripted_ensemble({{"Phone", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  EXPECT_TRUE(ensemble.detector->detect("Phone").empty());
  EXPECT_TRUE(ensemble.detector->detect("患者姓名").empty());
  EXPECT_EQ(metric(ensemble.detector->routing_metrics(), "schema_label_fast_path_surfaces"), 2);
  EXPECT_TRUE(ensemble.model->inferred_texts.empty());
}

TEST(DetectorEnsemble, RoutesOnlyTextThatRulesAndKeepTermsLeaveOpen) {
  struct Case {
    std::string text;
    // The name of the counter that must be raised. It tells shortcuts for a whole surface from
    // those for one segment of it, so a case cannot pass by taking the wrong path to the same
    // result.
    std::string counter;
    bool reaches_model;
  };
  // A text with no letters outside findings and marker words needs no model, nor does one that is
  // a keep term after trimming and case folding, such as "  COPD ". The clinician sentence is the
  // counterpart that must reach the model.
  const std::vector<Case> cases{
      {"13800138000", "no_alpha_fast_path_surfaces", false},
      {"2024-03-05 13800138000", "no_alpha_fast_path_surfaces", false},
      {"copd", "rule_or_clinical_fast_path_segments", false},
      {"  COPD ", "rule_or_clinical_fast_path_segments", false},
      {"高血压病", "rule_or_clinical_fast_path_segments", false},
      {"北京协和医院", "rule_or_clinical_fast_path_segments", false},  // every letter inside a rule finding
      {"seen by John Smith", "model_inference_segments", true},
      // The program's own marker words are no text to read: a formula's cached number stays alone.
      {"FORMULA_TEXT: =SHARED_FORMULA_REMOVED; CACHED_VALUE: 377", "no_alpha_fast_path_surfaces", false},
  };
  for (const Case& item : cases) {
    // New counters for each text, so the expected value is exactly 1.
    Ensemble ensemble = scripted_ensemble();
    ensemble.detector->detect(item.text);
    EXPECT_EQ(metric(ensemble.detector->routing_metrics(), item.counter), 1) << item.text;
    EXPECT_EQ(!ensemble.model->inferred_texts.empty(), item.reaches_model) << item.text;
  }
}

TEST(DetectorEnsemble, ModelIsSkippedWhenNoSelectedTypeIsAModelType) {
  Ensemble ensemble = scripted_ensemble({{"John Smith", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  // Only URLs are selected, a type the model does not supply, so running it could add nothing.
  EXPECT_TRUE(ensemble.detector->detect("seen by John Smith", std::nullopt, EntityTypeSet{EntityType::URL}).empty());
  EXPECT_TRUE(ensemble.model->inferred_texts.empty());
  // The same text is asked again with persons selected. The empty answer to the first question
  // must not be reused: a cached result holds only for the selection it was made with.
  const auto findings = ensemble.detector->detect("seen by John Smith", std::nullopt, EntityTypeSet{EntityType::PERSON});
  EXPECT_EQ(texts_of(findings), (std::vector<std::string>{"John Smith"}));
}

TEST(DetectorEnsemble, ResolvesOverlapsBySeverityDetectorLengthConfidenceAndStart) {
  // The criteria apply in the order of the test's name, each only when the earlier ones tie. A
  // phone rule beats a model span of confidence 0.99 at equal severity, and a longer span with 0.4
  // beats shorter ones with 0.9. In the confidence case "nna Maria" and "Anna Mari" both have nine
  // characters, so 0.9 against 0.5 decides. Ends are exclusive, so findings that only touch do not
  // compete.
  const std::vector<ScriptedCase> cases{
      {"critical model beats high rule where they cross; the rule keeps what only it covers", "转入北京协和医院治疗",
       {{"北京协和医院治疗", EntityType::PERSON, Severity::CRITICAL, 0.5}}, {"转入", "北京协和医院治疗"}},
      {"a rule holding only model findings wins whole", "转入北京协和医院治疗",
       {{"北京协和", EntityType::PERSON, Severity::CRITICAL, 0.5}}, {"转入北京协和医院"}},
      {"rule beats model at equal severity", "call 13800138000 now",
       {{"call 13800138000", EntityType::PHONE, Severity::CRITICAL, 0.99}}, {"13800138000"}},
      {"longer span wins", "visit Anna Maria Lee",
       {{"Anna Maria", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Maria Lee", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Anna Maria Lee", EntityType::PERSON, Severity::CRITICAL, 0.4}},
       {"Anna Maria Lee"}},
      // Organisations: names would be completed to their word ends afterwards.
      {"higher confidence wins", "visit Anna Maria",
       {{"Anna Mar", EntityType::ORGANIZATION, Severity::CRITICAL, 0.5},
        {"nna Maria", EntityType::ORGANIZATION, Severity::CRITICAL, 0.5},
        {"a Maria", EntityType::ORGANIZATION, Severity::CRITICAL, 0.4},
        {"Anna Mari", EntityType::ORGANIZATION, Severity::CRITICAL, 0.9}},
       {"Anna Mari"}},
      {"earlier start wins", "visit Anna Maria",
       {{"nna Mari", EntityType::ORGANIZATION, Severity::CRITICAL, 0.5},
        {"Anna Mar", EntityType::ORGANIZATION, Severity::CRITICAL, 0.5}},
       {"Anna Mar"}},
      {"touching spans both stay", "visit AnnaMaria",
       {{"Anna", EntityType::PERSON, Severity::CRITICAL, 0.5},
        {"Maria", EntityType::PERSON, Severity::CRITICAL, 0.5}},
       {"Anna", "Maria"}},
  };
  expect_scripted_cases(cases);
  // Many candidates at once (more than a short surface has): the same order decides.
  std::vector<ScriptedModel::Script> letters{{"CDE", EntityType::PERSON, Severity::CRITICAL, 0.4}};
  std::vector<std::string> expected;
  // From B: "A" alone is an article, which no model finding may be.
  for (char c = 'B'; c <= 'V'; ++c) {
    // Each letter alone has the higher confidence, yet "CDE" must displace its three letters
    // because length comes before confidence.
    letters.push_back({std::string(1, c), EntityType::PERSON, Severity::CRITICAL, 0.9});
    if (c < 'C' || c > 'E') expected.emplace_back(1, c);
  }
  // Findings are reported in text order, so the long span belongs right after "B". Together with
  // the 17 letters from "F" to "V" that makes 19 findings.
  expected.insert(expected.begin() + 1, "CDE");
  Ensemble ensemble = scripted_ensemble(letters);
  // Spaces keep the runs shorter than the code-run rule's.
  EXPECT_EQ(texts_of(ensemble.detector->detect("visit BCDEFG HIJKLM NOPQRSTUV")), expected);
}

// A name the model cut short is completed to its word ends and over words before and after it that
// are no ordinary English words in the name's own case; particles between two name findings join
// them.
// The model stops inside codes; the rest of a code would survive beside the replacement.
TEST(DetectorEnsemble, ModelFindingsWithDigitsCoverTheirWholeCode) {
  const std::vector<ScriptedCase> cases{
      {"a joiner the model ended on", "受试者 07-0113 访视V3",
       {{"07-", EntityType::DATE, Severity::HIGH, 0.9}}, {"07-0113"}},
      {"letters and digits before and after", "床号ZY0931217，phone 503.555.0162 ok",
       {{"0931", EntityType::PHONE, Severity::HIGH, 0.9}, {"555.01", EntityType::PHONE, Severity::HIGH, 0.9}},
       {"ZY0931217", "503.555.0162"}},
      {"a sentence's period and words without digits stay out", "call 555-0162. Then Foley 14Fr",
       {{"555-0162", EntityType::PHONE, Severity::HIGH, 0.9}, {"Foley", EntityType::PERSON, Severity::HIGH, 0.9}},
       {"555-0162", "Foley"}},
  };
  expect_scripted_cases(cases);
}

TEST(DetectorEnsemble, CompletesLatinNamesTheModelCutShort) {
  // The cases come in pairs that set a limit on each extension. Case must match, so "Anna" does
  // not take "longfellow", yet "trudy" does. "Doe" and "Smith" are ordinary words that also serve
  // as surnames, while "Will" goes on the sentence. "O." counts as an initial, but "a" and "I"
  // before a surname are an article and a pronoun. Titles and credentials stay outside the name on
  // either side.
  const std::vector<ScriptedCase> cases{
      {"given name before a surname", "said spokesperson Deshawn Nguyen, adding",
       {{"Nguyen", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"Deshawn Nguyen"}},
      {"lower-case given name before a surname, not the abbreviation before it", "pt trudy longfellow seen today",
       {{"longfellow", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"trudy longfellow"}},
      {"particles before a surname, not the title", "F/U W/ DR. DE LA CRUZ AT ST DARNELL'S",
       {{"CRUZ", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"DE LA CRUZ"}},
      {"titles and ordinary words stay out", "seen by Dr Nguyen; DR OKAFOR; Nurse Lindqvist",
       {{"Nguyen", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"OKAFOR", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Lindqvist", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"Nguyen", "OKAFOR", "Lindqvist"}},
      {"an ordinary word after particles is a surname", "said spokesperson Hattie Van der Berg, adding",
       {{"Hattie Van", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"Hattie Van der Berg"}},
      {"an ordinary word that is also a surname, in the name's case", "PT JOHN DOE HTN; Spoke with Mary Smith",
       {{"JOHN", EntityType::PERSON, Severity::CRITICAL, 0.9}, {"Mary", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"JOHN DOE", "Mary Smith"}},
      {"a modal verb goes on the sentence", "Mary Will call; JOHN WILL CALL",
       {{"Mary", EntityType::PERSON, Severity::CRITICAL, 0.9}, {"JOHN", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"Mary", "JOHN"}},
      {"a place's ending after its name", "occupational health clinic, Roberson Falls",
       {{"Roberson", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"Roberson Falls"}},
      {"inside a word", "Re: Wilhelmina O'Callaghan, DOB unknown",
       {{"Wilhelmina O", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"Wilhelmina O'Callaghan"}},
      {"surname after a given name the model called a place", "Nadia Lindqvist | 1013 lichen dr",
       {{"Nadia", EntityType::ADDRESS, Severity::HIGH, 0.9}}, {"Nadia Lindqvist"}},
      {"lower-case note", "pt trudy longfellow seen today",
       {{"trudy", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"trudy longfellow"}},
      {"particles between two findings", "said spokesperson Hattie Van der Berg, adding",
       {{"Hattie Van", EntityType::PERSON, Severity::CRITICAL, 0.9}, {"Berg", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"Hattie Van der Berg"}},
      {"an apostrophe prefix before the surname", "pt kendra o'callaghan seen today",
       {{"kendra", EntityType::PERSON, Severity::CRITICAL, 0.9}, {"callaghan", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"kendra o'callaghan"}},
      {"ordinary words, other cases and dates end a name", "John will call; Anna longfellow; Mary Smith Monday",
       {{"John", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Anna", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Mary", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"John", "Anna", "Mary Smith"}},
      {"an initial before or after the name", "cc: O. Bello MD; -- k. mcelhinney rn; Grant, Rose A. here; a Smith; I Jones",
       {{"Bello", EntityType::PROVIDER, Severity::CRITICAL, 0.9},
        {"mcelhinney", EntityType::PROVIDER, Severity::CRITICAL, 0.9},
        {"Grant, Rose", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Smith", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Jones", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"O. Bello", "k. mcelhinney", "Grant, Rose A.", "Smith", "Jones"}},
      {"an initial glued to the name, and a place's", "--B.OKONKWO RN; LT/RT  P. Sidhu RN",
       {{".OKONKWO", EntityType::PERSON, Severity::CRITICAL, 0.9}, {"Sidhu", EntityType::ADDRESS, Severity::HIGH, 0.9}},
       {"B.OKONKWO", "P. Sidhu"}},
      {"findings of other types are left as found", "MRN Abc123 Lindqvist",
       {{"Abc", EntityType::PATIENT_ID, Severity::CRITICAL, 0.9}}, {"Abc"}},
  };
  expect_scripted_cases(cases);
}

// What the model calls a name or a place in ordinary lower-case words is noise; the same words
// beside a name, with a capital, or as a single letter stay.
TEST(DetectorEnsemble, DropsModelNamesAndPlacesMadeOfOrdinaryLowerCaseWords) {
  // Three things decide here: the case of the words, what stands beside them and the type the
  // model gave. "Minimal" is dropped as a place, whereas "Harmony" stays as a person. "8/12" is
  // dropped before "cores" and kept after "seen", and a name is dropped as a drug when a dose in
  // milligrams follows, but not when an age does.
  const std::vector<ScriptedCase> cases{
      {"ordinary words", "taken to the recovery room in stable condition; adding that doctors had started",
       {{"recovery room", EntityType::ADDRESS, Severity::HIGH, 0.8},
        {"doctors", EntityType::PERSON, Severity::CRITICAL, 0.7}},
       {}},
      {"a clinical term among ordinary words", "seen with CHF student", {{"CHF student", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {}},
      {"a word that is also a name", "son rose at bedside", {{"rose", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"rose"}},
      {"a name beside a clinical term", "RN smith at bedside", {{"RN smith", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"RN smith"}},
      {"an initial", "seen by j smith", {{"j", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {"j smith"}},
      {"a capital", "at Doctors Hospital", {{"Doctors Hospital", EntityType::FACILITY, Severity::HIGH, 0.9}},
       {"Doctors Hospital"}},
      {"beside another name or place", "moved to roberson falls in may",
       {{"roberson", EntityType::ADDRESS, Severity::HIGH, 0.9}, {"falls", EntityType::ADDRESS, Severity::HIGH, 0.9}},
       {"roberson", "falls"}},
      {"counts, measures and clock positions", "weighs 312 pounds; from 12 o'clock to 3 o'clock; at least 3 months",
       {{"312 pounds", EntityType::ADDRESS, Severity::HIGH, 0.9},
        {"12 o'clock to 3 o", EntityType::ADDRESS, Severity::HIGH, 0.9},
        {"least 3", EntityType::ADDRESS, Severity::HIGH, 0.9}},
       {}},
      {"a number that is no measure is an address's", "lives at 245 indigent lane",
       {{"245 indigent lane", EntityType::ADDRESS, Severity::HIGH, 0.9}}, {"245 indigent lane"}},
      {"one capitalised ordinary word as a place; not a name", "BLOOD LOSS: Minimal. Seen by Harmony.",
       {{"Minimal", EntityType::ADDRESS, Severity::HIGH, 0.9}, {"Harmony", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"Harmony"}},
      {"an e-mail without an at sign that is a blank line", "between the __________ and the ________ obturator",
       {{"the __________", EntityType::EMAIL, Severity::CRITICAL, 0.9},
        {"the ________ obturator", EntityType::EMAIL, Severity::CRITICAL, 0.9}},
       {}},
      {"an address spelled out stays", "write to jsmith at mail dot com",
       {{"jsmith at mail dot com", EntityType::EMAIL, Severity::CRITICAL, 0.9}}, {"jsmith at mail dot com"}},
      {"peoples and trademarks among ordinary words; not a month or a given name", "a Caucasian male on Zyrtec; son June",
       {{"Caucasian male", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Zyrtec", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"June", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"June"}},
      {"a drug by its dose; a name before a number that is no dose", "on Skyrizi 600 mg and Metolar XR 25 mg; Jones 40 years",
       {{"Skyrizi", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Metolar XR", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Jones", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"Jones"}},
      {"measures and counts the model called dates", "at least 1.5 cm wide; a 3-way catheter; 8/12 cores; seen 8/12",
       {{"1.5", EntityType::DATE, Severity::HIGH, 0.9},
        {"3-", EntityType::DATE, Severity::HIGH, 0.9},
        {"8/12", EntityType::DATE, Severity::HIGH, 0.9},
        {"8/12", EntityType::DATE, Severity::HIGH, 0.9}},
       {"8/12"}},
      {"other types are not words' business", "seen in the spring of 2019",
       {{"the spring of 2019", EntityType::DATE, Severity::HIGH, 0.9}}, {"the spring of 2019"}},
  };
  expect_scripted_cases(cases);
}

// Clinical abbreviations the model ran a name into are cut off its end; its start and the words a
// name may end in stay.
TEST(DetectorEnsemble, CutsClinicalAbbreviationsOffTheEndOfModelNames) {
  // Words are removed from the end for as long as they are clinical, so "TH NYHA II" loses the
  // grade and then the scale. In "Jo Lin Na 129" the number goes because it is the value of the
  // abbreviation before it; the "5" in the address has no such word before it and stays. "GH" is
  // protected by standing at the start.
  const std::vector<ScriptedCase> cases{
      {"abbreviations and a value after one", "cardiology at TH NYHA II; PT JOHN DOE HTN; with Jo Lin Na 129 today",
       {{"TH NYHA II", EntityType::FACILITY, Severity::HIGH, 0.9},
        {"JOHN DOE HTN", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Jo Lin Na 129", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"TH", "JOHN DOE", "Jo Lin"}},
      {"hospital initials at the start, a word at the end, an address's number",
       "from GH aug 10; at nevadans general again; at Lake St Unit 5",
       {{"GH aug", EntityType::FACILITY, Severity::HIGH, 0.9},
        {"nevadans general", EntityType::FACILITY, Severity::HIGH, 0.9},
        {"Lake St Unit 5", EntityType::ADDRESS, Severity::HIGH, 0.9}},
       {"GH aug", "nevadans general", "Lake St Unit 5"}},
  };
  expect_scripted_cases(cases);
}

// An eponym before the instrument, position or structure it names is no person; after a title it is.
TEST(DetectorEnsemble, DropsEponymsTheModelTookForNames) {
  // The word is judged together with what surrounds it, not by the span the model gave: the
  // fragment "ry'" is recognised as part of the possessive before "ligament". A title before the
  // word, or no matching noun after it, keeps it as a name, and so does a given name in front, as
  // in "Ann Kelly catheter".
  const std::vector<ScriptedCase> cases{
      {"before the noun", "grasped with an Allis clamp", {{"Allis", EntityType::PERSON, Severity::CRITICAL, 0.9}}, {}},
      {"with an article and ordinary words in the span", "A Babcock clamp; using Bovie electrocautery",
       {{"A Babcock", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"using Bovie electrocautery", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {}},
      {"a size and a possessive", "an 18-French Robinson catheter along Cooper's ligament",
       {{"French Robinson", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Cooper", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {}},
      {"a possessive found in part", "dissected along Berry's ligament",
       {{"ry'", EntityType::ADDRESS, Severity::HIGH, 0.9}}, {}},
      {"a place the model saw", "placed in Trendelenburg position",
       {{"Trendelenburg", EntityType::ADDRESS, Severity::HIGH, 0.9}}, {}},
      {"a title before it, or no such noun after it", "Dr. Allis clamp; Mr Kelly position; Kelly called",
       {{"Allis", EntityType::PERSON, Severity::CRITICAL, 0.9},
        {"Kelly", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"Allis", "Kelly", "Kelly"}},
      {"a name that is no single word", "Ann Kelly catheter", {{"Ann Kelly", EntityType::PERSON, Severity::CRITICAL, 0.9}},
       {"Ann Kelly"}},
  };
  expect_scripted_cases(cases);
}

// Chinese addresses the model read in pieces are one address; function characters between two
// places keep them apart.
TEST(DetectorEnsemble, JoinsChineseAddressPiecesAcrossAFewCharacters) {
  // In the first case one character separates the two pieces, and the result includes it. The rest
  // of the address after the second piece is not added, since joining fills gaps between findings
  // and does not extend the last one. In the second case the character between the cities means
  // "and", so two places remain.
  const std::vector<ScriptedCase> cases{
      {"a character or two between pieces", "住址郑州市金水区经三路丰产路口经三小区4号院",
       {{"郑州市金水区经三路丰", EntityType::ADDRESS, Severity::HIGH, 0.9},
        {"路口", EntityType::ADDRESS, Severity::HIGH, 0.9}},
       {"郑州市金水区经三路丰产路口"}},
      {"a function character between two places", "来自北京和上海的专家",
       {{"北京", EntityType::ADDRESS, Severity::HIGH, 0.9}, {"上海", EntityType::ADDRESS, Severity::HIGH, 0.9}},
       {"北京", "上海"}},
  };
  expect_scripted_cases(cases);
}

// A Chinese name the model cut short is completed to a surname and a given name of up to two
// characters where a title, a field or the end of the Chinese text follows.
TEST(DetectorEnsemble, CompletesChineseNamesTheModelCutShort) {
  struct Case {
    std::string name;
    std::string text;
    // What the model reports, each literal as a person. Several cases give it only one character
    // of a name, or two pieces with a hole between them.
    std::vector<std::string> literals;
    std::vector<std::string> expected;
  };
  // A completion needs a boundary after the name: "刘" stays alone in running text because no
  // title, field or end of text follows. Surnames are looked for to the left as well, but in
  // "主任惟忠" the character before the given name closes the title "chief physician" and must not be
  // taken, although it can also be a surname. "时" after "小" is dropped because the two make the
  // word "hour".
  const std::vector<Case> cases{
      {"before spaces", "姓名：郝广为  性别：男", {"郝广"}, {"郝广为"}},
      {"before a bracket", "本报讯（记者卢永明）2月12日", {"卢永"}, {"卢永明"}},
      {"a surname alone before its title", "已报告潘继业大夫。", {"潘"}, {"潘继业"}},
      {"a compound surname split around one character", "端木大伟：车停在路边", {"端", "大伟"}, {"端木大伟"}},
      {"a compound surname before the given name", "挂的上官建武医生。", {"建武"}, {"上官建武"}},
      {"before a field", "患者女儿端木志强电话184", {"端木志"}, {"端木志强"}},
      {"a verb, a particle or a title is no given name", "张三说：好。李四的家属。王主任查房。", {"张三", "李四", "王"},
       {"张三", "李四", "王"}},
      {"nothing to complete in running text", "刘备入院治疗", {"刘"}, {"刘"}},
      {"a single surname before a given name found alone", "萧惟忠：车停在路边。患者女儿于天民电话", {"惟忠", "天民"},
       {"萧惟忠", "于天民"}},
      {"not a title's last character, nor before a whole name", "主任张三查房。由马明到场。主任惟忠", {"张三", "惟忠"},
       {"张三", "惟忠"}},
      {"a surname with 老 or 小 before it", "交接：老葛。小蒋：收到。老人", {"葛", "蒋"}, {"老葛", "小蒋"}},
      {"no second surname before a surname alone before its title", "报告值班周医生", {"周"}, {"周"}},
      {"a given character with the 小 or 阿 it is called by", "护士小雅、病友阿明说；6小时", {"雅", "明", "时"}, {"小雅", "阿明"}},
      {"a compound surname's second character found first", "参加：淳于宁（病理科）", {"于宁"}, {"淳于宁"}},
      {"a transliterated name joined by a middle dot", "pt：阿卜杜热合曼·吐尔逊，男；术者 艾力·买买提 主任", {"卜", "艾力·买买"},
       {"阿卜杜热合曼·吐尔逊", "艾力·买买提"}},
      {"a dot between phrases longer than names", "党建引领·健康下乡大型义诊活动", {"健康"}, {"健康"}},
  };
  for (const Case& item : cases) EXPECT_EQ(found_with_person_spans(item.text, item.literals), item.expected) << item.name;
}

// Report headings and words of the closed classes are never names alone; a name beside them is.
TEST(DetectorEnsemble, DropsModelFindingsOfHeadingsAndFunctionWords) {
  // "He" opens like a pronoun but is a surname in "He Wei", so the drop must judge the whole
  // finding and not its first word. "the Vicryl" shows the other side: an article with a trade
  // name is still no place.
  Ensemble ensemble = scripted_ensemble({{"HISTORY", EntityType::PERSON, Severity::CRITICAL, 0.9},
                                         {"After", EntityType::PERSON, Severity::CRITICAL, 0.9},
                                         {"the Vicryl", EntityType::ADDRESS, Severity::CRITICAL, 0.9},
                                         {"He Wei", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  EXPECT_EQ(texts_of(ensemble.detector->detect("PAST MEDICAL HISTORY: After closure with the Vicryl, He Wei was seen.")),
            (std::vector<std::string>{"He Wei"}));
}

TEST(DetectorEnsemble, DropsModelDatesThatCountMonths) {
  // "3个月" counts three months and "2个多月" somewhat more than two, so both are durations. "4月13号"
  // names a month and a day and stays.
  Ensemble ensemble = scripted_ensemble({{"3个月", EntityType::DATE, Severity::HIGH, 0.9},
                                         {"2个多月", EntityType::DATE, Severity::HIGH, 0.9},
                                         {"4月13号", EntityType::DATE, Severity::HIGH, 0.9}});
  EXPECT_EQ(texts_of(ensemble.detector->detect("3个月复诊，乏力2个多月，4月13号复查")), (std::vector<std::string>{"4月13号"}));
  // Chinese numerals, and a count the model read as characters one by one.
  Ensemble pieces = scripted_ensemble({{"一", EntityType::DATE, Severity::HIGH, 0.9},
                                       {"个", EntityType::DATE, Severity::HIGH, 0.9},
                                       {"两个月余", EntityType::DATE, Severity::HIGH, 0.9},
                                       {"5月", EntityType::DATE, Severity::HIGH, 0.9}});
  EXPECT_EQ(texts_of(pieces.detector->detect("一个月后复诊，两个月余前，5月复查")), (std::vector<std::string>{"5月"}));
}

// A short number or a grade is no date unless a month or a date's separator is beside it.
TEST(DetectorEnsemble, DropsModelDatesThatNameNoDay) {
  // The same digits are kept or dropped by their neighbours. "17" after "page" goes, while "17TH"
  // after "NOV" stays; "3" in "3.7" stays and takes in the ".7". A month directly after a symptom
  // is how long it lasted, but after "于" (in) or a year, or before a day, it is part of a date.
  const std::vector<ScriptedCase> cases{
      {"a grade and a page", "urine protein 2+, see page 17",
       {{"2+", EntityType::DATE, Severity::HIGH, 0.9}, {"17", EntityType::DATE, Severity::HIGH, 0.9}}, {}},
      {"a day beside its month", "SEEN NOV 17TH", {{"17TH", EntityType::DATE, Severity::HIGH, 0.9}}, {"17TH"}},
      // ... and the day beside it goes with it.
      {"a month beside its day", "本报讯 3.7，一名老人", {{"3", EntityType::DATE, Severity::HIGH, 0.9}}, {"3.7"}},
      {"months a symptom lasted, whole or in part", "多尿伴乏力2月入院，咳嗽3月余",
       {{"2月", EntityType::DATE, Severity::HIGH, 0.9}, {"月余", EntityType::DATE, Severity::HIGH, 0.9}}, {}},
      {"the month of a date", "于2月入院，2023年3月复查，4月5日出院",
       {{"2月", EntityType::DATE, Severity::HIGH, 0.9}, {"3月", EntityType::DATE, Severity::HIGH, 0.9},
        {"4月", EntityType::DATE, Severity::HIGH, 0.9}},
       {"2月", "3月", "4月"}},
  };
  expect_scripted_cases(cases);
}

TEST(DetectorEnsemble, DropsModelFindingsThatAreClinicalTerms) {
  // The drug appears in Chinese and with a capital letter in English, so the comparison with the
  // keep terms must not depend on case. The name directly before the Chinese drug, without a blank
  // between them, must come out whole.
  Ensemble ensemble = scripted_ensemble({{"华法林", EntityType::PERSON, Severity::CRITICAL, 0.9},
                                         {"Warfarin", EntityType::PERSON, Severity::CRITICAL, 0.9},
                                         {"王小明", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  EXPECT_EQ(texts_of(ensemble.detector->detect("王小明服用华法林 and Warfarin")),
            (std::vector<std::string>{"王小明"}));
}

// Chinese runs on without spaces, so the model's names and places cut into drugs, herbs, doses
// and departments; a name beside one stays whole.
TEST(DetectorEnsemble, DropsChineseClinicalWordsTheModelTookForNamesOrPlaces) {
  // Short builders for script entries, one for each type; dates get a lower severity than persons
  // and places, as they do in the other tables.
  const auto person = [](std::string literal) {
    return ScriptedModel::Script{std::move(literal), EntityType::PERSON, Severity::CRITICAL, 0.9};
  };
  const auto place = [](std::string literal) {
    return ScriptedModel::Script{std::move(literal), EntityType::ADDRESS, Severity::CRITICAL, 0.9};
  };
  const auto date = [](std::string literal) {
    return ScriptedModel::Script{std::move(literal), EntityType::DATE, Severity::HIGH, 0.9};
  };
  // Chinese has no blanks to mark words, so the spans are checked against the text on both sides.
  // For "科卜" only the character that belongs to the department is cut and the surname "卜" stays,
  // while "谢科" lies wholly inside a department's name and goes. "22/66" and "19/34" cannot be a
  // month and a day and are scores here; "3/4" and "7/26" can be, and the latter stays even with a
  // dose after it.
  const std::vector<ScriptedCase> cases{
      {"herbs before their doses", "处方：丹参15g 柏子仁12g 远志6g", {person("丹"), person("柏子仁"), place("远志")}, {}},
      {"doses and laboratory values read as dates", "当归10g，钾 5.8 ↑ 3.5-5.3 mmol/L，尿素\t18.6 ↑\t2.8-7.2",
       {date("10g"), date("5.8 ↑"), date("18.6 ↑\t2.8-7")}, {}},
      {"drugs by their dosage form or stem", "在吃复方丹参滴丸和银杏叶片，加用阿替利珠单抗",
       {place("方丹参"), place("银杏叶"), person("阿替利珠")}, {}},
      {"a verb glued to a drug", "正在服用华法林（排除标准7），现在吃华法林", {place("服用华法林"), place("吃华法林")}, {}},
      {"a department cut off the surname after it", "神经外科卜主任商议，科别：内分泌代谢科", {person("科卜"), person("谢科")},
       {"卜"}},
      {"a symptom cut short", "发现他胡言乱语，手拿不住", {person("胡言乱")}, {}},
      {"the second character of a word 小 or 老 begins", "头痛6小时，小程序问卷，老师说", {person("时"), person("程"), person("师")}, {}},
      {"a drug with its dose in one span", "予布地奈德 2mg+异丙托溴铵雾化", {place("布地奈德 2mg")}, {}},
      {"a laboratory row read as a phone, scores read as dates", "钠\t136\t137-147\tmmol/L；Fugl-Meyer上肢 22/66，下肢 19/34",
       {ScriptedModel::Script{"136\t137-147", EntityType::PHONE, Severity::CRITICAL, 0.9}, date("22/66"), date("19/34")}, {}},
      {"a phone and dates stay, a dose after a date too", "电话 0571-8806 2231，3/4复查，seen 7/26 2mg iv",
       {ScriptedModel::Script{"0571-8806 2231", EntityType::PHONE, Severity::CRITICAL, 0.9}, date("3/4"), date("7/26")},
       {"0571-8806 2231", "3/4", "7/26"}},
      {"names beside drugs and doses, and real dates", "王小明吃胶囊，李四服用阿替利珠单抗，2023.11.3出院，3月5日复诊",
       {person("王小明"), person("李四"), date("2023.11.3"), date("3月5日")}, {"王小明", "李四", "2023.11.3", "3月5日"}},
  };
  expect_scripted_cases(cases);
}

// However the model cuts clinical shorthand (grades, scores, dosing intervals, credentials, part of
// a drug name), field labels or a form's blanks, nothing of it is a finding; names next to it
// still are.
TEST(DetectorEnsemble, DropsModelSpansOfClinicalShorthand) {
  // The shorthand arrives as persons, addresses and e-mails, because the drop must not hang on the
  // type the model chose. Two real names are in the same script, to show that the filter does not
  // empty the whole list.
  const std::vector<std::pair<std::string, EntityType>> spans = {
      {"NYHA II", EntityType::PERSON}, {"II", EntityType::PERSON},   {"GCS 15", EntityType::PERSON},
      {"q12h", EntityType::EMAIL},     {"q4-6h", EntityType::EMAIL}, {"prn", EntityType::PERSON},
      {"福莫特罗", EntityType::PERSON}, {"MD", EntityType::ADDRESS},  {"Alan Whitaker", EntityType::PERSON},
      {"王小明", EntityType::PERSON},   {"ICU 4", EntityType::ADDRESS}, {"MRN", EntityType::PERSON},
      {"_____.", EntityType::EMAIL}};
  std::vector<ScriptedModel::Script> script;
  for (const auto& [literal, type] : spans) script.push_back({literal, type, Severity::CRITICAL, 0.9});
  Ensemble ensemble = scripted_ensemble(script);
  // One text holds all the fragments, so each span has other clinical words close by. "MD"
  // directly after a name is a credential and must go without taking the name with it.
  EXPECT_EQ(texts_of(ensemble.detector->detect(
                "NYHA II; GCS 15; cefazolin q12h, oxycodone q4-6h prn; ICU 4; 布地奈德福莫特罗吸入; Alan Whitaker, "
                "MD; 王小明 MRN= _____.")),
            (std::vector<std::string>{"Alan Whitaker", "王小明"}));
  // Numbers without a term, and a name that shares characters with a term, stay findings.
  Ensemble numbers = scripted_ensemble({{"15 16", EntityType::PHONE, Severity::CRITICAL, 0.9},
                                        {"王福莫", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  EXPECT_EQ(texts_of(numbers.detector->detect("call 15 16 or 王福莫")), (std::vector<std::string>{"15 16", "王福莫"}));
}

// Clinical words are read beside their neighbours: an analyte with its value, a grade after its
// scale, a score beside its scale, a clock time at the start of a line or before "hrs". A name
// among clinical words, a month and day elsewhere, a possible year, or a word that is clinical
// only in capitals written otherwise stay findings. The model sees NFKC text (Ⅲ as III, ℃ as °C);
// the filter sees the source.
TEST(DetectorEnsemble, KeepFilterReadsClinicalWordsInTheirSetting) {
  struct Case {
    std::string text;
    // Literals as the model would report them, hence in normalised form. In the temperature case
    // the text holds the single degree sign U+2103 while the span is written with a separate
    // degree and "C", so the filter has to work through the mapped source positions.
    std::vector<std::string> spans;
    std::vector<std::string> kept;
  };
  // Many texts have a near twin with the opposite result. "1291" after "BNP" is a laboratory
  // value, but "2019" after "ICU" may be a year. "2200" opening a line is a clock time, while
  // "1945" may be a year and "1820" is a house number. "ED" is a department and "Ed" a name. A
  // clinical word in the same span as a name does not remove the name, as in "COPD Harriet Vance".
  const std::vector<Case> cases{
      {"KEPPRA 500MG PO BID; Pip/tazo q6hprn", {"KEPPRA 500MG PO BID", "Pip/tazo q6hprn"}, {}},
      {"Tylenol 650 mg q4-6h prn and Zofran", {"Tylenol 650 mg q4-6h prn and Zofran"}, {}},
      {"K 3.2, Cr 1.4, WBC 11.2", {"K", "3.2", "Cr 1.4"}, {}},
      {"Li 0.8 mmol/L", {"Li"}, {}},
      {"T 37.9\u2103, HR 112", {"37.9\u00B0C"}, {}},
      {"met Li Wen today", {"Li Wen"}, {"Li Wen"}},
      {"Na 138 per Okafor", {"Okafor"}, {"Okafor"}},
      {"ph 548.334.5492", {"548"}, {"548"}},
      {"INR 3.3, BNP 1291", {".3", "1291"}, {}},
      {"ICU 2019 and ICU 1291", {"2019"}, {"2019"}},
      {"CONTINUE HEPARIN Q6H PRN", {"CONTINUE HEPARIN Q6H"}, {}},
      {"Lasix b.i.d. w/ K 4.0", {"Lasix b.i.d. w/ K 4.0"}, {}},
      {"\u5FC3\u529F\u80FD NYHA \u2162\u7EA7\uFF0CCKD \u2163\u671F", {"NYHA III", "CKD IV\u671F"}, {}},
      {"\u9AD8\u8840\u538B 3\u7EA7", {"3\u7EA7"}, {}},
      {"pain at rest 4/10, MMSE 27/30", {"4/10", "27/30"}, {}},
      {"\u75BC\u75DB\u8BC4\u5206 5/10", {"5/10"}, {}},
      {"seen 7/26 in clinic", {"7/26"}, {"7/26"}},
      {"moved here 5/20, MMSE 24/30", {"5/20"}, {"5/20"}},
      {"aspirin since 3/10", {"3/10"}, {"3/10"}},
      {"0415 pt sleeping\nmeds given 2230 hrs", {"0415", "2230"}, {}},
      {"2200 pt resting", {"2200"}, {}},
      {"1945 moved to rehab", {"1945"}, {"1945"}},
      {"Ann Lowe\n1820 Wexford rd", {"1820"}, {"1820"}},
      {"sent to ED; Ed drove her home", {"ED", "Ed"}, {"Ed"}},
      {"COPD Harriet Vance", {"COPD Harriet Vance"}, {"COPD Harriet Vance"}},
      {"Zosyn per Imogen Pike", {"Zosyn per Imogen Pike"}, {"Zosyn per Imogen Pike"}},
      {"call 15 16", {"15 16"}, {"15 16"}},
  };
  // The text serves as the failure label, since these cases have no names of their own.
  for (const Case& item : cases) EXPECT_EQ(found_with_person_spans(item.text, item.spans), item.kept) << item.text;
}

// A payment card or a plate found by its shape is one finding, whatever a phone shape or the
// model claims on some of its characters.
TEST(DetectorEnsemble, CardsAndPlatesWinWholeOverPartialFindings) {
  // The default rule pack is loaded here because the card and plate rules of the shipped assets
  // are what is under test.
  auto pack = std::make_shared<const RulePack>(RulePack::load_default());
  // The model splits the first card into an ID and a date and takes all of the plate but its first
  // character for a person. Kept as they are, such pieces would leave parts of a number standing
  // between replacements.
  Ensemble ensemble = scripted_ensemble({{"6212-", EntityType::GOVERNMENT_ID, Severity::CRITICAL, 0.9},
                                         {"0583-9213-4903", EntityType::DATE, Severity::HIGH, 0.9},
                                         {"KXRTPW", EntityType::PERSON, Severity::CRITICAL, 0.9}},
                                        pack);
  const std::vector<Entity> found =
      ensemble.detector->detect("\u94F6\u884C\u5361\u53F7\uFF1A6212-0583-9213-4903 card 5274 0693 9399 8268 "
                                "\u8F66\u724C\u53F7\uFF1A\u8499KXRTPW");
  // Fatal because the lines below index the first three findings.
  ASSERT_EQ(texts_of(found), (std::vector<std::string>{"6212-0583-9213-4903", "5274 0693 9399 8268", "\u8499KXRTPW"}));
  EXPECT_EQ(found[0].entity_type, EntityType::ACCOUNT);
  EXPECT_EQ(found[1].entity_type, EntityType::ACCOUNT);
  EXPECT_EQ(found[2].entity_type, EntityType::LICENSE);
}

TEST(DetectorEnsemble, GeneratedTokensAreNeverFindings) {
  Ensemble ensemble = scripted_ensemble({{"LK_PERSON_ABCDEFGHIJ", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  // The code_run rule matches the token's tail; the model matches the whole token.
  EXPECT_TRUE(ensemble.detector->detect("patient LK_PERSON_ABCDEFGHIJ, trace LK-R-ABCDEFGHIJKL").empty());
  // Outside a token the same rule still fires.
  EXPECT_EQ(texts_of(ensemble.detector->detect("code ABCDEFGHIJKL")), (std::vector<std::string>{"ABCDEFGHIJKL"}));
}

// The words a rebuilt table writes beside a neutralised value are the program's own, whatever a
// model makes of them; a name next to them is still found.
TEST(DetectorEnsemble, GeneratedMarkerWordsAreNeverFindings) {
  // The script claims the marker words under two types, and a real name stands directly after one
  // of them. Only the marker may be removed, not the value it introduces.
  Ensemble ensemble = scripted_ensemble({{"FORMULA_OR_ACTIVE_TEXT_REMOVED", EntityType::PERSON, Severity::CRITICAL, 0.9},
                                         {"CACHED_VALUE", EntityType::EMAIL, Severity::CRITICAL, 0.9},
                                         {"王小明", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  EXPECT_TRUE(ensemble.detector->detect("FORMULA_OR_ACTIVE_TEXT_REMOVED: -3.5").empty());
  EXPECT_EQ(texts_of(ensemble.detector->detect("FORMULA_TEXT: =A1; CACHED_VALUE: 王小明")),
            (std::vector<std::string>{"王小明"}));
  // The residual search runs over finished output, which contains these markers, so it needs the
  // same exemption as the first pass.
  EXPECT_TRUE(ensemble.detector->residual_detect("FORMULA_OR_ACTIVE_TEXT_REMOVED: -", ProtectedValueMatcher()).empty());
}

// The lines an image's text file holds for a covered face or signature: the real model took the
// underscored words for an e-mail address and an address, and so withheld every signed form.
TEST(DetectorEnsemble, RedactionLinesOfImagesAreNeverFindings) {
  DetectorEnsemble detector;
  // Without a loaded model the loop below would prove little, so a missing model pack fails the
  // test here instead of letting it pass.
  ASSERT_TRUE(detector.model_available());
  for (const std::string line : {"[TraceID:LK-I-UUSGI7ML3MW2] LK_SIGNATURE_REDACTED",
                                 "[TraceID:LK-I-CC2NHEJMAZNQ] LK_FACE_REDACTED"}) {
    // Both passes are checked on each line, since a finding in either one would count against an
    // output that holds nothing but the program's own marks.
    EXPECT_TRUE(detector.detect(line).empty()) << line;
    EXPECT_TRUE(detector.residual_detect(line, ProtectedValueMatcher()).empty()) << line;
  }
}

TEST(DetectorEnsemble, FullWidthInputIsMatchedAndReportedOnTheSource) {
  Ensemble ensemble = scripted_ensemble();
  // Each full-width character normalises to exactly one plain one, so the label and colon take
  // positions 0 to 3 and the number 4 to 11. The finding must quote the full-width source, not the
  // plain form that the rule matched.
  const std::string source = "ＭＲＮ：ＡＢ１２３４５";
  const std::vector<Entity> findings = ensemble.detector->detect(source);
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_EQ(findings[0].entity_type, EntityType::PATIENT_ID);
  EXPECT_EQ(findings[0].start, 4);
  EXPECT_EQ(findings[0].end, 11);
  EXPECT_EQ(findings[0].text, "ＡＢ１２３４５");
}

TEST(DetectorEnsemble, SurfaceCacheHandsOutIndependentCopiesUntilReset) {
  Ensemble ensemble = scripted_ensemble();
  std::vector<Entity> first = ensemble.detector->detect("call 13800138000");
  // Changes the caller's copy in two ways. If the cache handed out shared entities, the second
  // call would return the altered text and a replacement that belongs to another use.
  first[0].text = "changed";
  first[0].replacement = "LK_PHONE_AAAAAAAAAA";
  const std::vector<Entity> second = ensemble.detector->detect("call 13800138000");
  EXPECT_EQ(second[0].text, "13800138000");
  EXPECT_FALSE(second[0].replacement.has_value());
  EXPECT_EQ(metric(ensemble.detector->routing_metrics(), "surface_cache_hits"), 1);
  // One entry per surface whichever call stored or looks it up.
  const auto batch = ensemble.detector->detect_many({"call 13800138000", "call 13800138001"});
  EXPECT_EQ(batch[0][0].text, "13800138000");
  EXPECT_EQ(metric(ensemble.detector->routing_metrics(), "surface_cache_hits"), 2);
  EXPECT_EQ(ensemble.detector->detect("call 13800138001")[0].text, "13800138001");
  EXPECT_EQ(metric(ensemble.detector->routing_metrics(), "surface_cache_hits"), 3);
  EXPECT_EQ(ensemble.detector->surface_cache_size(), 2U);

  // Resetting clears the cached surfaces along with the counters, so the call after it is computed
  // anew and no hit is recorded.
  ensemble.detector->reset_routing_metrics();
  EXPECT_EQ(ensemble.detector->surface_cache_size(), 0U);
  ensemble.detector->detect("call 13800138000");
  const Json metrics = ensemble.detector->routing_metrics();
  EXPECT_FALSE(metrics.contains("surface_cache_hits"));
  EXPECT_EQ(metric(metrics, "surfaces_seen"), 1);
}

TEST(DetectorEnsemble, SurfaceCacheStaysWithinItsBoundAndSkipsLongTexts) {
  Ensemble ensemble = scripted_ensemble();
  // The bound is inclusive, so one more distinct text is stored than the cache may hold, and the
  // oldest, "n0", has to make way.
  for (std::size_t i = 0; i <= DETECTION_CACHE_MAX_ITEMS; ++i) ensemble.detector->detect("n" + std::to_string(i));
  EXPECT_EQ(ensemble.detector->surface_cache_size(), DETECTION_CACHE_MAX_ITEMS);
  // Of these two repeated lookups only this one is answered from the cache, which accounts for the
  // single hit counted below.
  ensemble.detector->detect("n" + std::to_string(DETECTION_CACHE_MAX_ITEMS));  // newest: still cached
  ensemble.detector->detect("n0");                                              // oldest: evicted
  EXPECT_EQ(metric(ensemble.detector->routing_metrics(), "surface_cache_hits"), 1);

  ensemble.detector->reset_routing_metrics();
  // One character over the limit, the smallest text that must not be cached. The second identical
  // call below would score a hit if it had been stored.
  const std::string long_text(DETECTION_CACHE_MAX_TEXT + 1, '7');
  ensemble.detector->detect(long_text);
  ensemble.detector->detect(long_text);
  EXPECT_EQ(ensemble.detector->surface_cache_size(), 0U);
  EXPECT_FALSE(ensemble.detector->routing_metrics().contains("surface_cache_hits"));
}

TEST(DetectorEnsemble, DetectManyReusesDuplicatesAndRunsRulesOnce) {
  // Every rule scan of this text stops at the engine's limit once, so the limit counter counts
  // rule runs.
  const std::string pathological = R"json(, {"id": "backtrack", "entity_type": "SECRET", "severity": 5,
    "confidence": 0.5, "pattern": "(?:a+)+b"})json";
  Ensemble ensemble = scripted_ensemble({{"John Smith", EntityType::PERSON, Severity::CRITICAL, 0.9}},
                                        small_rule_pack(pathological));
  const std::string text = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, seen by John Smith, 13800138000";
  std::vector<std::vector<Entity>> results = ensemble.detector->detect_many({text, text, text});

  const Json metrics = ensemble.detector->routing_metrics();
  // Duplicates count as seen but are answered from the first result: three surfaces, two reuses
  // and a single pass of the rules.
  EXPECT_EQ(metric(metrics, "surfaces_seen"), 3);
  EXPECT_EQ(metric(metrics, "duplicate_surface_reuses"), 2);
  EXPECT_EQ(metric(metrics, "rule_match_limit_hits"), 1);
  // The text falls into three parts at its commas. The phone number is already covered by a rule
  // and has no letters, so only the other two go to the model, and only once despite three copies.
  EXPECT_EQ(metric(metrics, "model_inference_segments"), 2);
  EXPECT_EQ(ensemble.model->inferred_texts,
            (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "seen by John Smith"}));
  ASSERT_EQ(results.size(), 3U);
  for (const auto& findings : results) {
    EXPECT_EQ(texts_of(findings), (std::vector<std::string>{"John Smith", "13800138000"}));
  }
  // Reused results must be separate copies too, so a change to the first must not show in the
  // second.
  results[0][0].text = "changed";
  EXPECT_EQ(results[1][0].text, "John Smith");
}

TEST(DetectorEnsemble, SegmentCacheSharesInferenceAcrossBatches) {
  Ensemble ensemble = scripted_ensemble({{"John Smith", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  const auto first = ensemble.detector->detect_many({"患者自述头痛三天，John Smith", "患者自述头痛三天；随访"});
  // The two texts make four segments, but the opening phrase is common to both, so only three are
  // inferred.
  EXPECT_EQ(metric(ensemble.detector->routing_metrics(), "model_inference_segments"), 3);
  EXPECT_EQ(texts_of(first[0]), (std::vector<std::string>{"John Smith"}));
  // Eight Chinese characters and a comma come before the name. A segment's findings start from the
  // segment's own beginning, so this checks that they are moved to their place in the whole text.
  EXPECT_EQ(first[0][0].start, 9);

  // Empties the record so that the comparison below lists only what the second batch sent to the
  // model.
  ensemble.model->inferred_texts.clear();
  // The bar splits the first text, so its second part is the phrase already cached. A blank does
  // not split, so "John Smith 复查" is a new segment although the name alone was cached.
  const auto second = ensemble.detector->detect_many({"复查|患者自述头痛三天", "John Smith 复查"});
  const Json metrics = ensemble.detector->routing_metrics();
  // Only the lookup across batches counts as a cache hit; the phrase shared inside the first batch
  // was merged without touching this counter.
  EXPECT_EQ(metric(metrics, "model_segment_cache_hits"), 1);
  EXPECT_EQ(metric(metrics, "model_inference_segments"), 3 + 2);
  EXPECT_EQ(ensemble.model->inferred_texts, (std::vector<std::string>{"复查", "John Smith 复查"}));
  EXPECT_EQ(ensemble.detector->segment_cache_size(), 5U);

  // The residual margin was decoded with the first inference: no further model call.
  ensemble.model->inferred_texts.clear();
  // The residual search accepts findings by another margin than the first pass. Since both were
  // decoded together, the cached segment must be enough to answer it.
  ensemble.detector->residual_detect_many({"患者自述头痛三天"}, std::vector<std::string>{});
  EXPECT_TRUE(ensemble.model->inferred_texts.empty());
}

TEST(DetectorEnsemble, DetectManyRefusesMismatchedHeaders) {
  Ensemble ensemble = scripted_ensemble();
  const HeaderList headers{std::string("姓名")};
  // The message is part of what callers see, so the exception is caught by hand to compare its
  // text as well as its type.
  try {
    ensemble.detector->detect_many({"张三", "李四"}, &headers);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "headers and texts must have the same length");
  }
  const Json metrics = ensemble.detector->routing_metrics();
  // The surfaces are counted before the lengths are compared, so a refused call still leaves its
  // two texts in the total, and no other counter is raised.
  EXPECT_EQ(metric(metrics, "surfaces_seen"), 2);
  EXPECT_EQ(metrics.size(), 1U + 5U);  // surfaces_seen and the five model statistics
}

TEST(DetectorEnsemble, DetectManyMatchesDetectSurfaceBySurface) {
  // Two separate ensembles, because with a single one the second pass would be answered from the
  // first one's cache and the comparison would prove nothing.
  Ensemble batch = scripted_ensemble({{"John Smith", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  Ensemble single = scripted_ensemble({{"John Smith", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  // The mix sends texts down different paths in one batch: empty, decided by a header, padded with
  // blanks, a bare label, rule matches and a digits-only value. An index slip between texts,
  // headers and results would show as a mismatch.
  const std::vector<std::string> texts{"", "张三", "  李四 ", "Phone", "MRN: AB12345", "Patient Name: John Smith",
                                       "转入北京协和医院", "13800138000"};
  const HeaderList headers{std::nullopt, std::string("姓名"), std::string("患者"), std::nullopt,
                           std::nullopt, std::nullopt,          std::nullopt,       std::string("结果")};
  const auto results = batch.detector->detect_many(texts, &headers);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto expected = single.detector->detect(texts[i], headers[i]);
    // Fatal, because the inner loop indexes both lists by the expected size.
    ASSERT_EQ(results[i].size(), expected.size()) << texts[i];
    for (std::size_t j = 0; j < expected.size(); ++j) {
      // Compares the whole exported entity, so positions, confidence and rule must agree as well
      // as the text.
      EXPECT_EQ(results[i][j].to_dict(true), expected[j].to_dict(true)) << texts[i];
    }
  }
}

// A residual finding that reaches into a generated token keeps only the original characters, so
// that repairing it never splices a new token into an old one.
TEST(DetectorEnsemble, ResidualFindingsStopAtMaskedTokens) {
  const std::string token = "LK_PERSON_ABCDEFGHIJ";
  // The scripted span starts two characters inside the masked token.
  Ensemble ensemble = scripted_ensemble({{"    Smith", EntityType::PERSON, Severity::CRITICAL, 0.9}});
  const std::vector<Entity> residual =
      ensemble.detector->residual_detect("Dr " + token + "  Smith", std::vector<std::string>{});
  ASSERT_EQ(residual.size(), 1U);
  EXPECT_EQ(residual[0].text, "Smith");
  // Three characters for "Dr ", twenty for the token and two blanks put the name at 25. The blanks
  // are trimmed as well, so the finding covers only the name.
  EXPECT_EQ(residual[0].start, static_cast<std::int64_t>(3 + token.size() + 2));
  const auto batch = ensemble.detector->residual_detect_many({"Dr " + token + "  Smith"}, std::vector<std::string>{});
  EXPECT_EQ(texts_of(batch[0]), (std::vector<std::string>{"Smith"}));
}

TEST(DetectorEnsemble, ResidualDetectionMasksApprovedValuesAndDropsClinicalTerms) {
  Ensemble ensemble = scripted_ensemble();
  const std::string text = "入院 2024-03-05，复诊 2024-04-01，转心内科，LK_DATE_ABCDEFGH";
  // The first pass does report the department, because a rule finds it. The comparison with the
  // residual result below shows that only the second pass drops rule findings that are clinical
  // terms.
  const std::vector<Entity> plain = ensemble.detector->detect(text);
  EXPECT_EQ(texts_of(plain), (std::vector<std::string>{"2024-03-05", "2024-04-01", "心内科"}));

  const std::vector<Entity> residual = ensemble.detector->residual_detect(text, std::vector<std::string>{"2024-03-05"});
  ASSERT_EQ(residual.size(), 1U);
  EXPECT_EQ(residual[0].text, "2024-04-01");
  // The position is that of the original text: the approved date before it was blanked character
  // for character, so the second date still starts at 17.
  EXPECT_EQ(residual[0].start, 17);

  // Approved values can be prepared once and used for a whole batch. Only the phone number is
  // approved here, so both dates of the first text are residual, whereas the one before was hidden
  // in the call above.
  const auto batch = ensemble.detector->residual_detect_many({text, "电话 13800138000"},
                                                             ensemble.detector->prepare_approved_values({"13800138000"}));
  EXPECT_EQ(texts_of(batch[0]), (std::vector<std::string>{"2024-03-05", "2024-04-01"}));
  EXPECT_TRUE(batch[1].empty());
}

TEST(DetectorEnsemble, MaskingKeepsRulesFromReachingIntoApprovedValues) {
  Ensemble ensemble = scripted_ensemble();
  // Unmasked, the mobile rule would take the digits that follow the approved token.
  const auto residual =
      ensemble.detector->residual_detect("ref LK_ID_ABCDEFG13800138000", std::vector<std::string>{"LK_ID_ABCDEFG1"});
  EXPECT_TRUE(residual.empty());
}

TEST(DetectorEnsemble, CountsAndHighestSeverity) {
  Ensemble ensemble = scripted_ensemble();
  const std::vector<Entity> findings = ensemble.detector->detect("2024-03-05 13800138000 2024-04-01");
  // Only types that occur are listed, so two dates and a phone make two entries.
  const Counts counts = ensemble.detector->counts(findings);
  ASSERT_EQ(counts.size(), 2U);
  EXPECT_EQ(counts.begin()->first, "DATE");
  EXPECT_EQ(counts.at("DATE"), 2);
  EXPECT_EQ(counts.at("PHONE"), 1);
  EXPECT_EQ(ensemble.detector->highest_severity(findings), Severity::CRITICAL);
  // With nothing found the lowest severity is returned, so callers need no separate check for an
  // empty list.
  EXPECT_EQ(ensemble.detector->highest_severity({}), Severity::INFORMATIONAL);
}

TEST(DetectorEnsemble, WithoutModelPackRunsOnHeadersAndRules) {
  // Declared before the detector so that it is destroyed after it, which keeps the folder in place
  // for the detector's whole life.
  const testing::TemporaryFolder empty_pack;
  // A missing model pack must not throw. The detector comes up without a model and gives the
  // reason through model_error().
  DetectorEnsemble detector(small_rule_pack(), empty_pack.path());
  EXPECT_FALSE(detector.model_available());
  EXPECT_EQ(detector.model_error(), "model pack files are missing");
  // The name is still found through its label and the number through its shape, since neither
  // depends on the model.
  EXPECT_EQ(texts_of(detector.detect("Patient Name: John Smith, 13800138000")),
            (std::vector<std::string>{"John Smith", "13800138000"}));
  const Json metrics = detector.routing_metrics();
  EXPECT_EQ(metrics["model_runtime_loaded"], false);
  EXPECT_EQ(metrics["model_load_count"], 0);
  // Releasing a runtime that was never loaded must be harmless, so callers can release without
  // asking first.
  detector.release_runtime();
}

TEST(DetectorEnsemble, RoutingMetricsListCountersByNameThenModelStatistics) {
  Ensemble ensemble = scripted_ensemble();
  ensemble.detector->detect("");
  ensemble.detector->detect("Phone");
  const Json metrics = ensemble.detector->routing_metrics();
  std::vector<std::string> keys;
  for (const auto& item : metrics.items()) keys.push_back(item.key());
  // The counters are in alphabetical order, but the model statistics after them are not:
  // "model_runtime_loaded" comes before "model_cpu_threads". The JSON type must therefore keep
  // insertion order, as one that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"empty_surfaces", "schema_label_fast_path_surfaces", "surfaces_seen",
                                            "model_runtime_loaded", "model_cpu_threads", "model_load_count",
                                            "onnx_inference_calls", "onnx_inferred_surfaces"}));
}

TEST(DetectorEnsemble, EdgeTextsNeverFailWithTheDefaultPack) {
  DetectorEnsemble detector;
  std::string combining;
  for (int i = 0; i < 5000; ++i) combining += "\u0301\u0308";
  // Extremes of size and kind: ten mebibytes in one unbroken run, ten thousand combining marks
  // with no base letter, a long string of digits, a noncharacter with invisible characters, and a
  // text of nothing but line breaks.
  const std::vector<std::string> texts{
      std::string(10 * 1024 * 1024, 'x') + " 13800138000",
      combining,
      std::string(100000, '7'),
      "\U0010FFFF\U0000FFFD\u200B\uFEFF",
      std::string(20000, '\n'),
  };
  // Declared outside the assertion so the result can still be read after it.
  std::vector<std::vector<Entity>> found;
  ASSERT_NO_THROW(found = detector.detect_many(texts));
  // The number at the very end of the huge text must still be found, so long input is searched to
  // its end and not cut off.
  EXPECT_EQ(texts_of(found[0]), (std::vector<std::string>{"13800138000"}));
  // The one-digit approved value matches at each of the hundred thousand positions of the digit
  // text, which loads the matcher and the masking as heavily as this list can.
  EXPECT_NO_THROW(detector.residual_detect_many(texts, std::vector<std::string>{"7"}));
  for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_NO_THROW(detector.detect(texts[i]));
}

TEST(ClinicalKeepAsset, NoTermStandingAloneIsFlaggedByTheDefaultEnsemble) {
  DetectorEnsemble detector;
  // The file is parsed directly, not through load_clinical_keep, because the loader folds case and
  // the terms must be tried in the spelling they have in the asset.
  nlohmann::json document = nlohmann::json::parse(
      testing::read_file(asset_path({"rules", "clinical_keep.json"})));
  std::vector<std::string> terms = document["exact_terms"].get<std::vector<std::string>>();
  // Each term is a surface of its own, without neighbours to help. A term added to the asset that
  // a default rule or the model would flag by itself makes this test fail.
  const std::vector<std::vector<Entity>> found = detector.detect_many(terms);
  std::vector<std::string> flagged;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // Collects the offenders with the type of their first finding instead of stopping at one, so a
    // single run shows the full list to work through.
    if (!found[i].empty()) flagged.push_back(terms[i] + " -> " + std::string(to_string(found[i][0].entity_type)));
  }
  EXPECT_TRUE(flagged.empty()) << ::testing::PrintToString(flagged);
}

}  // namespace
}  // namespace larkspan
