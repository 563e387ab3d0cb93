/*
 * Finds personal data in text with a token-classification model run through ONNX Runtime, and
 * reports it as typed, scored entities. A text is cut into overlapping chunks, each chunk is
 * tokenised and inferred into one label and probability for each token, and those are decoded into
 * entities with code-point offsets into the whole text. Inference is shared between chunks with
 * equal token ids, through a score cache and through a background thread that prefetch feeds. The
 * model files are checked at construction, but the session is created by the first call that needs
 * it. A failed load or inference stops the background thread before the session goes, marks the
 * detector unavailable and leaves the reason in error_.
 */
#include "larkspan/detect/model_detector.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "larkspan/detect/tokenizer.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/onnx_environment.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/base/worker_group.hpp"

namespace larkspan {
namespace {

constexpr std::string_view MODEL_FILE = "model_quantized.onnx";
constexpr std::string_view TOKENIZER_FILE = "tokenizer.json";
constexpr std::string_view CONFIG_FILE = "config.json";
// Optional, unlike the three files above: verify_pack reads an absent manifest as an empty object.
constexpr std::string_view MANIFEST_FILE = "larkspan_model_manifest.json";
constexpr std::string_view DETECTOR_NAME = "onnx-pii";
// How long a call waits for a chunk the background is running before it runs the chunk itself.
constexpr std::chrono::milliseconds BACKGROUND_WAIT{3};

// Throws on an unreadable file and on malformed JSON. The message for an unreadable file carries
// the file name alone, not its directory, because verify_pack puts it into error_.
nlohmann::json read_json_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path.filename().string());
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return nlohmann::json::parse(bytes.str());
}

// Text that trim_whitespace rejects counts as not blank, so callers pair this with is_valid_utf8
// to leave such text out.
bool is_blank(std::string_view text) {
  try {
    return trim_whitespace(text).empty();
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Compares doubles exactly and keeps the order of first appearance: 0.0, 0.1, 0.0 gives 0.0, 0.1.
// The margins later serve as map keys, where exact equality matters as well.
std::vector<double> distinct_margins(const std::vector<double>& margins) {
  std::vector<double> distinct;
  for (double margin : margins) {
    if (std::find(distinct.begin(), distinct.end(), margin) == distinct.end()) distinct.push_back(margin);
  }
  return distinct;
}

// A model label split into its position prefix and its folded name. entity_type stays empty for
// "O" and for names MODEL_LABEL_MAP does not list; the decoder treats both as no entity.
struct ParsedLabel {
  std::string prefix;
  std::string base;
  std::optional<EntityType> entity_type;
};

// Splits at the first dash: "b-GIVENNAME1" becomes prefix "B", base "givenname1", type PERSON. A
// name without a dash gets prefix "S", so each token carrying it closes its entity at once.
ParsedLabel parse_label(const std::string& name) {
  if (name == "O") return {"O", "", std::nullopt};
  ParsedLabel label;
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos) {
    label.prefix = "S";
    label.base = case_fold(name);
  } else {
    label.prefix = upper_case(name.substr(0, dash));
    label.base = case_fold(name.substr(dash + 1));
  }
  if (auto it = MODEL_LABEL_MAP.find(label.base); it != MODEL_LABEL_MAP.end()) label.entity_type = it->second;
  return label;
}

// Only names and addresses run on across a fresh B or S label, and only over one space or comma.
bool mergeable_boundary(EntityType type, std::u32string_view gap) {
  if (type != EntityType::PERSON && type != EntityType::ADDRESS) return false;
  // An empty gap means the tokens touch or overlap, which is common when one word is split into
  // several tokens.
  if (gap.empty() || gap == U"," || gap == U"，") return true;
  // The caller lets through gaps of at most one character, so this tests a single blank, not a run
  // of them.
  return std::all_of(gap.begin(), gap.end(), [](char32_t c) { return is_unicode_whitespace(c); });
}

// The entity being built while tokens are read. start and end are code-point offsets into the
// whole text, end exclusive; scores holds one value for each token joined so far and is never
// empty.
struct ActiveEntity {
  EntityType entity_type;
  std::size_t start;
  std::size_t end;
  std::vector<double> scores;
  std::string base;
};

// Confidence is the geometric mean of the token scores, summed as logarithms so that a long entity
// does not underflow: 0.9 and 0.4 give the square root of 0.36, which is 0.6. One weak token thus
// pulls it down more than an arithmetic mean would. An empty score list would divide by zero.
Entity finish_entity(const ActiveEntity& active, std::u32string_view text) {
  double log_sum = 0.0;
  for (double score : active.scores) log_sum += std::log(score);
  const double confidence = std::exp(log_sum / static_cast<double>(active.scores.size()));
  const auto severity = MODEL_SEVERITY.find(active.entity_type);
  return Entity{active.entity_type,
                static_cast<std::int64_t>(active.start),
                static_cast<std::int64_t>(active.end),
                to_utf8(text.substr(active.start, active.end - active.start)),
                confidence,
                severity == MODEL_SEVERITY.end() ? Severity::MODERATE : severity->second,
                std::string(DETECTOR_NAME),
                "model:" + active.base};
}

// Same type, start and end: the higher confidence stays (the first on a tie), in order of first
// appearance. Looked up by span, not by a walk over those kept: a long text has many findings.
void deduplicate(std::vector<Entity>& findings) {
  std::vector<Entity> kept;
  kept.reserve(findings.size());
  std::map<std::tuple<EntityType, std::int64_t, std::int64_t>, std::size_t> index;
  for (Entity& finding : findings) {
    // kept.size() is the slot the finding will take if it is new, so it has to be read before the
    // push_back below.
    const auto [same, added] = index.emplace(std::tuple(finding.entity_type, finding.start, finding.end), kept.size());
    if (added) {
      kept.push_back(std::move(finding));
    } else if (finding.confidence > kept[same->second].confidence) {
      // Replacing in place keeps the slot of the first appearance, so the index stays right and
      // the order does not change.
      kept[same->second] = std::move(finding);
    }
  }
  findings = std::move(kept);
}

// The full-width semicolon counts as a sentence end here, while the ASCII one is a mere clause end
// in ends_clause.
bool ends_sentence(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'。' || c == U'！' || c == U'？' || c == U'；' || c == U'…';
}

bool ends_clause(char32_t c) {
  return c == U',' || c == U';' || c == U':' || c == U'，' || c == U'、' || c == U'：' || c == U')' || c == U'）';
}

// How well a chunk starts at `at` (0 < at < text.size()), from the few characters before it.
int start_rank(std::u32string_view text, std::size_t at) {
  // Both reads need the stated range: at equal to 0 would read before the text, and at equal to
  // the size would read past it.
  const char32_t here = text[at];
  const char32_t before = text[at - 1];
  if (is_unicode_whitespace(here)) return 0;
  if (is_unicode_whitespace(before)) {
    // A word start; after a sentence's end when the blanks before it follow one.
    std::size_t k = at - 1;
    // Steps back over the blanks to the character before them. For "End.  Next" with at on the N,
    // k goes from 5 to 3, finds the full stop and the rank is 3. The walk stops after eight steps,
    // so behind nine or more blanks text[k] is still a blank and the rank is 2.
    for (int blanks = 0; k > 0 && blanks < 8 && is_unicode_whitespace(text[k]); ++blanks) --k;
    return ends_sentence(text[k]) ? 3 : 2;
  }
  // Chinese runs on without blanks: its full stops start sentences by themselves.
  if (before == U'。' || before == U'！' || before == U'？' || before == U'；') return 3;
  return ends_clause(before) ? 1 : 0;
}

// FNV-1a over the characters from two before `at` to six after it.
std::uint64_t start_hash(std::u32string_view text, std::size_t at) {
  // The standard 64-bit offset basis. Whole code points are mixed in rather than bytes, and the
  // multiplication wraps, which is well defined for unsigned integers.
  std::uint64_t hash = 14695981039346656037ULL;
  const std::size_t end = std::min(text.size(), at + 6);
  // The inner min keeps the index from wrapping below zero when fewer than two characters precede
  // the position.
  for (std::size_t i = at - std::min<std::size_t>(at, 2); i < end; ++i) {
    hash = (hash ^ static_cast<std::uint64_t>(text[i])) * 1099511628211ULL;
  }
  return hash;
}

}  // namespace

