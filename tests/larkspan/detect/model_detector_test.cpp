/*
 * Tests the ONNX detector in layers: checking a model pack, sizing threads, cutting text into
 * chunks, decoding hand-made logits, and detecting with the shipped pack. The first layers use
 * placeholder files or none and never reach an inference, while the decoding tests hand logits
 * straight to decode_model_chunk. The pack tests read the detector's counters to tell work done
 * from work reused, so the order of calls inside a test matters. Some tests change process state,
 * such as CPU affinity or an environment variable, and hold that change in a scoped object.
 */
#include "larkspan/detect/model_detector.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

using testing::read_file;
using testing::TemporaryFolder;
using testing::write_file;

// Writes the three files a pack needs, with placeholder bytes for the network and the tokenizer.
// That is enough for the checks on presence, digests and labels, but nothing can be loaded from
// it. Tests that need a broken label table pass their own config.
void write_pack(const std::filesystem::path& folder, const std::string& config = R"({"id2label": {"0": "O", "1": "B-GIVENNAME1"}})") {
  write_file(folder / "model_quantized.onnx", "onnx bytes");
  write_file(folder / "tokenizer.json", "{}");
  write_file(folder / "config.json", config);
}

// Only config.json is left out, so one absent file is enough to make the pack unavailable. The
// detector must still answer in the usual shape: detect_many keeps one slot for each text, and
// at(1) would throw if the blank text had been dropped.
TEST(OnnxPIIDetector, MissingFilesLeaveItUnavailable) {
  const TemporaryFolder folder;
  write_file(folder.path() / "model_quantized.onnx", "onnx bytes");
  write_file(folder.path() / "tokenizer.json", "{}");
  OnnxPIIDetector detector(folder.path());
  EXPECT_FALSE(detector.available());
  EXPECT_EQ(detector.error(), "model pack files are missing");
  EXPECT_EQ(detector.version(), "unavailable");
  EXPECT_TRUE(detector.detect("John Smith").empty());
  EXPECT_TRUE(detector.detect_many({"John Smith", ""}).at(1).empty());
  EXPECT_FALSE(detector.runtime_loaded());
  EXPECT_EQ(detector.load_count(), 0);
}

TEST(OnnxPIIDetector, VerifiesManifestDigestsAndLabels) {
  const TemporaryFolder folder;
  write_pack(folder.path());
  {
    OnnxPIIDetector unmanifested(folder.path());
    EXPECT_TRUE(unmanifested.available());
    EXPECT_EQ(unmanifested.version(), "unmanifested");
    EXPECT_EQ(unmanifested.labels().at(1), "B-GIVENNAME1");
  }
  // The network's digest is right and only the tokenizer's is wrong, so the error has to name
  // tokenizer.json. A detector that checked the network alone would accept this pack.
  Json manifest{{"model_sha256", sha256_file(folder.path() / "model_quantized.onnx")},
                {"tokenizer_sha256", std::string(64, '0')},
                {"version", "pack-7"}};
  write_file(folder.path() / "larkspan_model_manifest.json", manifest.dump());
  {
    OnnxPIIDetector mismatched(folder.path());
    EXPECT_FALSE(mismatched.available());
    EXPECT_EQ(mismatched.error(), "model pack checksum mismatch: tokenizer.json");
    EXPECT_EQ(mismatched.version(), "unavailable");
  }
  // Correcting that one digest is the only change, and a new detector then accepts the same folder
  // and takes its version from the manifest.
  manifest["tokenizer_sha256"] = sha256_file(folder.path() / "tokenizer.json");
  write_file(folder.path() / "larkspan_model_manifest.json", manifest.dump());
  OnnxPIIDetector verified(folder.path());
  EXPECT_TRUE(verified.available());
  EXPECT_EQ(verified.version(), "pack-7");
}

TEST(OnnxPIIDetector, MalformedConfigIsReportedNotThrown) {
  // Three kinds of bad config: text that is not JSON, JSON without id2label, and a label key that
  // is not a number. Only the presence of an error is checked, not its wording.
  for (const std::string config : {"{", R"({"labels": {}})", R"({"id2label": {"x": "O"}})"}) {
    const TemporaryFolder folder;
    write_pack(folder.path(), config);
    OnnxPIIDetector detector(folder.path());
    EXPECT_FALSE(detector.available()) << config;
    EXPECT_TRUE(detector.error().has_value()) << config;
  }
}

// Placeholder files verify (no manifest) but cannot be loaded.
TEST(OnnxPIIDetector, VerifiedPackThatCannotLoadBecomesUnavailableAtFirstUse) {
  const TemporaryFolder folder;
  write_pack(folder.path());
  OnnxPIIDetector detector(folder.path());
  ASSERT_TRUE(detector.available());
  EXPECT_TRUE(detector.detect("   ").empty());
  EXPECT_TRUE(detector.available());  // blank text never needs the runtime
  // Results are keyed by margin, so the repeated 0.0 gives two entries, not three. Both keys must
  // be there even though the load fails, because callers look their margin up without asking first
  // whether the model ran.
  const MarginFindings variants = detector.detect_variants("John Smith", {0.0, 0.01, 0.0});
  EXPECT_EQ(variants.size(), 2U);
  EXPECT_FALSE(detector.available());
  EXPECT_TRUE(detector.error().has_value());
  // A load that fails is not counted, so load_count tells how often a runtime really came up.
  EXPECT_EQ(detector.load_count(), 0);
  EXPECT_EQ(detector.inference_calls(), 0);
}

