// The whole de-identification job on one text file of generated bilingual notes (5 MB, or
// LARKSPAN_BENCH_MB megabytes), with every category selected: once as a single line (the notes
// joined by spaces) and once as the same text in lines of about 100 characters. Wall seconds, the
// process's peak resident set, whether the file was released (exported), the findings replaced,
// the model's inferences and the most repair rounds a unit needed; run one case per process for a clean peak RSS.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "larkspan/run/pipeline.hpp"
#include "synthetic/synthetic_corpus.hpp"
#include "bench_support.hpp"

namespace {
namespace fs = std::filesystem;

constexpr std::size_t SHORT_LINE_CHARS = 100;

std::size_t text_bytes() {
  const char* megabytes = std::getenv("LARKSPAN_BENCH_MB");
  const long value = megabytes != nullptr ? std::strtol(megabytes, nullptr, 10) : 0;
  return static_cast<std::size_t>(value > 0 ? value : 5) * 1000u * 1000u;
}

// The generated documents joined by single spaces, line breaks and blank runs made single spaces.
std::string joined_notes(std::size_t bytes) {
  larkspan::synthetic::SyntheticCorpus generator(20260806);
  std::string text;
  text.reserve(bytes + 4096);
  while (text.size() < bytes) {
    for (const char c : generator.next().text) {
      const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (blank) {
        if (!text.empty() && text.back() != ' ') text += ' ';
      } else {
        text += c;
      }
    }
    if (!text.empty() && text.back() != ' ') text += ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The same text with the first space at or after every SHORT_LINE_CHARS bytes made a line break.
std::string in_short_lines(std::string text) {
  std::size_t line_start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == ' ' && at - line_start >= SHORT_LINE_CHARS) {
      text[at] = '\n';
      line_start = at + 1;
    }
  }
  return text;
}

void run_long_text(benchmark::State& state, bool one_line) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  const fs::path sources = folder / "sources";
  fs::create_directories(sources);
  std::string text = joined_notes(text_bytes());
  if (!one_line) text = in_short_lines(std::move(text));
  text += '\n';
  std::ofstream(sources / "long.txt", std::ios::binary) << text;
  ::setenv("LARKSPAN_PRIVATE_ROOT", (folder / "private").c_str(), 1);

  std::string gate;
  std::int64_t exported = 0;
  std::int64_t issues = 0;
  std::int64_t entities = 0;
  std::int64_t inferences = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    larkspan::LarkSpanPipeline pipeline;
    larkspan::PipelineRunOptions options;
    options.persist_os_key = false;
    larkspan::PipelineOutcome outcome = pipeline.run({sources}, folder / "out", options);
    gate = std::string(larkspan::to_string(outcome.summary.status));
    exported = outcome.summary.output_count;
    issues = outcome.summary.issue_count;
    entities = 0;
    for (const auto& [type, count] : outcome.summary.entity_counts) entities += count;
    for (const larkspan::ArtifactResult& result : outcome.results) {
      inferences = result.metadata.value("detection_routing", larkspan::Json::object()).value("onnx_inference_calls", 0);
      rounds = result.metadata.value("residual_remediation_rounds_max", 0);
    }
    outcome.workspace->close();
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["exported"] = static_cast<double>(exported);
  state.counters["issues"] = static_cast<double>(issues);
  state.counters["entities"] = static_cast<double>(entities);
  state.counters["inferences"] = static_cast<double>(inferences);
  state.counters["repair_rounds"] = static_cast<double>(rounds);
  state.counters["peak_rss_mb"] = larkspan::bench::peak_rss_mb();
  state.SetLabel("gate " + gate);
  fs::remove_all(folder);
}

void BM_LongTextOneLine(benchmark::State& state) { run_long_text(state, true); }
void BM_LongTextShortLines(benchmark::State& state) { run_long_text(state, false); }

}  // namespace

BENCHMARK(BM_LongTextOneLine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LongTextShortLines)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