// Returns ascending chunk starts, none for an empty text. Up to MODEL_CHUNK_GRID_CHARS the starts
// lie on a fixed grid. Beyond it each start is chosen from the characters around it, so after an
// insertion early in a long text later cuts can fall on the same words again, giving the same
// token ids and reusable scores.
std::vector<std::size_t> model_chunk_starts(std::u32string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t start = 0; start < text.size() && start < MODEL_CHUNK_GRID_CHARS; start += MODEL_CHUNK_STEP) {
    starts.push_back(start);
  }
  if (text.size() <= MODEL_CHUNK_GRID_CHARS) return starts;
  // Runs until the last chunk reaches the end of the text. Inside the loop previous +
  // MODEL_CHUNK_CHARS is below the text size, so candidates up to previous + MODEL_CHUNK_STEP are
  // valid indexes as long as the step does not exceed the chunk length.
  while (starts.back() + MODEL_CHUNK_CHARS < text.size()) {
    const std::size_t previous = starts.back();
    std::size_t best = previous + MODEL_CHUNK_STEP;
    int best_rank = -1;
    std::uint64_t best_hash = 0;
    // The lower bound guarantees progress, and the upper bound keeps the overlap with the previous
    // chunk at no less than on the grid.
    for (std::size_t at = previous + MODEL_CHUNK_MIN_STEP; at <= previous + MODEL_CHUNK_STEP; ++at) {
      const int rank = start_rank(text, at);
      // Skips the hash for a candidate that has already lost on rank.
      if (rank < best_rank) continue;
      const std::uint64_t hash = start_hash(text, at);
      // The best rank wins, then the lowest hash, then the earliest position. The hash makes a tie
      // depend on the local characters instead of on the distance from the previous start, so two
      // differently aligned passes tend to settle on the same cut.
      if (rank > best_rank || hash < best_hash) {
        best = at;
        best_rank = rank;
        best_hash = hash;
      }
    }
    starts.push_back(best);
  }
  return starts;
}

// Keys must be in case-folded form, because parse_label folds the name before it looks here; a key
// with capitals would not be found.
const std::map<std::string, EntityType, std::less<>> MODEL_LABEL_MAP{
    {"givenname1", EntityType::PERSON},      {"givenname2", EntityType::PERSON},
    {"lastname1", EntityType::PERSON},       {"lastname2", EntityType::PERSON},
    {"lastname3", EntityType::PERSON},       {"person_name", EntityType::PERSON},
    {"building", EntityType::ADDRESS},       {"city", EntityType::ADDRESS},
    {"country", EntityType::ADDRESS},        {"geocoord", EntityType::ADDRESS},
    {"postcode", EntityType::ADDRESS},       {"secaddress", EntityType::ADDRESS},
    {"state", EntityType::ADDRESS},          {"street", EntityType::ADDRESS},
    {"street_address", EntityType::ADDRESS}, {"bod", EntityType::DATE},
    {"date", EntityType::DATE},              {"time", EntityType::DATE},
    {"date_of_birth", EntityType::DATE},     {"idcard", EntityType::GOVERNMENT_ID},
    {"socialnumber", EntityType::GOVERNMENT_ID}, {"government_id", EntityType::GOVERNMENT_ID},
    {"tel", EntityType::PHONE},              {"phone_number", EntityType::PHONE},
    {"email", EntityType::EMAIL},            {"email_address", EntityType::EMAIL},
    {"cardissuer", EntityType::ORGANIZATION}, {"driverlicense", EntityType::LICENSE},
    {"ip", EntityType::IP_ADDRESS},          {"pass", EntityType::SECRET},
    {"passport", EntityType::PASSPORT},      {"username", EntityType::ACCOUNT},
};