TEST(ModelCpuThreads, HalvesTheProcessorsWithinBounds) {
  // Half the processors, rounded down and held between 1 and 4: 3 gives 1, 6 gives 3, and 64 gives
  // 4 instead of 32. Zero must be handled too, since the standard library may report 0 when the
  // number of processors is unknown.
  const std::vector<std::pair<unsigned, int>> cases{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 3}, {8, 4}, {64, 4}};
  for (const auto& [processors, threads] : cases) EXPECT_EQ(model_cpu_threads(processors), threads) << processors;
}

// A process held to some of the machine's processors (taskset, a container's CPU set) sizes the
// model's threads by those: threads for processors it never gets only spin.
TEST(ModelCpuThreads, FollowTheProcessorsTheProcessMayRunOn) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  // Puts the old mask back in its destructor, so that it also happens when an ASSERT leaves the
  // test early. Otherwise later tests on this thread would run on the narrowed set. It keeps a
  // reference, so the saved mask must be declared before it and outlive it.
  struct RestoreAffinity {
    cpu_set_t& mask;
    ~RestoreAffinity() { sched_setaffinity(0, sizeof(mask), &mask); }
  } restore{original};
  // The processors this process may use need not start at 0 or be consecutive, as in a container
  // given 4 to 7. The cases below therefore choose from this list and never assume processor
  // numbers.
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) usable.push_back(cpu);
  }
  TemporaryFolder folder;
  // The folder is empty, so sizing must work without a usable pack. One detector serves all the
  // cases, which means the thread count has to follow the mask at each call and cannot be fixed at
  // construction.
  const OnnxPIIDetector detector(folder.path());
  struct Case {
    std::size_t processors;
    int threads;
    int parallel_runs;
  };
  // Threads times parallel runs comes to the processors held: 1 x 1 for one, 1 x 2 for two, 2 x 2
  // for four. A case that needs more processors than the process has is skipped, so a small
  // machine checks fewer of them.
  for (const Case& test : {Case{1, 1, 1}, Case{2, 1, 2}, Case{4, 2, 2}}) {
    if (usable.size() < test.processors) continue;
    cpu_set_t held;
    CPU_ZERO(&held);
    for (std::size_t i = 0; i < test.processors; ++i) CPU_SET(usable[i], &held);
    ASSERT_EQ(sched_setaffinity(0, sizeof(held), &held), 0);
    EXPECT_EQ(detector.model_cpu_threads(), test.threads) << test.processors;
    // This variable sets the number of runs from outside, so the expected value holds only where
    // it is unset.
    if (std::getenv("LARKSPAN_MODEL_PARALLEL_RUNS") == nullptr) {
      EXPECT_EQ(detector.parallel_runs(), test.parallel_runs) << test.processors;
    }
  }
}

// Many model labels share one entity type; given-name and last-name labels, for example, both
// become PERSON. Comparing whole sets catches a type that went missing as well as one that was
// added, and either would change what the model can report.
TEST(ModelLabelMap, CoversTwelveEntityTypes) {
  EXPECT_EQ(MODEL_LABEL_MAP.size(), 32U);
  EXPECT_EQ(MODEL_ENTITY_TYPES,
            (std::set<EntityType>{EntityType::PERSON, EntityType::ADDRESS, EntityType::DATE, EntityType::ORGANIZATION,
                                  EntityType::LICENSE, EntityType::EMAIL, EntityType::GOVERNMENT_ID,
                                  EntityType::IP_ADDRESS, EntityType::SECRET, EntityType::PASSPORT, EntityType::PHONE,
                                  EntityType::ACCOUNT}));
}

// ---- decoding -----------------------------------------------------------------------------

// Logits for one chunk: each token gets one label with the given probability and the rest
// spread over an "O" label at index 0 (two-label softmax solved for the wanted probability).
// Long texts of either script: English sentences, and Chinese that runs on without blanks.
std::u32string long_text(bool chinese, std::size_t length) {
  // Whole sentences are added until the length is reached, so the result can be longer than asked
  // for by part of a sentence. The running number makes each sentence different, which keeps the
  // text from being purely periodic.
  std::u32string text;
  for (int i = 0; text.size() < length; ++i) {
    const std::u32string number = to_utf32(std::to_string(i));
    text += chinese ? U"第" + number + U"次查房：患者诉头痛，夜间睡眠可，继续观察。"
                    : U"Visit " + number + U": seen with her husband, obs stable, plan reviewed. ";
  }
  return text;
}

