// The token-classification model detector: a verified model pack whose ONNX Runtime session and
// tokenizer are created only when a text first needs them, and can be released and loaded again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/detect/lru_cache.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

class WorkerGroup;
struct TokenEncoding;

// Base label (case-folded) to the entity type its findings get; other labels find nothing.
extern const std::map<std::string, EntityType, std::less<>> MODEL_LABEL_MAP;
// The entity types that occur as values of MODEL_LABEL_MAP.
extern const std::set<EntityType> MODEL_ENTITY_TYPES;
// Every other type: detection limited to these runs the rules and never the model. (A function:
// it reads the type enumeration of another library, which may not be initialised yet.)
const std::set<EntityType>& non_model_entity_types();
// Minimum token probability per entity type; types not listed use MODEL_DEFAULT_THRESHOLD.
extern const std::map<EntityType, double> MODEL_THRESHOLDS;
inline constexpr double MODEL_DEFAULT_THRESHOLD = 0.7;
// Severity of findings per type; types not listed get MODERATE.
extern const std::map<EntityType, Severity> MODEL_SEVERITY;

inline constexpr int MODEL_BATCH_SIZE = 1;
inline constexpr int MAX_MODEL_CPU_THREADS = 4;
// Token sequences whose scores are remembered: a unit's check after replacement and the scan of
// the written line often give the model exactly the ids it saw before, and so do the chunks of a
// long unit that a repair round left alone. Enough for every chunk of a 10 MB line, so that each
// round of its check and its scan find the previous reading's chunks still there.
inline constexpr std::size_t MODEL_SCORE_CACHE_MAX_ITEMS = 32768;
inline constexpr std::size_t MODEL_CHUNK_CHARS = 400;
inline constexpr std::size_t MODEL_CHUNK_STEP = 350;
// Chunks starting before this offset start every MODEL_CHUNK_STEP code points.
inline constexpr std::size_t MODEL_CHUNK_GRID_CHARS = 3500;
// A later chunk starts at least this many code points after the one before it (and at most
// MODEL_CHUNK_STEP, so that neighbours overlap by at least 50).
inline constexpr std::size_t MODEL_CHUNK_MIN_STEP = 250;
inline constexpr std::size_t MODEL_MAX_TOKENS = 512;
inline constexpr std::size_t MODEL_TOKEN_STRIDE = 64;

// Findings of one inference decoded at several threshold margins.
using MarginFindings = std::map<double, std::vector<Entity>>;
// Per margin, one list of findings per text in input order.
using MarginBatchFindings = std::map<double, std::vector<std::vector<Entity>>>;

// Intra-op threads for a processor count: half of it, at least 1, at most MAX_MODEL_CPU_THREADS;
// 0 (unknown) counts as 2.
int model_cpu_threads(unsigned logical_processors);
// Inferences run side by side, each with model_cpu_threads intra-op threads, so that together they
// use every processor: at least 1, at most MAX_MODEL_CPU_THREADS.
int model_parallel_runs(unsigned logical_processors);

// Code-point offsets where a text's chunks start. Up to MODEL_CHUNK_GRID_CHARS: 0, 350, 700 and so
// on while inside the text, so that ordinary lines are read as they always were; a text that short
// is re-read whole at little cost. Beyond, fixed steps would move every later chunk whenever a
// repair round replaces a word by a token of another length, so that each round and the scan
// would read the whole unit through new windows. There each next start is the best-ranked place
// in its window: a sentence start before a word start before a place after a clause mark before
// any other, and among equals the one whose neighbouring characters hash lowest; starts end once
// a chunk reaches the end of the text. The choice depends on the text around each place, not on
// its offset, so an edit changes the starts near it, and a few chunks later the same text is cut
// the same way as before: its token ids, and so its scores, are those already known.
std::vector<std::size_t> model_chunk_starts(std::u32string_view text);

// One chunk's model output, ready to decode.
struct ChunkLogits {
  std::u32string_view text;    // the whole text the chunk was cut from
  std::size_t chunk_start;     // code-point offset of the chunk in `text`
  const std::vector<std::pair<std::size_t, std::size_t>>* offsets;  // per token, relative to the chunk
  const float* logits;         // tokens x labels, row-major
  std::size_t label_count;
};

// One token's most probable label and that label's softmax probability: all that decoding reads
// of a token's logits.
struct TokenScore {
  std::uint32_t label;
  double score;
};
std::vector<TokenScore> score_tokens(const float* logits, std::size_t tokens, std::size_t label_count);

// One chunk's scored tokens, ready to decode.
struct ChunkScores {
  std::u32string_view text;
  std::size_t chunk_start;
  const std::vector<std::pair<std::size_t, std::size_t>>* offsets;  // per token, relative to the chunk
  const std::vector<TokenScore>* scores;                            // per token
};

// Decodes one chunk at one threshold margin into findings with offsets into the whole text.
// Labels missing from `labels` count as labels without an entity type.
std::vector<Entity> decode_model_chunk(const ChunkLogits& chunk, const std::map<std::int64_t, std::string>& labels,
                                       double threshold, double margin);
std::vector<Entity> decode_scored_chunk(const ChunkScores& chunk, const std::map<std::int64_t, std::string>& labels,
                                        double threshold, double margin);

