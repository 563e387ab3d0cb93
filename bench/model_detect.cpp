// Speed, load time and memory of the shipped token-classification model, and the evaluation-split
// predictions that tools/model/evaluate.py scores:
//   bench_model_detect [benchmark flags]
//   bench_model_detect --eval-split eval.jsonl --eval-output predictions.jsonl
// (LARKSPAN_MODEL_PACK=DIR measures the pack in DIR.)
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/detect/model_detector.hpp"
#include "larkspan/detect/tokenizer.hpp"
#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/base/worker_group.hpp"

namespace larkspan {
namespace {

// LARKSPAN_MODEL_PACK names a pack folder to measure (a freshly exported one, say); otherwise the
// shipped pack.
std::filesystem::path pack_dir() {
  // A variable that is set but empty counts as unset. The folder is not checked here, so a wrong
  // path shows up only when a caller loads from it.
  if (const char* chosen = std::getenv("LARKSPAN_MODEL_PACK"); chosen != nullptr && *chosen != '\0') return chosen;
  return asset_path({"models", "pii_multilingual"});
}

// A 400-character note mixing both languages, as one chunk of free text.
std::string chunk_400() {
  // Held as UTF-32 so that the length counts code points. Most Chinese characters take three bytes
  // in UTF-8, and a cut by bytes could split one.
  const std::u32string base = to_utf32(
      "患者张伟，男，56岁，因胸闷气促三天于2024年3月12日入院，既往高血压病史十年，规律服用氨氯地平。"
      "Seen today with his daughter Emily Carter, who lives at 42 Maple Street, Springfield. "
      "查体：体温36.8℃，血压138/86mmHg，心率88次/分，双肺呼吸音清，未闻及干湿啰音。"
      "Plan: continue aspirin 100 mg daily, repeat ECG in two weeks, follow up with Dr. Nguyen. "
      "家属联系电话13812345678，现住北京市海淀区学院路30号。");
  std::u32string text;
  while (text.size() < MODEL_CHUNK_CHARS) text += base;
  // The loop adds whole copies and may overshoot; this cut brings the text to exactly
  // MODEL_CHUNK_CHARS code points.
  return to_utf8(text.substr(0, MODEL_CHUNK_CHARS));
}

// Current resident set, which can fall again after a release, unlike a peak figure. Skips the six
// characters of "VmRSS:"; stol then passes over the blanks and stops at the unit, so "VmRSS:
// 20480 kB" gives 20480. Returns 0 if the file or the entry is absent.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Lines of a note, about 45 tokens each: what the detector mostly sees.
std::vector<std::string> note_lines() {
  return {
      "Mr. Mark McDonald (son) was updated by phone at 617-530-4233.",
      "Discussed with Carol Wilson who agrees with the plan. HbA1c 7.2%, fasting glucose 146 mg/dL.",
      "入院情况：患者苏桂晓，因反复胸闷3年，加重2天于1975年6月21日入住四川省人民医院肾内科。",
      "Electronically signed by Edward Hill, MD on 23.08.1988",
      "联系人：杨欣  电话：021-47265279  邮箱：huang.min64@example.com",
      "HOSPITAL COURSE: The patient was admitted to Liu Family Clinic on 3 Jul 1957 with chest pain.",
      "Emergency contact: Ashley McDonald",
      "转出医师：段娟佳  执业证书编码：PX-86984"};
}

// The shipped model in a session set up as the detector sets up its own, with `threads` intra-op
// threads.
Ort::Session open_session(Ort::Env& env, int threads) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  // With sequential execution and one inter-op thread, graph nodes run one after another, so
  // `threads` is the only parallelism that varies between cases.
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  options.DisableMemPattern();
  options.SetDeterministicCompute(true);
  return Ort::Session(env, (pack_dir() / "model_quantized.onnx").c_str(), options);
}

void BM_DetectChunk(benchmark::State& state) {
  OnnxPIIDetector detector(pack_dir());
  const std::string text = chunk_400();
  if (detector.detect(text).empty() && !detector.available()) {
    state.SkipWithError(detector.error().value_or("model unavailable").c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    detector.reset_statistics();  // forgets the scores, so that the chunk is inferred again
    state.ResumeTiming();
    benchmark::DoNotOptimize(detector.detect(text));
  }
  state.counters["intra_op_threads"] = detector.cpu_threads();
}
BENCHMARK(BM_DetectChunk)->Unit(benchmark::kMillisecond);

// The note lines one at a time through the detector (tokenizer, inference at batch size 1,
// decoding): milliseconds per line, beside BM_SessionShortBatch's session alone.
void BM_DetectShortLines(benchmark::State& state) {
  OnnxPIIDetector detector(pack_dir());
  const std::vector<std::string> lines = note_lines();
  if (!detector.available()) {
    state.SkipWithError(detector.error().value_or("model unavailable").c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    detector.reset_statistics();  // forgets the scores, so that every line is inferred again
    state.ResumeTiming();
    for (const std::string& line : lines) benchmark::DoNotOptimize(detector.detect(line));
  }
  state.counters["ms_per_line"] = benchmark::Counter(static_cast<double>(lines.size()) * 1e-3,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_DetectShortLines)->Unit(benchmark::kMillisecond);

// The same chunk through a session with an explicit intra-op thread count, to show how the
// model scales beyond what the detector picks on this machine.
void BM_SessionChunk(benchmark::State& state) {
  SubwordTokenizer tokenizer = SubwordTokenizer::from_file(pack_dir() / "tokenizer.json");
  // Truncation is a setting of the tokenizer, so it has to be in place before encode is called.
  tokenizer.enable_truncation(MODEL_MAX_TOKENS, MODEL_TOKEN_STRIDE);
  TokenEncoding encoding = tokenizer.encode(chunk_400());
  // Declared before the session so that it is destroyed after it; the session needs its
  // environment for as long as it lives.
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::Session session = open_session(env, static_cast<int>(state.range(0)));
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(encoding.ids.size())};
  // The order must match that of the `inputs` array below, because Run pairs names and tensors by
  // position.
  const char* input_names[] = {"input_ids", "attention_mask"};
  const char* output_names[] = {"logits"};
  for (auto _ : state) {
    // These tensors wrap the encoding's buffers without copying, so `encoding` must stay alive and
    // unresized until Run returns. The mask is passed with the length of `ids`, which relies on
    // both having one entry per token.
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<std::int64_t>(memory, encoding.ids.data(), encoding.ids.size(), shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, encoding.attention_mask.data(), encoding.ids.size(), shape.data(), 2)};
    benchmark::DoNotOptimize(session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), 2, output_names, 1));
  }
  state.counters["tokens"] = static_cast<double>(encoding.ids.size());
}
// Each Arg becomes range(0), the intra-op thread count.
BENCHMARK(BM_SessionChunk)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Short units (one line of a note, about 45 tokens) at several batch sizes, padded to the batch's
// longest: milliseconds per unit. Lines of a note are what the detector mostly sees.
void BM_SessionShortBatch(benchmark::State& state) {
  SubwordTokenizer tokenizer = SubwordTokenizer::from_file(pack_dir() / "tokenizer.json");
  tokenizer.enable_truncation(MODEL_MAX_TOKENS, MODEL_TOKEN_STRIDE);
  const std::vector<std::string> lines = note_lines();
  std::vector<TokenEncoding> encodings;
  for (const std::string& line : lines) encodings.push_back(tokenizer.encode(line));
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::size_t longest = 0;
  for (const TokenEncoding& e : encodings) longest = std::max(longest, e.ids.size());
  std::vector<std::int64_t> ids(batch * longest, 1), mask(batch * longest, 0);
  for (std::size_t b = 0; b < batch; ++b) {
    const TokenEncoding& e = encodings[b % encodings.size()];
    std::copy(e.ids.begin(), e.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(b * longest));
    std::copy(e.attention_mask.begin(), e.attention_mask.end(), mask.begin() + static_cast<std::ptrdiff_t>(b * longest));
  }
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::Session session = open_session(env, static_cast<int>(state.range(1)));
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(batch), static_cast<std::int64_t>(longest)};
  const char* input_names[] = {"input_ids", "attention_mask"};
  const char* output_names[] = {"logits"};
  for (auto _ : state) {
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), 2)};
    benchmark::DoNotOptimize(session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), 2, output_names, 1));
  }
  state.counters["ms_per_unit"] = benchmark::Counter(static_cast<double>(batch) * 1e-3,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["padded_tokens"] = static_cast<double>(longest);
}
BENCHMARK(BM_SessionShortBatch)
    ->ArgsProduct({{1, 4, 8, 16, 32}, {1, 2}})
    ->Unit(benchmark::kMillisecond);

