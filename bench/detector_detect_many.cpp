// Throughput of DetectorEnsemble::detect_many on the rules-and-headers path (no model pack) over
// at least 50 MB of generated bilingual clinical text, fed as the adapters feed it: line
// surfaces in batches, and table cells under their column headers.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "larkspan/detect/detector_ensemble.hpp"
#include "synthetic/synthetic_corpus.hpp"

namespace {

constexpr std::size_t BATCH_SURFACES = 1000;
// Seed apart from the ones used while writing rules.
constexpr std::uint64_t CORPUS_SEED = 20260815;

const std::vector<std::string>& lines() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    std::size_t bytes = 0;
    larkspan::synthetic::SyntheticCorpus generator(CORPUS_SEED);
    const std::size_t wanted = larkspan::bench::corpus_bytes();
    while (bytes < wanted) {
      const std::string document = generator.next().text;
      std::size_t start = 0;
      while (start < document.size()) {
        std::size_t end = document.find('\n', start);
        if (end == std::string::npos) end = document.size();
        if (end > start) {
          out.push_back(document.substr(start, end - start));
          bytes += end - start;
        }
        start = end + 1;
      }
    }
    return out;
  }();
  return corpus;
}

// The lines cut into detect_many batches once, outside the timed loops.
const std::vector<std::vector<std::string>>& batches() {
  static const std::vector<std::vector<std::string>> cut = [] {
    std::vector<std::vector<std::string>> out;
    const std::vector<std::string>& texts = lines();
    for (std::size_t begin = 0; begin < texts.size(); begin += BATCH_SURFACES) {
      out.emplace_back(texts.begin() + begin, texts.begin() + std::min(texts.size(), begin + BATCH_SURFACES));
    }
    return out;
  }();
  return cut;
}

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  return bytes;
}

void report(benchmark::State& state, const larkspan::DetectorEnsemble& detector, std::size_t bytes,
            std::size_t findings) {
  benchmark::DoNotOptimize(findings);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["corpus_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["findings"] = static_cast<double>(findings);
  const larkspan::Json metrics = detector.routing_metrics();
  for (const char* name : {"surface_cache_hits", "duplicate_surface_reuses", "rule_match_limit_hits"}) {
    state.counters[name] = metrics.contains(name) ? metrics[name].get<double>() : 0.0;
  }
}

void run_lines(benchmark::State& state, larkspan::DetectorEnsemble& detector) {
  std::size_t findings = 0;
  // The corpus is generated on first use; that must not fall into the first timed run.
  const std::vector<std::vector<std::string>>& cut = batches();
  for (auto _ : state) {
    detector.reset_routing_metrics();
    for (const std::vector<std::string>& batch : cut) {
      for (const auto& found : detector.detect_many(batch)) findings += found.size();
    }
  }
  report(state, detector, total_bytes(lines()), findings);
}

// The rules-and-headers path: a model folder that holds no pack keeps the model out.
const std::filesystem::path NO_MODEL = "/nonexistent/larkspan-bench-no-model";

void BM_DetectManyLines(benchmark::State& state) {
  larkspan::DetectorEnsemble detector(nullptr, NO_MODEL);
  run_lines(state, detector);
}

// The same surfaces through an empty rule pack: what the ensemble itself costs.
void BM_DetectManyLinesWithoutRules(benchmark::State& state) {
  larkspan::DetectorEnsemble detector(std::make_shared<const larkspan::RulePack>("empty", "0",
                                                                                 std::vector<larkspan::CompiledRule>{}),
                                      NO_MODEL);
  run_lines(state, detector);
}

// The default rule pack alone over the same lines: the floor under the ensemble's figure.
void BM_RulePackAloneOnTheSameLines(benchmark::State& state) {
  const larkspan::RulePack pack = larkspan::RulePack::load_default();
  std::size_t findings = 0;
  const std::vector<std::string>& texts = lines();
  for (auto _ : state) {
    for (const std::string& text : texts) findings += pack.detect(text).size();
  }
  benchmark::DoNotOptimize(findings);
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes(lines())) * state.iterations());
  state.counters["findings"] = static_cast<double>(findings);
}

// Each line becomes one row: the value column is classified by its header, the note column is
// scanned by rules.
void BM_DetectManyTableColumns(benchmark::State& state) {
  larkspan::DetectorEnsemble detector(nullptr, NO_MODEL);
  const larkspan::HeaderList headers_cycle{std::string("患者姓名"), std::string("备注"), std::string("Phone"),
                                           std::string("Notes")};
  std::vector<larkspan::HeaderList> headers;
  for (const std::vector<std::string>& batch : batches()) {
    headers.emplace_back();
    for (std::size_t i = 0; i < batch.size(); ++i) headers.back().push_back(headers_cycle[i % headers_cycle.size()]);
  }
  std::size_t findings = 0;
  for (auto _ : state) {
    detector.reset_routing_metrics();
    for (std::size_t b = 0; b < batches().size(); ++b) {
      for (const auto& found : detector.detect_many(batches()[b], &headers[b])) findings += found.size();
    }
  }
  report(state, detector, total_bytes(lines()), findings);
}

}  // namespace

BENCHMARK(BM_DetectManyLines)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_DetectManyLinesWithoutRules)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_RulePackAloneOnTheSameLines)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_DetectManyTableColumns)->Unit(benchmark::kSecond)->Iterations(1);
