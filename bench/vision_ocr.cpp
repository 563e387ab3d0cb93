// Speed of the local vision engine's OCR: a rendered A4 page at 144 dpi, a 512 x 512 frame, and
// the time to verify and load the three models with the memory they keep resident.
//   bench_vision_ocr [benchmark flags]
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"
#include "rendered_page.hpp"
#include "larkspan/vision/local_vision_engine.hpp"
#include "larkspan/vision/ocr_engine.hpp"

namespace larkspan {
namespace {

using bench::rendered_page;

// The process's resident memory now, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  double total_pages = 0, resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void run_ocr(benchmark::State& state, const cv::Mat& page) {
  LocalVisionEngine engine;
  std::size_t blocks = 0;
  try {
    blocks = engine.ocr(page).size();
  } catch (const OcrUnavailableError& error) {
    state.SkipWithError(error.what());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine.ocr(page));
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["rss_mb"] = resident_mb();
  state.counters["peak_rss_mb"] = bench::peak_rss_mb();
}

void BM_OcrA4Page(benchmark::State& state) { run_ocr(state, rendered_page(cv::Size(1190, 1684), 30, 1.0, 50)); }
BENCHMARK(BM_OcrA4Page)->Unit(benchmark::kMillisecond);

void BM_Ocr512Frame(benchmark::State& state) { run_ocr(state, rendered_page(cv::Size(512, 512), 6, 0.8, 70)); }
BENCHMARK(BM_Ocr512Frame)->Unit(benchmark::kMillisecond);

// Checking the model files' digests included. The resident memory before and with one engine
// loaded is meaningful in a process that has run nothing else (--benchmark_filter=Load).
void BM_LoadOcrModels(benchmark::State& state) {
  const LocalVisionEngine locator;
  const double before_mb = resident_mb();
  const OcrEngine kept(locator.verified_ocr_parameters());
  const double loaded_mb = resident_mb();
  for (auto _ : state) {
    OcrEngine engine(locator.verified_ocr_parameters());
    benchmark::DoNotOptimize(&engine);
  }
  state.counters["rss_before_mb"] = before_mb;
  state.counters["rss_loaded_mb"] = loaded_mb;
}
BENCHMARK(BM_LoadOcrModels)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace larkspan