// Derived from the label map at static initialisation. Within one source file that follows the
// order of definition, so this has to stay below MODEL_LABEL_MAP.
const std::set<EntityType> MODEL_ENTITY_TYPES = [] {
  std::set<EntityType> types;
  for (const auto& [label, type] : MODEL_LABEL_MAP) types.insert(type);
  return types;
}();

// The complement of MODEL_ENTITY_TYPES within the enumeration, computed once on the first call. A
// type leaves this set as soon as a label maps to it.
const std::set<EntityType>& non_model_entity_types() {
  static const std::set<EntityType> types = [] {
    std::set<EntityType> rest;
    for (EntityType type : ENTITY_TYPE_ENUMERATION) {
      if (!MODEL_ENTITY_TYPES.contains(type)) rest.insert(type);
    }
    return rest;
  }();
  return types;
}

// Lowest score a token needs, by type. The detector's own threshold can raise such a floor but not
// lower it; a margin can. ORGANIZATION has no entry and falls back to MODEL_DEFAULT_THRESHOLD.
const std::map<EntityType, double> MODEL_THRESHOLDS{
    {EntityType::PERSON, 0.3},         {EntityType::EMAIL, 0.5},         {EntityType::PHONE, 0.5},
    {EntityType::ADDRESS, 0.55},       {EntityType::GOVERNMENT_ID, 0.7}, {EntityType::PASSPORT, 0.7},
    {EntityType::LICENSE, 0.7},        {EntityType::ACCOUNT, 0.7},       {EntityType::IP_ADDRESS, 0.7},
    {EntityType::DATE, 0.75},          {EntityType::SECRET, 0.9},
};

// Types without an entry, ORGANIZATION among those the labels yield, are reported as MODERATE by
// finish_entity.
const std::map<EntityType, Severity> MODEL_SEVERITY{
    {EntityType::GOVERNMENT_ID, Severity::CRITICAL}, {EntityType::PATIENT_ID, Severity::CRITICAL},
    {EntityType::PERSON, Severity::CRITICAL},        {EntityType::PHONE, Severity::CRITICAL},
    {EntityType::EMAIL, Severity::CRITICAL},         {EntityType::PASSPORT, Severity::CRITICAL},
    {EntityType::SECRET, Severity::CRITICAL},        {EntityType::ADDRESS, Severity::HIGH},
    {EntityType::DATE, Severity::HIGH},              {EntityType::ACCOUNT, Severity::HIGH},
    {EntityType::IP_ADDRESS, Severity::HIGH},        {EntityType::LICENSE, Severity::HIGH},
};

// Threads for one inference: half the logical processors, at least 1 and at most
// MAX_MODEL_CPU_THREADS. A count of 0 means unknown and is taken as 2. So 0 and 1 both give 1, and
// 8 gives 4 if the cap allows it.
int model_cpu_threads(unsigned logical_processors) {
  const unsigned count = logical_processors == 0 ? 2 : logical_processors;
  return static_cast<int>(std::clamp(count / 2, 1U, static_cast<unsigned>(MAX_MODEL_CPU_THREADS)));
}

// Inferences to run side by side, so that runs times threads roughly fill the processors. With a
// cap of 4, 16 processors would give 4 threads to a run and 4 runs. The thread count is at least
// 1, so the division is defined.
int model_parallel_runs(unsigned logical_processors) {
  const unsigned count = logical_processors == 0 ? 2 : logical_processors;
  const unsigned per_run = static_cast<unsigned>(model_cpu_threads(logical_processors));
  return static_cast<int>(std::clamp(count / per_run, 1U, static_cast<unsigned>(MAX_MODEL_CPU_THREADS)));
}

// Picks the strongest label for each token and its softmax probability. logits holds tokens rows
// of label_count values, and label_count must be at least 1. The lower index wins a tie.
std::vector<TokenScore> score_tokens(const float* logits, std::size_t tokens, std::size_t label_count) {
  std::vector<TokenScore> scores(tokens);
  for (std::size_t t = 0; t < tokens; ++t) {
    const float* row = logits + t * label_count;
    std::size_t best = 0;
    for (std::size_t k = 1; k < label_count; ++k) {
      if (row[k] > row[best]) best = k;
    }
    double total = 0.0;
    // Exponents are taken relative to the row's maximum, so each term is at most 1 and large
    // logits cannot overflow. The maximum itself adds 1, which keeps the score within 0 to 1:
    // logits 3 and 1 give a total of 1.135 and a score of 0.881.
    for (std::size_t k = 0; k < label_count; ++k) total += std::exp(static_cast<double>(row[k]) - row[best]);
    scores[t] = TokenScore{static_cast<std::uint32_t>(best), 1.0 / total};
  }
  return scores;
}

// Entry for raw logits; they must hold one row for each entry in offsets, since that count sets
// how far score_tokens reads.
std::vector<Entity> decode_model_chunk(const ChunkLogits& chunk, const std::map<std::int64_t, std::string>& labels,
                                       double threshold, double margin) {
  const std::vector<TokenScore> scores = score_tokens(chunk.logits, chunk.offsets->size(), chunk.label_count);
  return decode_scored_chunk(ChunkScores{chunk.text, chunk.chunk_start, chunk.offsets, &scores}, labels, threshold,
                             margin);
}