// 64 different short lines through one detect_many call: the detector runs their inferences side
// by side (model_parallel_runs), each line's tokens differing so that none is reused.
void BM_DetectManyLines(benchmark::State& state) {
  OnnxPIIDetector detector(pack_dir());
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    lines.push_back("Seen on ward " + std::to_string(1000 + i) + " today with her husband John Smith, who lives in town.");
  }
  if (!detector.available()) {
    state.SkipWithError(detector.error().value_or("model unavailable").c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    detector.reset_statistics();  // forgets the scores, so that every line is inferred again
    state.ResumeTiming();
    benchmark::DoNotOptimize(detector.detect_many(lines));
  }
  state.counters["ms_per_line"] = benchmark::Counter(64e-3, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
  state.counters["parallel_runs"] = model_parallel_runs(usable_processors());
}
BENCHMARK(BM_DetectManyLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Creating the session and tokenizer (the first surface that needs the model pays this).
void BM_LoadRuntime(benchmark::State& state) {
  OnnxPIIDetector detector(pack_dir());
  // Read after the detector is constructed but before it first detects, so the increase covers
  // what that first use loads.
  const long before = resident_kib();
  long loaded = before;
  for (auto _ : state) {
    // The timed part is loading plus one inference on a very short text, which keeps the inference
    // share small.
    benchmark::DoNotOptimize(detector.detect("John"));
    state.PauseTiming();
    // Must be read before the release below, while the model is still in memory. The release then
    // makes the next iteration load everything again; without it only the first would measure
    // loading.
    loaded = resident_kib();
    detector.release_runtime();
    state.ResumeTiming();
  }
  // Asked after the loop because loading is first attempted inside it.
  if (!detector.available()) state.SkipWithError(detector.error().value_or("model unavailable").c_str());
  state.counters["loaded_rss_increase_MiB"] = static_cast<double>(loaded - before) / 1024.0;
  state.counters["loaded_rss_MiB"] = static_cast<double>(loaded) / 1024.0;
}
BENCHMARK(BM_LoadRuntime)->Unit(benchmark::kMillisecond)->Iterations(5);

// Writes one JSON line per input line, in the same order, and returns the process's exit code.
// Counts and errors go to stderr, apart from the predictions.
int write_predictions(const std::string& split, const std::string& output) {
  OnnxPIIDetector detector(pack_dir());
  // Checked before the output is opened, since opening truncates it: a missing model leaves
  // earlier predictions intact.
  if (!detector.available()) {
    std::cerr << "model unavailable: " << detector.error().value_or("") << "\n";
    return 1;
  }
  std::ifstream in(split);
  std::ofstream out(output);
  if (!in || !out) {
    std::cerr << "cannot open the evaluation split or the output file\n";
    return 1;
  }
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    // Each line must be a JSON object with a string under "text"; a blank line is not valid JSON
    // and does not parse.
    const Json sample = Json::parse(line);
    Json findings = Json::array();
    for (const Entity& e : detector.detect(sample.at("text").get<std::string>())) {
      // Positional, so the reader depends on this order: type, start, end, confidence.
      findings.push_back(Json::array({std::string(to_string(e.entity_type)), e.start, e.end, e.confidence}));
    }
    // Written even when nothing was found, as an empty array, so that output line n still belongs
    // to input line n.
    out << Json{{"findings", findings}}.dump() << "\n";
    ++count;
  }
  std::cerr << count << " texts, " << detector.inference_calls() << " inferences, version " << detector.version() << "\n";
  // Asked again because the model may have become unavailable during the loop; the exit code then
  // marks the predictions as failed although the file was written.
  return detector.available() ? 0 : 1;
}

}  // namespace
}  // namespace larkspan

int main(int argc, char** argv) {
  // Matches only these two options in this order with nothing else, and comes before Initialize so
  // that the benchmark library does not see them.
  if (argc == 5 && std::strcmp(argv[1], "--eval-split") == 0 && std::strcmp(argv[3], "--eval-output") == 0) {
    return larkspan::write_predictions(argv[2], argv[4]);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv. Anything left, such as an evaluation
  // option without its value, ends the program here instead of starting a full benchmark run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
