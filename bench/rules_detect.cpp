// Throughput of the rule pack over generated bilingual clinical text (at least 50 MB), once as
// whole documents and once line by line as the ensemble feeds surfaces.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "larkspan/detect/rule_pack.hpp"
#include "synthetic/synthetic_corpus.hpp"

namespace {


// Generated on the first call and shared afterwards. The fixed seed gives the same texts in each
// run, and the document that crosses the wanted size is kept whole, so the total can slightly
// exceed it.
const std::vector<std::string>& documents() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    std::size_t bytes = 0;
    larkspan::synthetic::SyntheticCorpus generator(7);
    const std::size_t wanted = larkspan::bench::corpus_bytes();
    while (bytes < wanted) {
      out.push_back(generator.next().text);
      bytes += out.back().size();
    }
    return out;
  }();
  return corpus;
}

// Cuts the same documents at newlines, dropping the newlines and empty lines: "ab\n\ncd" gives
// "ab" and "cd". The byte total is therefore a little below that of `documents`.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    for (const std::string& document : documents()) {
      std::size_t start = 0;
      while (start < document.size()) {
        std::size_t end = document.find('\n', start);
        // A last line without a newline runs to the end of the document.
        if (end == std::string::npos) end = document.size();
        if (end > start) out.push_back(document.substr(start, end - start));
        start = end + 1;
      }
    }
    return out;
  }();
  return corpus;
}

// Loaded once and shared by all cases, so loading stays out of the timed loops.
const larkspan::RulePack& pack() {
  static const larkspan::RulePack instance = larkspan::RulePack::load_default();
  return instance;
}

// The texts are built before the call, outside the timing. Adding up the findings and handing the
// sum to DoNotOptimize keeps the compiler from dropping the detection work.
void run(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  std::size_t findings = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) findings += pack().detect(text).size();
  }
  benchmark::DoNotOptimize(findings);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["corpus_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_RulePackDocuments(benchmark::State& state) { run(state, documents()); }
void BM_RulePackLines(benchmark::State& state) { run(state, lines()); }

// Each rule alone over the first 5 MB of lines: shows which rules the pack's time goes to.
void run_one_rule(benchmark::State& state, std::size_t index) {
  // Shared by all the single-rule cases, so their times compare on equal input. It takes whole
  // lines up to the one that reaches 5 MiB, or all of them if there are fewer.
  static const std::vector<std::string> sample = [] {
    std::vector<std::string> out;
    std::size_t bytes = 0;
    for (const std::string& line : lines()) {
      if (bytes >= 5u * 1024u * 1024u) break;
      out.push_back(line);
      bytes += line.size();
    }
    return out;
  }();
  const larkspan::RulePack single("single", "1", {pack().rules()[index]});
  std::size_t bytes = 0;
  for (const std::string& text : sample) bytes += text.size();
  std::size_t findings = 0;
  for (auto _ : state) {
    for (const std::string& text : sample) findings += single.detect(text).size();
  }
  benchmark::DoNotOptimize(findings);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  // Divided by the iterations, so the figure is findings per pass over the sample.
  state.counters["findings"] = static_cast<double>(findings) / static_cast<double>(state.iterations());
}

// The value itself does not matter; its initialiser registers one case per rule before main
// starts, which also loads the pack at start-up whichever cases are chosen.
const bool per_rule_registered = [] {
  for (std::size_t index = 0; index < pack().rules().size(); ++index) {
    // `index` is captured by value because the case runs long after this loop has ended.
    benchmark::RegisterBenchmark(("BM_Rule/" + pack().rules()[index].rule_id).c_str(),
                                 [index](benchmark::State& state) { run_one_rule(state, index); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

}  // namespace

// One iteration is a full pass over the corpus.
BENCHMARK(BM_RulePackDocuments)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_RulePackLines)->Unit(benchmark::kSecond)->Iterations(1);