// Walks the tokens once with at most one open entity. A token either extends it, or closes it and
// opens another, or closes it and opens nothing. The scores come from inference and do not depend
// on the thresholds, so one set can be decoded again for each margin.
std::vector<Entity> decode_scored_chunk(const ChunkScores& chunk, const std::map<std::int64_t, std::string>& labels,
                                        double threshold, double margin) {
  // Label names are parsed once for each index seen in this call. References handed out by
  // label_of stay valid because a std::map does not move its nodes on insertion.
  std::map<std::size_t, ParsedLabel> parsed;
  auto label_of = [&](std::size_t index) -> const ParsedLabel& {
    auto it = parsed.find(index);
    if (it == parsed.end()) {
      auto name = labels.find(static_cast<std::int64_t>(index));
      // An index missing from the configuration yields a label without a type, which ends an open
      // entity just as "O" does.
      it = parsed.emplace(index, name == labels.end() ? ParsedLabel{"S", "", std::nullopt} : parse_label(name->second)).first;
    }
    return it->second;
  };

  std::vector<Entity> findings;
  std::optional<ActiveEntity> active;
  // Harmless when nothing is open, so the loop can call it without checking first.
  auto finish = [&]() {
    if (active) findings.push_back(finish_entity(*active, chunk.text));
    active.reset();
  };
  const std::size_t tokens = chunk.offsets->size();
  for (std::size_t t = 0; t < tokens; ++t) {
    const auto [token_start, token_end] = (*chunk.offsets)[t];
    // A token with an empty span covers no text, so it neither extends nor ends the open entity.
    if (token_start == token_end) continue;

    const auto [best, score] = (*chunk.scores)[t];
    const ParsedLabel& label = label_of(best);

    double effective = 1.0;
    if (label.entity_type) {
      auto floor = MODEL_THRESHOLDS.find(*label.entity_type);
      // The stricter of the two limits applies, and the margin then loosens it, down to 0 at the
      // lowest. For EMAIL with floor 0.5, a threshold of 0.6 and a margin of 0.2 the limit is 0.4.
      effective = std::max(threshold, floor == MODEL_THRESHOLDS.end() ? MODEL_DEFAULT_THRESHOLD : floor->second);
      effective = std::max(0.0, effective - margin);
    }
    // A token of a known type that scores too low also breaks the entity, so a doubtful token in
    // the middle leaves two findings instead of one.
    if (label.prefix == "O" || !label.entity_type || score < effective) {
      finish();
      continue;
    }
    // Token offsets count from the start of the chunk; adding chunk_start makes them offsets into
    // the whole text, which chunk.text holds.
    const std::size_t start = chunk.chunk_start + token_start;
    const std::size_t end = chunk.chunk_start + token_end;
    std::u32string_view gap;
    // The gap is cut out only if there is one; with overlapping tokens the subtraction would wrap
    // around.
    if (active && start > active->end) gap = chunk.text.substr(active->end, start - active->end);
    // Types are compared, not label names. In "Ann Lee", B-GIVENNAME1 on 0 to 3 and B-LASTNAME1 on
    // 4 to 7 have a one-blank gap and become one PERSON from 0 to 7, named after the first label.
    // For EMAIL the second B would open a new entity. A label with another prefix, such as I,
    // joins over any single character.
    const bool continues = active && active->entity_type == *label.entity_type && start <= active->end + 1 &&
                           ((label.prefix != "B" && label.prefix != "S") || mergeable_boundary(*label.entity_type, gap));
    if (continues) {
      active->end = end;
      active->scores.push_back(score);
    } else {
      finish();
      active = ActiveEntity{*label.entity_type, start, end, {score}, label.base};
    }
    // An S token may join an entity that is still open, but it closes it at once, so two S tokens
    // in a row stay two findings.
    if (label.prefix == "E" || label.prefix == "S") finish();
  }
  finish();
  return findings;
}

// What one loaded model needs. It is built completely before it is published and is dropped as a
// whole, so a half-loaded state is not visible to callers.
struct OnnxPIIDetector::Runtime {
  Ort::Session session;
  SubwordTokenizer tokenizer;
  bool wants_token_type_ids;
  std::string output_name;
};

// Checks the files without loading the model. A bad pack does not throw here; it leaves available_
// unset and the reason in error_.
OnnxPIIDetector::OnnxPIIDetector(std::filesystem::path model_dir, double threshold)
    : model_dir_(std::move(model_dir)), threshold_(threshold) {
  verify_pack();
}

// Chunks inferred ahead of need, by key. Items are only ever erased by the calling thread, and
// never while running, so the background thread may read a running item's encoding unlocked.
struct OnnxPIIDetector::Background {
  // The background thread moves an item from QUEUED to RUNNING and then to DONE or FAILED, holding
  // the lock at each change.
  enum class State { QUEUED, RUNNING, DONE, FAILED };
  struct Item {
    TokenEncoding encoding;
    std::vector<TokenScore> scores;
    State state = State::QUEUED;
    // The prefetch that queued the item; prefetch drops old items by it.
    std::uint64_t generation = 0;
  };
  // Enough for every chunk of the next few blocks; beyond it a prefetch adds nothing.
  static constexpr std::size_t MAX_ITEMS = 4096;

  std::mutex lock;
  std::condition_variable wake;      // the thread waits here for work or the stop
  std::condition_variable finished;  // a call waits here, briefly, for a running item
  std::unordered_map<std::string, Item> items;
  std::deque<std::string> queue;     // keys in prefetch order; an item taken meanwhile is skipped
  std::uint64_t generation = 0;
  bool stopping = false;
  std::thread thread;
};

// The thread uses this object's runtime_ and background_, so it must have ended before the members
// are destroyed.
OnnxPIIDetector::~OnnxPIIDetector() { stop_background(); }

void OnnxPIIDetector::stop_background() {
  if (!background_) return;
  {
    // The flag is set under the lock so that the thread cannot test it, miss the change and then
    // sleep through the notification.
    const std::lock_guard<std::mutex> guard(background_->lock);
    background_->stopping = true;
  }
  background_->wake.notify_all();
  // Waits for an inference in progress to finish; it is not interrupted.
  if (background_->thread.joinable()) background_->thread.join();
  // Drops queued and finished chunks alike. A later prefetch starts a new thread.
  background_.reset();
}