TEST(ModelChunkStarts, FixedStepsUpToTheGridThenOverlappingNeighboursToTheEnd) {
  EXPECT_TRUE(model_chunk_starts(U"").empty());
  // On the grid a new chunk starts every 350 characters for as long as text is left. A text of
  // exactly one chunk's length therefore still gets a second start at 350.
  EXPECT_EQ(model_chunk_starts(std::u32string(MODEL_CHUNK_CHARS, U'a')), (std::vector<std::size_t>{0, 350}));
  EXPECT_EQ(model_chunk_starts(long_text(false, 1000)), (std::vector<std::size_t>{0, 350, 700}));
  // Ten starts fill the grid: 0, 350 and so on up to 3150. This is why the loops below treat index
  // 10 as the first start that is chosen by content.
  EXPECT_EQ(model_chunk_starts(long_text(true, MODEL_CHUNK_GRID_CHARS)).size(), 10U);
  // The last two texts are the extremes for a cutter that looks for word breaks: one has no break
  // at all and the other is nothing but blanks. Both must still give steps within the bounds.
  for (const std::u32string& text : {long_text(false, 9000), long_text(true, 9000), std::u32string(9000, U'x'),
                                     std::u32string(MODEL_CHUNK_GRID_CHARS + 200, U' ')}) {
    const std::vector<std::size_t> starts = model_chunk_starts(text);
    ASSERT_GE(starts.size(), 11U);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(starts[k], k * MODEL_CHUNK_STEP);
    for (std::size_t k = 10; k < starts.size(); ++k) {
      // The lower bound keeps the number of chunks, and so of inferences, in proportion to the
      // text. The upper bound keeps neighbours overlapping, so that a name lying across one cut is
      // whole in the next chunk.
      EXPECT_GE(starts[k] - starts[k - 1], MODEL_CHUNK_MIN_STEP);
      EXPECT_LE(starts[k] - starts[k - 1], MODEL_CHUNK_STEP);
    }
    // The last chunk reaches the end of the text and the one before it does not. Together these
    // say that no text is left unread and that no extra chunk is spent on a tail already covered.
    EXPECT_GE(starts.back() + MODEL_CHUNK_CHARS, text.size());
    EXPECT_LT(starts[starts.size() - 2] + MODEL_CHUNK_CHARS, text.size());
  }
  // Beyond the grid, chunks start at words, or after a Chinese clause mark, not inside them.
  const std::u32string english = long_text(false, 9000);
  const std::vector<std::size_t> english_starts = model_chunk_starts(english);
  // The character just before the start must be a blank, so the chunk begins with a whole word.
  // The first ten starts are left out because the fixed grid may fall inside a word.
  for (std::size_t k = 10; k < english_starts.size(); ++k) EXPECT_EQ(english[english_starts[k] - 1], U' ') << k;
  const std::u32string chinese = long_text(true, 9000);
  const std::vector<std::size_t> chinese_starts = model_chunk_starts(chinese);
  for (std::size_t k = 10; k < chinese_starts.size(); ++k) {
    EXPECT_NE(std::u32string_view(U"。，：").find(chinese[chinese_starts[k] - 1]), std::u32string_view::npos) << k;
  }
}

// Every repair round of a long unit replaces a few originals by tokens of another length. Chunks
// at fixed steps would then all move, and every round would read the whole unit through new
// windows; cut by content, the text after an edit is cut as before once the cuts fall in step.
TEST(ModelChunkStarts, AnEditMovesOnlyTheCutsNearIt) {
  struct Case {
    bool chinese;
    std::size_t at;
    std::size_t removed;
    std::u32string inserted;
  };
  const std::vector<Case> cases = {
      {false, 40, 4, U"[PERSON_1f3a9c]"}, {false, 5000, 12, U"Ann"},   {false, 7, 0, U"     "},
      {true, 20, 3, U"[PERSON_1f3a9c]"},  {true, 6500, 2, U"王秀英"}, {false, 4100, 30, U""}};
  for (const Case& test : cases) {
    const std::u32string text = long_text(test.chinese, 15000);
    std::u32string edited = text;
    edited.replace(test.at, test.removed, test.inserted);
    // How far the text behind the edit moves. Replacing 4 characters by the 15 of
    // "[PERSON_1f3a9c]" gives 11, so an old cut at 6000 counts as unchanged if the edited text is
    // cut at 6011.
    const auto shift = static_cast<std::int64_t>(test.inserted.size()) - static_cast<std::int64_t>(test.removed);
    std::set<std::int64_t> moved_before;
    for (const std::size_t start : model_chunk_starts(text)) moved_before.insert(static_cast<std::int64_t>(start) + shift);
    std::size_t differing = 0;
    std::size_t compared = 0;
    // Starts up to this point are not compared. Those on the grid stay at fixed positions whatever
    // the text does, and those before the edit do not move, so neither kind would match a shifted
    // old start.
    const std::size_t from = std::max(test.at + test.inserted.size(), MODEL_CHUNK_GRID_CHARS);
    for (const std::size_t start : model_chunk_starts(edited)) {
      if (start <= from) continue;
      ++compared;
      if (!moved_before.contains(static_cast<std::int64_t>(start))) ++differing;
    }
    // Makes sure that enough starts were compared; with none, the limit on differing cuts would
    // hold without showing anything.
    EXPECT_GT(compared, 20U);
    // A few cuts may differ just behind the edit before the old and new sequences meet. Once they
    // share one cut, the later ones should agree as well.
    EXPECT_LE(differing, 3U) << "edit at " << test.at;
  }
}

struct ScriptedToken {
  std::size_t start;
  std::size_t end;
  std::int64_t label;  // index into kLabels
  double probability;
};

// The prefixes cover beginning (B), continuing (I), ending (E) and single-token (S) labels. FOO is
// a base that maps to no entity type, for the case where the model's winning label is of no use.
const std::map<std::int64_t, std::string> kLabels{
    {0, "O"},          {1, "B-GIVENNAME1"}, {2, "B-LASTNAME1"}, {3, "I-LASTNAME1"}, {4, "B-CITY"},
    {5, "B-DATE"},     {6, "B-FOO"},        {7, "S-TEL"},       {8, "E-STREET"},    {9, "I-STREET"}};

