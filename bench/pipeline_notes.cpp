// The whole de-identification job on generated bilingual clinical notes of about 1 KB each, from
// building the pipeline (rule pack and model loaded) to the published delivery: notes per second
// and the process's peak resident set (getrusage). Each case runs at 1,000 and 2,000 notes so the
// growth for twice the work can be read off; run one case per process for a clean peak RSS.
//
// "AllTypes" selects every category (rules and model); "RuleOnlyTypes" the six categories the
// model never produces.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/run/pipeline.hpp"
#include "synthetic/synthetic_corpus.hpp"
#include "bench_support.hpp"

namespace {
namespace fs = std::filesystem;

constexpr std::size_t NOTE_BYTES = 1000;

// Generated documents joined until each note holds about NOTE_BYTES; every third note is Markdown.
std::size_t write_notes(const fs::path& folder, int note_count) {
  fs::create_directories(folder);
  larkspan::synthetic::SyntheticCorpus generator(20260806);
  std::size_t total = 0;
  for (int i = 0; i < note_count; ++i) {
    std::string note;
    while (note.size() < NOTE_BYTES) note += generator.next().text + "\n\n";
    const fs::path path = folder / ("note_" + std::to_string(i) + (i % 3 == 0 ? ".md" : ".txt"));
    std::ofstream(path, std::ios::binary) << note;
    total += note.size();
  }
  return total;
}

void run_pipeline(benchmark::State& state, const std::optional<std::vector<std::string>>& types) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  const fs::path sources = folder / "sources";
  const int note_count = static_cast<int>(state.range(0));
  const std::size_t bytes = write_notes(sources, note_count);
  ::setenv("LARKSPAN_PRIVATE_ROOT", (folder / "private").c_str(), 1);

  int round = 0;
  std::string gate;
  std::int64_t exported = 0;
  for (auto _ : state) {
    larkspan::LarkSpanPipeline pipeline;
    larkspan::PipelineRunOptions options;
    options.persist_os_key = false;
    options.selected_entity_types = types;
    larkspan::PipelineOutcome outcome =
        pipeline.run({sources}, folder / ("out_" + std::to_string(round++)), options);
    gate = std::string(larkspan::to_string(outcome.summary.status));
    exported = outcome.summary.output_count;
    outcome.workspace->close();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(note_count) * state.iterations());
  state.counters["notes_per_s"] =
      benchmark::Counter(static_cast<double>(note_count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["corpus_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["exported"] = static_cast<double>(exported);
  state.counters["peak_rss_mb"] = larkspan::bench::peak_rss_mb();
  state.SetLabel("gate " + gate);
  fs::remove_all(folder);
}

void BM_PipelineNotesAllTypes(benchmark::State& state) { run_pipeline(state, std::nullopt); }

void BM_PipelineNotesRuleOnlyTypes(benchmark::State& state) {
  run_pipeline(state, std::vector<std::string>{"PATIENT_ID", "PROVIDER", "FACILITY", "URL", "DEVICE_ID",
                                               "QUASI_IDENTIFIER"});
}

}  // namespace

BENCHMARK(BM_PipelineNotesAllTypes)->Arg(1000)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PipelineNotesRuleOnlyTypes)->Arg(1000)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