// Sets available_ once all checks pass, otherwise fills error_. Checksums are compared before the
// labels are taken over.
void OnnxPIIDetector::verify_pack() {
  for (std::string_view name : {MODEL_FILE, TOKENIZER_FILE, CONFIG_FILE}) {
    std::error_code ignored;
    // The overload with an error code does not throw, which matters because this loop is outside
    // the try block.
    if (!std::filesystem::is_regular_file(model_dir_ / name, ignored)) {
      error_ = "model pack files are missing";
      return;
    }
  }
  try {
    const nlohmann::json config = read_json_file(model_dir_ / CONFIG_FILE);
    const std::filesystem::path manifest_path = model_dir_ / MANIFEST_FILE;
    const nlohmann::json manifest =
        std::filesystem::exists(manifest_path) ? read_json_file(manifest_path) : nlohmann::json::object();
    const std::pair<std::string_view, std::string_view> digests[] = {
        {MODEL_FILE, "model_sha256"}, {TOKENIZER_FILE, "tokenizer_sha256"}, {CONFIG_FILE, "config_sha256"}};
    for (const auto& [file, key] : digests) {
      const std::string expected = manifest.value(std::string(key), std::string());
      // Digests absent from the manifest are skipped. The others are compared as text, so their
      // letter case has to match what sha256_file returns.
      if (!expected.empty() && sha256_file(model_dir_ / file) != expected) {
        throw std::runtime_error("model pack checksum mismatch: " + std::string(file));
      }
    }
    std::map<std::int64_t, std::string> labels;
    for (const auto& [index, name] : config.at("id2label").items()) {
      std::size_t used = 0;
      std::int64_t key = 0;
      try {
        key = std::stoll(index, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // stoll accepts trailing characters, so the count of characters used is compared with the
      // length: "12x" parses as 12 with 2 of 3 characters used and is refused.
      if (used == 0 || used != index.size()) throw std::runtime_error("config.json: label index is not an integer: " + index);
      labels.emplace(key, name.get<std::string>());
    }
    // Assigned after the whole table has parsed, so a bad entry leaves no partial labels behind.
    labels_ = std::move(labels);
    const auto version = manifest.find("version");
    if (version == manifest.end()) {
      version_ = "unmanifested";
    } else {
      // A number such as 3 becomes "3". Strings are taken directly because dump would keep their
      // quotation marks.
      version_ = version->is_string() ? version->get<std::string>() : version->dump();
    }
    available_ = true;
    error_.reset();
  } catch (const std::exception& failure) {
    error_ = failure.what();
  }
}

// Both callers hold load_lock_, and this does not take it again. The background thread is stopped
// first because it may be running on runtime_. With available_ false, ensure_runtime refuses from
// then on instead of retrying the load.
void OnnxPIIDetector::fail_runtime(const std::string& message) {
  stop_background();
  runtime_ready_.store(false, std::memory_order_release);
  runtime_.reset();
  workers_.reset();
  cpu_threads_ = 0;
  available_ = false;
  error_ = message;
}

bool OnnxPIIDetector::ensure_runtime() {
  if (runtime_loaded()) return true;
  if (!available_) return false;
  const std::lock_guard<std::mutex> lock(load_lock_);
  // Checked again under the lock: another thread may have finished loading, or failed, while this
  // one waited.
  if (runtime_loaded()) return true;
  if (!available_) return false;
  try {
    SubwordTokenizer tokenizer = SubwordTokenizer::from_file(model_dir_ / TOKENIZER_FILE);
    tokenizer.enable_truncation(MODEL_MAX_TOKENS, MODEL_TOKEN_STRIDE);

    const int threads = model_cpu_threads();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    // Sequential execution runs one graph node at a time, so the threads set above work within a
    // node and a second inter-op thread would have nothing to do.
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    // A memory pattern is planned for a fixed input shape, while the token count differs from
    // chunk to chunk.
    options.DisableMemPattern();
    // Side-by-side runs would queue on the arena's one lock for every intermediate tensor; the
    // system allocator serves each thread from its own pool.
    options.DisableCpuMemArena();
    // Reusing scores between chunks with equal ids depends on equal input giving equal output.
    options.SetDeterministicCompute(true);
    // No execution provider is appended: the CPU provider is the only one.
    Ort::Session session(onnx_environment(), (model_dir_ / MODEL_FILE).c_str(), options);

    bool has_ids = false;
    bool has_mask = false;
    bool has_types = false;
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      // The allocated name lives until the end of this statement, so it is copied into a string
      // here.
      const std::string name = session.GetInputNameAllocated(i, allocator).get();
      has_ids = has_ids || name == "input_ids";
      has_mask = has_mask || name == "attention_mask";
      has_types = has_types || name == "token_type_ids";
    }
    // Both inputs are required because run_chunk feeds them on each call; token_type_ids is fed
    // only to a model that declares it.
    if (!has_ids || !has_mask) throw std::runtime_error("model lacks the input_ids or attention_mask input");
    if (session.GetOutputCount() == 0) throw std::runtime_error("model has no output");
    std::string output_name = session.GetOutputNameAllocated(0, allocator).get();

    const unsigned parallel = static_cast<unsigned>(parallel_runs());
    // parallel_runs returns at least 1, so the unsigned subtraction cannot wrap.
    workers_ = std::make_unique<WorkerGroup>(parallel - 1);
    runtime_ = std::make_unique<Runtime>(Runtime{std::move(session), std::move(tokenizer), has_types, std::move(output_name)});
    cpu_threads_ = threads;
    ++load_count_;
    // Stored last and with release order, so a thread that reads the flag with acquire order also
    // sees runtime_ and workers_ as set above.
    runtime_ready_.store(true, std::memory_order_release);
    return true;
  } catch (const std::exception& failure) {
    fail_runtime(failure.what());
    return false;
  }
}

std::vector<Entity> OnnxPIIDetector::detect(std::string_view text, double threshold_margin) {
  MarginFindings variants = detect_variants(text, {threshold_margin});
  return std::move(variants[threshold_margin]);
}

// infer makes one list for each text under each margin, so front() exists even when the text is
// blank or the model is unavailable.
MarginFindings OnnxPIIDetector::detect_variants(std::string_view text, const std::vector<double>& margins) {
  MarginBatchFindings batch = infer({text}, margins);
  MarginFindings findings;
  for (auto& [margin, lists] : batch) findings[margin] = std::move(lists.front());
  return findings;
}

MarginBatchFindings OnnxPIIDetector::detect_many_variants(const std::vector<std::string>& texts,
                                                          const std::vector<double>& margins) {
  // The views borrow the strings in texts, which outlive the call to infer.
  return infer(std::vector<std::string_view>(texts.begin(), texts.end()), margins);
}

// One chunk of one text, as the model sees it.
struct OnnxPIIDetector::Chunk {
  std::size_t text = 0;   // index into the texts
  std::size_t start = 0;  // code-point offset in the text
  TokenEncoding encoding;
  std::string key;                  // the token ids' bytes: equal keys, equal model input
  std::vector<TokenScore> scores;   // per token, once known
  std::size_t job = NO_JOB;         // the chunk whose inference this one shares
  static constexpr std::size_t NO_JOB = static_cast<std::size_t>(-1);
};

// Runs one chunk as a batch of one. Pool workers and the background thread call it at the same
// time on the shared session, which ONNX Runtime permits for Run; everything else it changes is
// local.
std::vector<TokenScore> OnnxPIIDetector::run_chunk(const TokenEncoding& encoding) const {
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::size_t tokens = encoding.ids.size();
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(tokens)};
  // The runtime takes non-const buffers but only reads its inputs.
  auto tensor = [&](const std::vector<std::int64_t>& values) {
    // The tensor refers to the vector's memory without copying it, so the encoding must stay alive
    // and unchanged until Run returns.
    return Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(values.data()), tokens,
                                                  shape.data(), shape.size());
  };
  std::vector<Ort::Value> inputs;
  // Names and tensors are matched by position, so both lists must grow in the same order.
  std::vector<const char*> input_names{"input_ids", "attention_mask"};
  inputs.push_back(tensor(encoding.ids));
  inputs.push_back(tensor(encoding.attention_mask));
  if (runtime_->wants_token_type_ids) {
    input_names.push_back("token_type_ids");
    inputs.push_back(tensor(encoding.type_ids));
  }
  const char* output_name = runtime_->output_name.c_str();
  std::vector<Ort::Value> outputs =
      runtime_->session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(), &output_name, 1);
  const Ort::TensorTypeAndShapeInfo info = outputs.at(0).GetTensorTypeAndShapeInfo();
  const std::vector<std::int64_t> dims = info.GetShape();
  // Checked before the buffer is read: score_tokens walks tokens times labels floats and would run
  // past a smaller output or misread another element type.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || dims.size() != 3 || dims[0] != 1 ||
      dims[1] != shape[1] || dims[2] < 1) {
    throw std::runtime_error("model output is not batch x tokens x labels logits");
  }
  // The scores are computed into their own vector because the output buffer is freed with outputs.
  return score_tokens(outputs[0].GetTensorData<float>(), tokens, static_cast<std::size_t>(dims[2]));
}

