// The whole de-identification job on 1,000 generated bilingual clinical notes of about 2 KB each,
// from building the pipeline (rule pack loaded) to the published two-item delivery: notes per
// second and the process's peak resident set (getrusage).
//
// Rules only: the model pack is not shipped yet. With every type selected the files are still
// detected, transformed and independently rescanned, but then wait for review (model required,
// not available), so the delivery holds only the package documents. The second case selects the
// types that do not need the model, and every note is exported.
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

constexpr int NOTE_COUNT = 1000;
constexpr std::size_t NOTE_BYTES = 2000;



// Generated documents joined until each note holds about NOTE_BYTES; every third note is Markdown.
std::size_t write_notes(const fs::path& folder) {
  fs::create_directories(folder);
  larkspan::synthetic::SyntheticCorpus generator(20260806);
  std::size_t total = 0;
  for (int i = 0; i < NOTE_COUNT; ++i) {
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
  const std::size_t bytes = write_notes(sources);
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
  state.SetItemsProcessed(static_cast<std::int64_t>(NOTE_COUNT) * state.iterations());
  state.counters["notes_per_s"] =
      benchmark::Counter(static_cast<double>(NOTE_COUNT) * static_cast<double>(state.iterations()),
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

BENCHMARK(BM_PipelineNotesAllTypes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PipelineNotesRuleOnlyTypes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