// Builds the rows that the model would return for one chunk and decodes them with a detector floor
// of 0.3. A leading token of width zero stands in for the tokenizer's special token, so each case
// also checks that such a token yields nothing. ChunkLogits points into the local vectors, which
// live until the call has returned.
std::vector<Entity> decode(const std::string& text, const std::vector<ScriptedToken>& tokens, double margin = 0.0,
                           std::size_t chunk_start = 0) {
  const std::size_t labels = kLabels.size();
  std::vector<float> logits;
  std::vector<std::pair<std::size_t, std::size_t>> offsets{{0, 0}};  // a special token first
  logits.insert(logits.end(), labels, 0.0F);
  for (const ScriptedToken& token : tokens) {
    offsets.emplace_back(token.start, token.end);
    // At -1000 a label's share in the softmax vanishes, which leaves only the wanted label and O
    // to divide the probability.
    std::vector<float> row(labels, -1000.0F);
    if (token.label == 0) {
      row[0] = 0.0F;
    } else {
      // p = 1 / (1 + e^(o - l)) with l = 0 gives o = ln(1/p - 1).
      row[static_cast<std::size_t>(token.label)] = 0.0F;
      // For 0.9 this gives ln(0.111), about -2.2, and the softmax returns 1 / (1 + 0.111) = 0.9.
      row[0] = static_cast<float>(std::log(1.0 / token.probability - 1.0));
    }
    logits.insert(logits.end(), row.begin(), row.end());
  }
  const std::u32string characters = to_utf32(text);
  return decode_model_chunk(ChunkLogits{characters, chunk_start, &offsets, logits.data(), labels}, kLabels, 0.3, margin);
}

TEST(DecodeModelChunk, NamesMergeAcrossOneSpaceWithGeometricMeanConfidence) {
  // Three tokens with three different labels become one PERSON: the blank between 4 and 5 is
  // bridged and kept in the text, and "Smith" is itself split in two. Joining goes by entity type,
  // so a last name can continue a given name.
  const std::vector<Entity> found = decode("John Smith", {{0, 4, 1, 0.9}, {5, 7, 2, 0.8}, {7, 10, 3, 0.6}});
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].entity_type, EntityType::PERSON);
  EXPECT_EQ(found[0].text, "John Smith");
  EXPECT_EQ(found[0].start, 0);
  EXPECT_EQ(found[0].end, 10);
  // The rule id comes from the label of the first token, in lower case, even though later tokens
  // carry another label.
  EXPECT_EQ(found[0].rule_id, "model:givenname1");
  EXPECT_EQ(found[0].detector, "onnx-pii");
  EXPECT_EQ(found[0].severity, Severity::CRITICAL);
  // The cube root of 0.432 is about 0.756. The plain average would be 0.767, far outside the
  // tolerance, so the test tells the two apart.
  EXPECT_NEAR(found[0].confidence, std::cbrt(0.9 * 0.8 * 0.6), 1e-6);
  EXPECT_FALSE(found[0].replacement.has_value());
  EXPECT_TRUE(found[0].metadata.empty());
}