// Appends the chunks of one text in ascending order of start. The runtime must be loaded, since
// its tokenizer is used here.
void OnnxPIIDetector::append_chunks(std::size_t index, std::u32string_view characters,
                                    std::vector<Chunk>& chunks) const {
  for (const std::size_t start : model_chunk_starts(characters)) {
    // The last chunk takes whatever is left.
    const std::size_t length = std::min(MODEL_CHUNK_CHARS, characters.size() - start);
    Chunk& chunk = chunks.emplace_back();
    chunk.text = index;
    chunk.start = start;
    // The encoding's offsets count from the start of this substring, which is why the chunk's
    // start is stored beside it.
    chunk.encoding = runtime_->tokenizer.encode(characters.substr(start, length));
    chunk.key.assign(reinterpret_cast<const char*>(chunk.encoding.ids.data()),
                     chunk.encoding.ids.size() * sizeof(std::int64_t));
  }
}

// Fills the scores of the listed chunks and returns an empty string, or the message of a failure.
// Results the background has finished are taken over, those it is running are waited for briefly,
// and the rest run here.
std::string OnnxPIIDetector::run_jobs(std::vector<Chunk>& chunks, const std::vector<std::size_t>& jobs) {
  std::vector<std::size_t> to_run;
  std::vector<std::size_t> running_there;
  if (background_) {
    const std::lock_guard<std::mutex> guard(background_->lock);
    for (const std::size_t c : jobs) {
      const auto item = background_->items.find(chunks[c].key);
      if (item != background_->items.end() && item->second.state == Background::State::DONE) {
        // The scores are moved out and the item erased; infer puts them into the score cache
        // afterwards, where later calls find them.
        chunks[c].scores = std::move(item->second.scores);
        background_->items.erase(item);
        continue;
      }
      if (item != background_->items.end() && item->second.state == Background::State::RUNNING) {
        running_there.push_back(c);
        continue;
      }
      // Not started, or failed there: run here, where a failure counts.
      if (item != background_->items.end()) background_->items.erase(item);
      // The item was erased just above, so the background skips its key when it comes up and does
      // not infer the chunk a second time.
      to_run.push_back(c);
    }
  } else {
    to_run = jobs;
  }
  // Inferences of different chunks are independent: they run side by side, one session shared.
  const auto run_here = [&](const std::vector<std::size_t>& list) {
    // One slot for each job, so workers write without a lock and no exception leaves a worker.
    std::vector<std::string> failures(list.size());
    workers_->run(list.size(), [&](std::size_t j) {
      try {
        chunks[list[j]].scores = run_chunk(chunks[list[j]].encoding);
      } catch (const std::exception& failure) {
        failures[j] = failure.what();
        if (failures[j].empty()) failures[j] = "model inference failed";
      }
    });
    // The first failure in list order is returned, whichever thread failed first.
    for (std::string& failure : failures) {
      if (!failure.empty()) return std::move(failure);
    }
    return std::string();
  };
  // The chunks that must run here go first, which gives the background time to finish its own.
  if (std::string failure = run_here(to_run); !failure.empty()) return failure;
  // Also guards the code below, which dereferences background_: the list is empty when there is no
  // background.
  if (running_there.empty()) return {};
  // An inference takes about a millisecond; one that takes far longer there is not getting a
  // processor, and is run here instead.
  std::vector<std::size_t> left;
  {
    std::unique_lock<std::mutex> guard(background_->lock);
    // One deadline for the whole loop, so several running chunks together cost about one
    // BACKGROUND_WAIT, not one each.
    const auto deadline = std::chrono::steady_clock::now() + BACKGROUND_WAIT;
    for (const std::size_t c : running_there) {
      // The item must exist, because this thread is the only one that erases items and it has not
      // erased this one.
      Background::Item& item = background_->items.at(chunks[c].key);
      background_->finished.wait_until(guard, deadline, [&] { return item.state != Background::State::RUNNING; });
      if (item.state == Background::State::DONE) {
        chunks[c].scores = std::move(item.scores);
        background_->items.erase(chunks[c].key);
      } else {
        // An item still RUNNING is left in place since the thread is using it; its result can
        // serve a later call or be dropped by a later prefetch.
        if (item.state == Background::State::FAILED) background_->items.erase(chunks[c].key);
        left.push_back(c);
      }
    }
  }
  return run_here(left);
}