// Used by one worker thread at a time; only loading and releasing the runtime are locked. A call
// with several chunks runs their inferences side by side on helper threads that only run the
// session; everything else stays on the calling thread, and the findings are the same as one
// chunk after another would give. The detection operations are virtual so that an ensemble can be
// exercised with a scripted model.
class OnnxPIIDetector {
 public:
  // Verifies the pack in `model_dir` and never throws: failures land in error().
  explicit OnnxPIIDetector(std::filesystem::path model_dir, double threshold = 0.3);
  virtual ~OnnxPIIDetector();
  OnnxPIIDetector(const OnnxPIIDetector&) = delete;
  OnnxPIIDetector& operator=(const OnnxPIIDetector&) = delete;

  virtual bool available() const { return available_; }
  // Text of the last verification or load failure.
  const std::optional<std::string>& error() const { return error_; }
  // "unavailable" until verified, then the manifest's "version" or "unmanifested".
  const std::string& version() const { return version_; }
  const std::filesystem::path& model_dir() const { return model_dir_; }
  double threshold() const { return threshold_; }
  // True while both the inference session and the tokenizer are present.
  virtual bool runtime_loaded() const { return runtime_ready_.load(std::memory_order_acquire); }
  int cpu_threads() const { return cpu_threads_; }
  std::int64_t load_count() const { return load_count_; }
  std::int64_t inference_calls() const { return inference_calls_; }
  std::int64_t inferred_surfaces() const { return inferred_surfaces_; }
  // Chunks whose token ids were inferred before (in the same call or remembered), not run again.
  std::int64_t reused_chunks() const { return reused_chunks_; }
  // Label index to label name, from the pack's config.json.
  const std::map<std::int64_t, std::string>& labels() const { return labels_; }

  // None of the detection calls throws for text content: an unavailable detector, a runtime
  // that fails to load or run, and malformed UTF-8 all give empty results.
  std::vector<Entity> detect(std::string_view text, double threshold_margin = 0.0);
  // One inference decoded once per distinct margin (first occurrence wins).
  virtual MarginFindings detect_variants(std::string_view text, const std::vector<double>& margins);
  virtual MarginBatchFindings detect_many_variants(const std::vector<std::string>& texts,
                                                   const std::vector<double>& margins);
  std::vector<std::vector<Entity>> detect_many(const std::vector<std::string>& texts, double threshold_margin = 0.0);
  // Starts inferring the texts' chunks on a background thread, so that a processor the calls
  // leave idle (while they tokenise, decode, or the caller writes) works ahead and a later
  // detection call finds them ready (a call that needs a
  // chunk not yet started there runs it itself; one in progress it waits for, briefly). Changes
  // no finding and no counter: a later call counts a chunk it takes from here as one it
  // inferred. Chunks no call takes are dropped after the next prefetch but one. Does nothing
  // before a detection call has loaded the runtime, or while parallel_runs is 1. Never throws.
  virtual void prefetch(const std::vector<std::string_view>& texts);

  // Frees the runtime and the remembered scores; the verified pack stays usable and the next use
  // loads it again.
  virtual void release_runtime();
  // Zeroes the counters and forgets the remembered scores.
  void reset_statistics();
  int model_cpu_threads() const;
  // model_parallel_runs for this machine, or LARKSPAN_MODEL_PARALLEL_RUNS when that is a number
  // from 1 to MAX_MODEL_CPU_THREADS.
  int parallel_runs() const;

 protected:
  // Makes the runtime ready. A failure makes the detector unavailable for its lifetime.
  bool ensure_runtime();

 private:
  struct Runtime;
  struct Chunk;
  struct Background;

  void verify_pack();
  // Cuts text `index` (its code points) into chunks and tokenises them; needs the runtime.
  void append_chunks(std::size_t index, std::u32string_view characters, std::vector<Chunk>& chunks) const;
  // Takes the jobs' scores from the background where it has them (waiting briefly for those it
  // is running) and runs the other jobs side by side. Empty, or the first failure's text.
  std::string run_jobs(std::vector<Chunk>& chunks, const std::vector<std::size_t>& jobs);
  // Stops and joins the background thread and forgets what it held; safe without one.
  void stop_background();
  // Every text's chunks inferred (distinct token sequences once, side by side) and decoded once
  // per distinct margin.
  MarginBatchFindings infer(const std::vector<std::string_view>& texts, const std::vector<double>& margins);
  // One chunk through the session; safe to call from several threads at once.
  std::vector<TokenScore> run_chunk(const TokenEncoding& encoding) const;
  // Drops the runtime and makes the detector unavailable with `message`; caller holds the lock.
  void fail_runtime(const std::string& message);

  std::filesystem::path model_dir_;
  double threshold_;
  bool available_ = false;
  std::optional<std::string> error_;
  std::string version_ = "unavailable";
  std::map<std::int64_t, std::string> labels_;
  // Serialises loading and release, which the window thread may call between worker runs.
  std::mutex load_lock_;
  std::unique_ptr<Runtime> runtime_;
  // Helper threads for side-by-side inferences, started with the runtime.
  std::unique_ptr<WorkerGroup> workers_;
  // The prefetching thread and what it holds, from the first prefetch until the runtime goes.
  std::unique_ptr<Background> background_;
  // Keyed by the token ids' bytes; used on the calling thread only.
  LruCache<std::vector<TokenScore>> score_cache_{MODEL_SCORE_CACHE_MAX_ITEMS};
  // Read outside the lock for the first check of the double-checked load.
  std::atomic<bool> runtime_ready_{false};
  int cpu_threads_ = 0;
  std::int64_t load_count_ = 0;
  std::int64_t inference_calls_ = 0;
  std::int64_t inferred_surfaces_ = 0;
  std::int64_t reused_chunks_ = 0;
};

}  // namespace larkspan