TEST(DecodeModelChunk, MergeRulesPerBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ScriptedToken> tokens;
    std::vector<std::string> expected;
  };
  // Whether two tokens join depends on the entity type and on the gap: a single comma joins
  // addresses but a hyphen does not join persons, and a gap of two characters joins neither. An I-
  // token with nothing open starts an entity. In "Main St Rd", I-STREET opens "Main" and E-STREET
  // adds "St" and closes, so the next I-STREET has to start afresh with "Rd".
  const std::vector<Case> cases = {
      {"address over a full-width comma", "北京，上海", {{0, 2, 4, 0.9}, {3, 5, 4, 0.9}}, {"北京，上海"}},
      {"address over an ASCII comma", "Boston,MA", {{0, 6, 4, 0.9}, {7, 9, 4, 0.9}}, {"Boston,MA"}},
      {"address over comma and space", "Boston, MA", {{0, 6, 4, 0.9}, {8, 10, 4, 0.9}}, {"Boston", "MA"}},
      {"person over a hyphen does not merge", "Ann-Lee", {{0, 3, 1, 0.9}, {4, 7, 2, 0.9}}, {"Ann", "Lee"}},
      {"dates never merge across B", "2024 2025", {{0, 4, 5, 0.9}, {5, 9, 5, 0.9}}, {"2024", "2025"}},
      {"adjacent dates stay two", "20242025", {{0, 4, 5, 0.9}, {4, 8, 5, 0.9}}, {"2024", "2025"}},
      {"unknown base closes the entity", "Ann X Lee", {{0, 3, 1, 0.9}, {4, 5, 6, 0.99}, {6, 9, 2, 0.9}}, {"Ann", "Lee"}},
      {"O closes the entity", "Ann x Lee", {{0, 3, 1, 0.9}, {4, 5, 0, 1.0}, {6, 9, 2, 0.9}}, {"Ann", "Lee"}},
      {"S finishes at once", "110120", {{0, 3, 7, 0.9}, {3, 6, 7, 0.9}}, {"110", "120"}},
      {"E finishes at once", "Main St Rd", {{0, 4, 9, 0.9}, {5, 7, 8, 0.9}, {8, 10, 9, 0.9}}, {"Main St", "Rd"}},
      {"two characters apart never continue", "Ann  Lee", {{0, 3, 1, 0.9}, {5, 8, 3, 0.9}}, {"Ann", "Lee"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (const Entity& e : decode(c.text, c.tokens)) texts.push_back(e.text);
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(DecodeModelChunk, ThresholdsAndMargins) {
  // DATE needs 0.75: 0.745 fails at margin 0 and passes at 0.01.
  EXPECT_TRUE(decode("2024", {{0, 4, 5, 0.745}}).empty());
  // The margin is taken off the threshold: 0.75 - 0.01 = 0.74, which 0.745 reaches.
  EXPECT_EQ(decode("2024", {{0, 4, 5, 0.745}}, 0.01).size(), 1U);
  // A score exactly at the effective threshold passes: two equal logits give the lower index
  // (here the DATE label) probability 1/2, and 0.75 - 0.25 is exactly 1/2.
  const std::map<std::int64_t, std::string> labels{{0, "B-DATE"}, {1, "O"}};
  const std::vector<float> logits{0.0F, 0.0F};
  const std::vector<std::pair<std::size_t, std::size_t>> offsets{{0, 4}};
  const std::u32string text = U"2024";
  EXPECT_EQ(decode_model_chunk(ChunkLogits{text, 0, &offsets, logits.data(), 2}, labels, 0.3, 0.25).size(), 1U);
  // A margin of 0.2499 leaves a threshold of 0.5001, just above the score of 0.5. With the line
  // before, this shows that the comparison includes equality.
  EXPECT_TRUE(decode_model_chunk(ChunkLogits{text, 0, &offsets, logits.data(), 2}, labels, 0.3, 0.2499).empty());
  // The detector's own floor lifts low per-type thresholds (PERSON is 0.3).
  const std::map<std::int64_t, std::string> person{{0, "O"}, {1, "B-GIVENNAME1"}, {2, "B-FOO"}};
  // The three probabilities add up to 1, so the softmax of their logarithms gives them back
  // unchanged. The rows are written out here because decode() cannot make a label win with less
  // than 0.5.
  const std::vector<float> weak{static_cast<float>(std::log(0.30)), static_cast<float>(std::log(0.45)),
                                static_cast<float>(std::log(0.25))};  // the name wins with p = 0.45
  const std::u32string ann = U"Ann";
  const std::vector<std::pair<std::size_t, std::size_t>> one{{0, 3}};
  // The higher of the type's threshold and the detector's floor applies. With a floor of 0.3 the
  // score of 0.45 passes; raising only the floor to 0.5 rejects the same token.
  EXPECT_EQ(decode_model_chunk(ChunkLogits{ann, 0, &one, weak.data(), 3}, person, 0.3, 0.0).size(), 1U);
  EXPECT_TRUE(decode_model_chunk(ChunkLogits{ann, 0, &one, weak.data(), 3}, person, 0.5, 0.0).empty());
}

TEST(DecodeModelChunk, OffsetsAreShiftedByTheChunkStart) {
  const std::string text = "xxxxJohn";
  // The token covers 0 to 4 within its chunk, which is 4 to 8 in the whole text. Without the shift
  // the finding would read "xxxx".
  const std::vector<Entity> found = decode(text, {{0, 4, 1, 0.9}}, 0.0, 4);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].start, 4);
  EXPECT_EQ(found[0].text, "John");
}

// ---- the shipped pack ------------------------------------------------------------------------

std::filesystem::path shipped_pack() { return LARKSPAN_SHIPPED_MODEL_DIR; }

// Compares type and exact text but not the position, so a finding of "John" alone does not count
// as "John Smith".
bool has_finding(const std::vector<Entity>& findings, EntityType type, const std::string& text) {
  return std::any_of(findings.begin(), findings.end(),
                     [&](const Entity& e) { return e.entity_type == type && e.text == text; });
}

TEST(OnnxPIIDetectorPack, ShippedPackVerifiesAndFindsNamesInRunningText) {
  OnnxPIIDetector detector(shipped_pack());
  ASSERT_TRUE(detector.available()) << detector.error().value_or("");
  EXPECT_EQ(detector.version(), MODEL_PACK_VERSION);
  EXPECT_FALSE(detector.runtime_loaded());  // verification never loads

  // The shipped model marks the surname of 张三 (the numeral-like given name is a known miss).
  const std::vector<Entity> zh = detector.detect("患者张三于昨日入院。");
  EXPECT_TRUE(std::any_of(zh.begin(), zh.end(), [](const Entity& e) {
    return e.entity_type == EntityType::PERSON && e.start == 2 && e.end >= 3 && e.end <= 4;
  }));
  const std::vector<Entity> en = detector.detect("Seen today with her husband John Smith.");
  EXPECT_TRUE(has_finding(en, EntityType::PERSON, "John Smith"));
  for (const Entity& e : en) {
    EXPECT_EQ(e.detector, "onnx-pii");
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(e.rule_id.str().rfind("model:", 0), 0U);
  }
  EXPECT_TRUE(detector.runtime_loaded());
  EXPECT_EQ(detector.cpu_threads(), detector.model_cpu_threads());
  EXPECT_EQ(detector.load_count(), 1);
  // Each of the two texts is short enough for a single chunk, so there is one inference for each.
  // The runtime was loaded by the first call and kept for the second.
  EXPECT_EQ(detector.inference_calls(), 2);
  EXPECT_EQ(detector.inferred_surfaces(), 2);
}

TEST(OnnxPIIDetectorPack, ChunksLongTextsAndReportsOverlapFindingsOnce) {
  OnnxPIIDetector detector(shipped_pack());
  ASSERT_TRUE(detector.available());
  // A name at 360..363 lies in the overlap of the chunks starting at 0 and 350; around it, ordinary
  // note sentences without anyone in them.
  std::u32string text;
  while (text.size() < 1000) text += U"今日查房，一般情况可。";
  text.resize(1000);
  const std::u32string name = U"。患者王秀英入院。";
  // Nine characters overwrite nine, so the length stays 1000. The replacement starts at 357 with
  // three characters before the name, which puts 王 at 360.
  text.replace(357, name.size(), name);
  const std::vector<Entity> found = detector.detect(to_utf8(text));
  // Starts at 0, 350 and 700 make three inferences, while inferred_surfaces counts the text once,
  // however many chunks it takes.
  EXPECT_EQ(detector.inference_calls(), 3);
  EXPECT_EQ(detector.inferred_surfaces(), 1);
  std::set<std::tuple<EntityType, std::int64_t, std::int64_t>> spans;
  // Two chunks see the name, and emplace returns false for a span already in the set, so a finding
  // reported once for each chunk would fail here.
  for (const Entity& e : found) EXPECT_TRUE(spans.emplace(e.entity_type, e.start, e.end).second) << e.text;
  EXPECT_TRUE(has_finding(found, EntityType::PERSON, "王秀英"));

  // Resetting also clears load_count, so the zeros below show that blank texts, the full-width
  // space included, cause no work at all.
  detector.reset_statistics();
  EXPECT_TRUE(detector.detect(" \n\t　").empty());
  EXPECT_TRUE(detector.detect_many({"", "  "}).at(1).empty());
  EXPECT_EQ(detector.inference_calls(), 0);
  EXPECT_EQ(detector.inferred_surfaces(), 0);
  EXPECT_EQ(detector.load_count(), 0);
}

// A long unit one of whose names is replaced (by a token of another length, as the in-unit
// check's repair rounds do) is cut the same way further on: the model reads nothing new there,
// and finds there exactly what it found before.
TEST(OnnxPIIDetectorPack, AReplacementLeavesTheRestOfALongTextAsItWas) {
  OnnxPIIDetector detector(shipped_pack());
  ASSERT_TRUE(detector.available());
  std::string text;
  // The text is plain ASCII, so byte positions from std::string::find and the character positions
  // in the findings are the same numbers. The arithmetic below depends on that.
  for (int i = 0; text.size() < 10000; ++i) {
    text += "Visit " + std::to_string(i) + ": seen with her husband John Smith, who drove her from Leeds. ";
    text += "Bloods taken, obs stable overnight, plan reviewed on ward " + std::to_string(i % 9) + ". ";
  }
  const std::vector<Entity> before = detector.detect(text);
  ASSERT_TRUE(has_finding(before, EntityType::PERSON, "John Smith"));
  const std::int64_t calls = detector.inference_calls();
  // The name is taken well past the grid, where cuts depend on content. On the grid the cuts stay
  // put while the text moves, so an edit there would change the chunks behind it up to the grid's
  // end.
  const std::size_t first_name = text.find("John Smith", MODEL_CHUNK_GRID_CHARS + 500);
  std::string edited = text;
  edited.replace(first_name, 10, "[PERSON_1f3a9c]");
  const auto shift = static_cast<std::int64_t>(std::string("[PERSON_1f3a9c]").size()) - 10;
  // It has to be the same detector, because the saving comes from the chunks it remembers from the
  // first pass.
  const std::vector<Entity> after = detector.detect(edited);
  // Only the chunks near the edit, until the cuts fall in step again, are inferred anew.
  EXPECT_LE(detector.inference_calls() - calls, 4);
  // Findings are compared only from 2000 characters behind the edit, which leaves room for the
  // cuts to meet again. Old positions are moved by 5, the 15 characters of the token less the 10
  // of the name.
  const auto far = static_cast<std::int64_t>(first_name) + 2000;
  std::vector<std::tuple<EntityType, std::int64_t, std::int64_t, std::string>> later_before;
  std::vector<std::tuple<EntityType, std::int64_t, std::int64_t, std::string>> later_after;
  for (const Entity& e : before) {
    if (e.start >= far) later_before.emplace_back(e.entity_type, e.start + shift, e.end + shift, e.text);
  }
  for (const Entity& e : after) {
    if (e.start >= far + shift) later_after.emplace_back(e.entity_type, e.start, e.end, e.text);
  }
  // An empty list on both sides would compare equal, so there must be findings to compare.
  EXPECT_FALSE(later_before.empty());
  EXPECT_EQ(later_after, later_before);
}

TEST(OnnxPIIDetectorPack, VariantsShareOneInferenceAndReleaseReloads) {
  OnnxPIIDetector detector(shipped_pack());
  const MarginFindings variants = detector.detect_variants("Patient John Smith was seen on 2024-03-12.", {0.0, 0.01, 0.0});
  ASSERT_EQ(variants.size(), 2U);
  EXPECT_EQ(detector.inference_calls(), 1);
  // A larger margin only lowers thresholds, so it may add findings to those at 0.0 but should not
  // reduce their number.
  EXPECT_LE(variants.at(0.0).size(), variants.at(0.01).size());

  // Releasing drops the runtime but not the verdict on the pack. The detector stays available,
  // reports 0 threads while nothing is loaded, and loads again at the next text, which brings
  // load_count to 2.
  detector.release_runtime();
  EXPECT_FALSE(detector.runtime_loaded());
  EXPECT_EQ(detector.cpu_threads(), 0);
  EXPECT_TRUE(detector.available());
  const MarginBatchFindings batch = detector.detect_many_variants({"王秀英", "", "John Smith"}, {0.0});
  EXPECT_EQ(batch.at(0.0).size(), 3U);
  EXPECT_TRUE(batch.at(0.0)[1].empty());
  EXPECT_EQ(detector.load_count(), 2);
  // Without any margin there is no key to file results under, so the map is empty even though a
  // text was given.
  EXPECT_TRUE(detector.detect_many_variants({"John"}, {}).empty());

  // Malformed UTF-8 is not an error, just nothing found.
  EXPECT_TRUE(detector.detect("\xff\xfe John Smith").empty());
  EXPECT_TRUE(detector.available());
}

TEST(OnnxPIIDetectorPack, TextsInferredSideBySideFindWhatEachFindsAloneAndRepeatsAreNotRunAgain) {
  const std::vector<std::string> texts = {"Seen today with her husband John Smith.", "患者王秀英于昨日入院。",
                                          "Seen today with her husband John Smith.", "  Seen today with her husband John Smith."};
  // The baseline: each text in a call of its own, with a single run at a time. The inner block
  // ends that detector and its setting before the second ones are made.
  std::vector<std::vector<Entity>> alone;
  {
    testing::ScopedEnvironment one{"LARKSPAN_MODEL_PARALLEL_RUNS", std::string("1")};
    OnnxPIIDetector detector(shipped_pack());
    for (const std::string& text : texts) alone.push_back(detector.detect(text));
  }
  testing::ScopedEnvironment two{"LARKSPAN_MODEL_PARALLEL_RUNS", std::string("2")};
  OnnxPIIDetector detector(shipped_pack());
  const std::vector<std::vector<Entity>> together = detector.detect_many(texts);
  ASSERT_EQ(together.size(), alone.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(together[i].size(), alone[i].size()) << texts[i];
    for (std::size_t k = 0; k < alone[i].size(); ++k) {
      EXPECT_EQ(std::tie(together[i][k].entity_type, together[i][k].start, together[i][k].end, together[i][k].text),
                std::tie(alone[i][k].entity_type, alone[i][k].start, alone[i][k].end, alone[i][k].text));
      // Confidences must be exactly equal, not merely close, so running side by side may not
      // change a single result.
      EXPECT_EQ(together[i][k].confidence, alone[i][k].confidence);
    }
  }
  EXPECT_TRUE(has_finding(together[3], EntityType::PERSON, "John Smith"));
  // Leading blanks give the tokenizer nothing, so the last text's ids are the first's: two runs.
  EXPECT_EQ(detector.inference_calls(), 2);
  // The third and fourth texts are served from the first one's run. The fourth still needs its own
  // positions, two characters further on, which the comparison with its lone run has checked
  // above.
  EXPECT_EQ(detector.reused_chunks(), 2);
  detector.detect(texts[1]);
  EXPECT_EQ(detector.inference_calls(), 2);
  // Chunks are remembered across calls, as the unchanged count just above shows, and a reset
  // forgets them together with the counters. The same text therefore costs one inference again.
  detector.reset_statistics();
  detector.detect(texts[1]);
  EXPECT_EQ(detector.inference_calls(), 1);
}

// Work done ahead must be invisible: each scenario runs once with its prefetches and once without,
// and every detection call must give the same findings, confidences and counters both times,
// whether the background has finished the chunks, is running them or has not started them.
TEST(OnnxPIIDetectorPack, PrefetchedChunksFindAndCountAsThoughInferredByTheCall) {
  enum class Step { PREFETCH, DETECT, SETTLE, RELEASE, RESET };
  // One step of a scenario. The texts matter only to PREFETCH and DETECT; the other steps leave
  // them empty.
  struct Call {
    Step step;
    std::vector<std::string> texts;
  };
  const std::string john = "Seen today with her husband John Smith.";
  const std::string wang = "患者王秀英于昨日入院。";
  const std::string ashley = "Emergency contact: Ashley McDonald (daughter), 617-530-4233";
  const std::string plan = "Plan: follow up with Dr. Nguyen next week.";
  // The counters must come out as if nothing had been done ahead. In "finished first" the last
  // call asks for wang, john and wang again: with the warm-up text that makes 3 inferences and 1
  // reused chunk, with or without the prefetch.
  const std::vector<std::pair<std::string, std::vector<Call>>> scenarios = {
      {"taken at once", {{Step::PREFETCH, {john, wang, ashley}}, {Step::DETECT, {john, wang, ashley}}}},
      {"finished first", {{Step::PREFETCH, {john, wang}}, {Step::SETTLE, {}}, {Step::DETECT, {wang, john, wang}}}},
      {"partly asked for, the rest later",
       {{Step::PREFETCH, {john, wang, ashley}}, {Step::DETECT, {plan, wang}}, {Step::DETECT, {ashley}},
        {Step::DETECT, {john}}}},
      {"remembered before the prefetch",
       {{Step::DETECT, {john}}, {Step::PREFETCH, {john, plan}}, {Step::SETTLE, {}}, {Step::DETECT, {plan, john}}}},
      {"dropped two prefetches later",
       {{Step::PREFETCH, {john}}, {Step::PREFETCH, {wang}}, {Step::PREFETCH, {plan}}, {Step::SETTLE, {}},
        {Step::DETECT, {john, wang, plan}}}},
      {"released or reset meanwhile",
       {{Step::PREFETCH, {john, wang}}, {Step::RELEASE, {}}, {Step::DETECT, {john}}, {Step::PREFETCH, {ashley}},
        {Step::RESET, {}}, {Step::DETECT, {ashley, wang}}}},
  };
  testing::ScopedEnvironment two{"LARKSPAN_MODEL_PARALLEL_RUNS", std::string("2")};
  for (const auto& [name, calls] : scenarios) {
    // Indexed by the flag: 0 holds the run without prefetches and 1 the run with them. The
    // counters are read after every DETECT, so a difference shows at the call where it arises,
    // even if later calls would even it out.
    std::vector<std::vector<std::vector<Entity>>> results[2];
    std::vector<std::pair<std::int64_t, std::int64_t>> counters[2];
    for (const bool ahead : {false, true}) {
      OnnxPIIDetector detector(shipped_pack());
      detector.detect("Ward round at nine.");  // a prefetch never loads the runtime itself
      for (const Call& call : calls) {
        // The views point into the scenario table, which outlives the detector, so background work
        // can still read the texts after this step is over.
        const std::vector<std::string_view> views(call.texts.begin(), call.texts.end());
        switch (call.step) {
          case Step::PREFETCH:
            if (ahead) detector.prefetch(views);
            break;
          case Step::SETTLE:
            // Gives the background time to finish. Nothing depends on it having done so, since the
            // results must be equal either way; a slow machine only exercises a different path.
            std::this_thread::sleep_for(std::chrono::milliseconds(ahead ? 300 : 0));
            break;
          case Step::RELEASE: detector.release_runtime(); break;
          case Step::RESET: detector.reset_statistics(); break;
          case Step::DETECT:
            results[ahead].push_back(detector.detect_many(call.texts));
            counters[ahead].emplace_back(detector.inference_calls(), detector.reused_chunks());
            break;
        }
      }
    }
    EXPECT_EQ(counters[1], counters[0]) << name;
    ASSERT_EQ(results[1].size(), results[0].size()) << name;
    for (std::size_t c = 0; c < results[0].size(); ++c) {
      ASSERT_EQ(results[1][c].size(), results[0][c].size()) << name;
      for (std::size_t i = 0; i < results[0][c].size(); ++i) {
        const std::vector<Entity>& with = results[1][c][i];
        const std::vector<Entity>& without = results[0][c][i];
        ASSERT_EQ(with.size(), without.size()) << name << " call " << c << " text " << i;
        for (std::size_t k = 0; k < without.size(); ++k) {
          EXPECT_EQ(std::tie(with[k].entity_type, with[k].start, with[k].end, with[k].confidence),
                    std::tie(without[k].entity_type, without[k].start, without[k].end, without[k].confidence))
              << name;
        }
      }
    }
    // Guards against comparing nothing with nothing: the first text of the first call or the last
    // text of the last call must have findings.
    EXPECT_FALSE(results[0].front().front().empty() && results[0].back().back().empty()) << name;
  }
}

// Copies the shipped pack without its manifest so that single files can be damaged.
std::filesystem::path copy_pack(const std::filesystem::path& into) {
  // With the manifest left behind there is no digest to compare, so a damaged network or tokenizer
  // passes verification and the fault appears only at loading.
  for (const char* name : {"model_quantized.onnx", "tokenizer.json", "config.json"}) {
    std::filesystem::copy_file(shipped_pack() / name, into / name);
  }
  return into;
}

TEST(OnnxPIIDetectorPack, DamagedPacksGiveTheUnavailableStateNeverACrash) {
  // Damage is caught at one of two stages, and verifies tells which: true means the pack still
  // looks available until the first text makes it load. An empty error_prefix accepts any message
  // that is not empty.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    bool verifies;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"corrupt network", [](const auto& dir) { write_file(dir / "model_quantized.onnx", "not an onnx model"); }, true, ""},
      {"truncated network",
       [](const auto& dir) {
         const std::string bytes = read_file(dir / "model_quantized.onnx");
         write_file(dir / "model_quantized.onnx", bytes.substr(0, bytes.size() / 3));
       },
       true, ""},
      {"tokenizer of another model type",
       [](const auto& dir) {
         Json tokenizer = Json::parse(read_file(dir / "tokenizer.json"));
         // The file stays valid JSON and only the model type changes, so the failure comes from
         // the type check and not from parsing.
         tokenizer["model"]["type"] = "BPE";
         write_file(dir / "tokenizer.json", tokenizer.dump());
       },
       true, "unsupported tokenizer model type: BPE"},
      {"config without id2label", [](const auto& dir) { write_file(dir / "config.json", R"({"label2id": {}})"); }, false, ""},
      {"digest mismatch",
       [](const auto& dir) {
         write_file(dir / "larkspan_model_manifest.json", Json{{"model_sha256", std::string(64, 'a')}}.dump());
       },
       false, "model pack checksum mismatch: model_quantized.onnx"},
      {"missing network", [](const auto& dir) { std::filesystem::remove(dir / "model_quantized.onnx"); }, false,
       "model pack files are missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFolder folder;
    c.damage(copy_pack(folder.path()));
    OnnxPIIDetector detector(folder.path());
    // Asked before the first detection, this shows the result of verification alone. After
    // detect() every case must be unavailable, whichever stage caught the damage.
    EXPECT_EQ(detector.available(), c.verifies);
    EXPECT_TRUE(detector.detect("患者张三于昨日入院").empty());
    EXPECT_FALSE(detector.available());
    EXPECT_FALSE(detector.runtime_loaded());
    EXPECT_EQ(detector.load_count(), 0);
    ASSERT_TRUE(detector.error().has_value());
    EXPECT_FALSE(detector.error()->empty());
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(detector.error()->rfind(c.error_prefix, 0), 0U) << *detector.error();
    }
    // Unavailable for good: later calls stay empty and nothing is loaded.
    EXPECT_TRUE(detector.detect_many({"John Smith"}).at(0).empty());
    EXPECT_EQ(detector.load_count(), 0);
  }
}

TEST(OnnxPIIDetectorPack, EnsembleFindsThePackagedSelfTestSample) {
  DetectorEnsemble ensemble(nullptr, std::filesystem::path(LARKSPAN_SHIPPED_MODEL_DIR));
  ASSERT_TRUE(ensemble.model_available()) << ensemble.model_error().value_or("");
  const std::vector<Entity> found = ensemble.detect("患者张三于昨日入院。Patient Name: John Smith, phone 13800138000");
  // The lower bound leaves room for 张三, whose exact extent is not pinned down; the other two are
  // checked by their text.
  EXPECT_GE(found.size(), 3U);
  EXPECT_TRUE(has_finding(found, EntityType::PERSON, "John Smith"));
  EXPECT_TRUE(has_finding(found, EntityType::PHONE, "13800138000"));
}

}  // namespace
}  // namespace larkspan