// Queues the chunks of texts expected soon so that a later infer finds their scores ready. It
// changes no findings and reports no errors.
void OnnxPIIDetector::prefetch(const std::vector<std::string_view>& texts) {
  try {
    // Held to one processor, the model gets no second one for work ahead either. Loading stays
    // with the first call that needs the model, so that it is counted where it happens.
    if (texts.empty() || parallel_runs() < 2 || !runtime_loaded()) return;
    std::vector<Chunk> chunks;
    for (const std::string_view text : texts) {
      if (is_blank(text) || !is_valid_utf8(text)) continue;
      // The text index is a placeholder: only the encoding and the key are used. The temporary
      // string lives until append_chunks returns.
      append_chunks(0, to_utf32(text), chunks);
    }
    if (!background_) {
      background_ = std::make_unique<Background>();
      // The thread keeps a plain pointer to the shared state, which is valid because
      // stop_background joins before it releases that state.
      background_->thread = std::thread([this, background = background_.get()] {
        // At the ordinary priority: at the lowest, any other program on the machine would leave
        // it no processor, and the calls that need its chunks would run them again.
        std::unique_lock<std::mutex> guard(background->lock);
        while (true) {
          background->wake.wait(guard, [&] { return background->stopping || !background->queue.empty(); });
          if (background->stopping) return;
          const std::string key = std::move(background->queue.front());
          background->queue.pop_front();
          const auto found = background->items.find(key);
          // The item may have been taken by run_jobs, dropped by age, or queued again under the
          // same key and already handled.
          if (found == background->items.end() || found->second.state != Background::State::QUEUED) continue;
          // A reference, not the iterator: a prefetch may rehash the table meanwhile.
          Background::Item& item = found->second;
          item.state = Background::State::RUNNING;
          // Unlocked during the inference, so calls can take finished chunks and prefetch can
          // queue more meanwhile.
          guard.unlock();
          std::vector<TokenScore> scores;
          bool done = true;
          try {
            scores = run_chunk(item.encoding);
          } catch (const std::exception&) {
            // Kept as a state, not reported: run_jobs erases a failed item and runs the chunk
            // itself, where the error counts.
            done = false;
          }
          guard.lock();
          item.scores = std::move(scores);
          item.state = done ? Background::State::DONE : Background::State::FAILED;
          background->finished.notify_all();
        }
      });
    }
    {
      const std::lock_guard<std::mutex> guard(background_->lock);
      const std::uint64_t generation = ++background_->generation;
      // An item survives the next prefetch and goes with the one after: queued in generation 5, it
      // is kept at 6 and dropped at 7. A running item stays because the thread holds a reference
      // to it.
      std::erase_if(background_->items, [generation](const auto& entry) {
        return entry.second.state != Background::State::RUNNING && entry.second.generation + 1 < generation;
      });
      for (Chunk& chunk : chunks) {
        if (background_->items.size() >= Background::MAX_ITEMS) break;
        // A chunk with known scores, or one already queued, running or done, is not queued twice.
        if (score_cache_.contains(chunk.key) || background_->items.contains(chunk.key)) continue;
        Background::Item item;
        item.encoding = std::move(chunk.encoding);
        item.generation = generation;
        // The key is copied into the table here and moved into the queue on the next line; the
        // order matters.
        background_->items.emplace(chunk.key, std::move(item));
        background_->queue.push_back(std::move(chunk.key));
      }
      // Keys whose items were dropped or taken are skipped when they come up.
      while (background_->queue.size() > 2 * Background::MAX_ITEMS) background_->queue.pop_front();
    }
    // A single thread waits on wake, so one notification is enough however many chunks were
    // queued.
    background_->wake.notify_one();
  } catch (const std::exception&) {
    // A hint only: whatever failed here fails again, and is reported, when the text is detected.
  }
}

// The common path of the detect calls: filter, load, cut and tokenise, infer the distinct chunks,
// decode for each margin, then remove duplicates. Each text has a list under each margin, which
// stays empty if the text is blank or not valid UTF-8 or if the model cannot run.
MarginBatchFindings OnnxPIIDetector::infer(const std::vector<std::string_view>& texts,
                                           const std::vector<double>& margins) {
  MarginBatchFindings batch;
  const std::vector<double> distinct = distinct_margins(margins);
  // Filled in advance so that the early returns below already have the full shape callers index
  // into.
  for (double margin : distinct) batch[margin] = std::vector<std::vector<Entity>>(texts.size());
  if (batch.empty()) return batch;
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!is_blank(texts[i]) && is_valid_utf8(texts[i])) wanted.push_back(i);
  }
  if (wanted.empty() || !ensure_runtime()) return batch;

  // A model that cannot run is treated like one that cannot load: files that need it go to
  // review instead of passing on rules alone.
  auto fail = [&](const std::string& message) {
    // fail_runtime expects load_lock_ to be held. The lists are cleared so that no partial
    // findings remain.
    const std::lock_guard<std::mutex> lock(load_lock_);
    fail_runtime(message);
    for (auto& [margin, lists] : batch) {
      for (std::vector<Entity>& list : lists) list.clear();
    }
    return batch;
  };
  // Cut and tokenise on this thread; identical token sequences, here or remembered from earlier
  // texts, are inferred once: the session is deterministic and sees nothing but the ids.
  std::vector<std::u32string> characters(texts.size());
  std::vector<Chunk> chunks;
  try {
    for (const std::size_t i : wanted) {
      ++inferred_surfaces_;
      characters[i] = to_utf32(texts[i]);
      append_chunks(i, characters[i], chunks);
    }
  } catch (const std::exception& failure) {
    return fail(failure.what());
  }
  std::vector<std::size_t> jobs;
  // The keys are views into the chunks' own key strings, so chunks must not grow or have its keys
  // moved while this map is in use.
  std::unordered_map<std::string_view, std::size_t> job_of_key;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    Chunk& chunk = chunks[c];
    if (const std::vector<TokenScore>* known = score_cache_.find(chunk.key)) {
      // Copied, so no pointer into the cache is kept past the insertions further down.
      chunk.scores = *known;
      ++reused_chunks_;
      continue;
    }
    // For chunks with keys A, B, A the jobs are 0 and 1, and chunk 2 points to job 0. Its scores
    // are then read through that chunk instead of being copied.
    const auto [job, added] = job_of_key.emplace(chunk.key, c);
    if (added) {
      jobs.push_back(c);
    } else {
      chunk.job = job->second;
      ++reused_chunks_;
    }
  }

  const std::string failure = run_jobs(chunks, jobs);
  // Counts each distinct chunk not found in the cache, including those the background inferred and
  // those of a failed batch.
  inference_calls_ += static_cast<std::int64_t>(jobs.size());
  if (!failure.empty()) return fail(failure);
  // Reached only when the whole batch succeeded, so a failed run adds nothing to the cache.
  for (const std::size_t c : jobs) score_cache_.insert_or_assign(chunks[c].key, chunks[c].scores);

  for (const Chunk& chunk : chunks) {
    const std::vector<TokenScore>& scores = chunk.job == Chunk::NO_JOB ? chunk.scores : chunks[chunk.job].scores;
    const ChunkScores scored{characters[chunk.text], chunk.start, &chunk.encoding.offsets, &scores};
    // Another margin costs a decoding pass, not another inference.
    for (double margin : distinct) {
      std::vector<Entity> decoded = decode_scored_chunk(scored, labels_, threshold_, margin);
      auto& into = batch[margin][chunk.text];
      into.insert(into.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
    }
  }
  // Neighbouring chunks overlap, so an entity in the shared part is found twice with the same
  // span; the more confident finding is kept.
  for (auto& [margin, lists] : batch) {
    for (std::vector<Entity>& list : lists) deduplicate(list);
  }
  return batch;
}

std::vector<std::vector<Entity>> OnnxPIIDetector::detect_many(const std::vector<std::string>& texts,
                                                              double threshold_margin) {
  MarginBatchFindings variants = detect_many_variants(texts, {threshold_margin});
  return std::move(variants[threshold_margin]);
}

// Frees the model but leaves available_ alone, so the next detection loads it again and
// load_count_ rises. The background thread is stopped before the session it uses is released.
void OnnxPIIDetector::release_runtime() {
  const std::lock_guard<std::mutex> lock(load_lock_);
  stop_background();
  runtime_ready_.store(false, std::memory_order_release);
  runtime_.reset();
  workers_.reset();
  score_cache_.clear();
  cpu_threads_ = 0;
}

void OnnxPIIDetector::reset_statistics() {
  load_count_ = 0;
  inference_calls_ = 0;
  inferred_surfaces_ = 0;
  reused_chunks_ = 0;
  // Remembered and prefetched scores go too, so the counts that follow do not depend on earlier
  // texts.
  score_cache_.clear();
  stop_background();
}

int OnnxPIIDetector::parallel_runs() const {
  // A user may hold the model to fewer processors (another job shares the machine); the findings
  // do not depend on it.
  if (const char* chosen = std::getenv("LARKSPAN_MODEL_PARALLEL_RUNS"); chosen != nullptr) {
    // atoi gives 0 for text that is not a number; that and any value outside the range fall
    // through to the computed default. The worker group is sized from this when the model loads,
    // so a later change affects prefetch alone until the next load.
    const int runs = std::atoi(chosen);
    if (runs >= 1 && runs <= MAX_MODEL_CPU_THREADS) return runs;
  }
  return larkspan::model_parallel_runs(usable_processors());
}

int OnnxPIIDetector::model_cpu_threads() const {
  // The qualification is needed: inside the class the plain name finds this member, which takes no
  // argument, and hides the free function.
  return larkspan::model_cpu_threads(usable_processors());
}

}  // namespace larkspan
