// Speed of the local vision engine's OCR: a rendered A4 page at 144 dpi, a 512 x 512 frame, and
// the time to verify and load the three models.
//   bench_vision_ocr [benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rendered_page.hpp"
#include "larkspan/vision/local_vision_engine.hpp"
#include "larkspan/vision/ocr_engine.hpp"

namespace larkspan {
namespace {

using bench::rendered_page;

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
}

void BM_OcrA4Page(benchmark::State& state) { run_ocr(state, rendered_page(cv::Size(1190, 1684), 30, 1.0, 50)); }
BENCHMARK(BM_OcrA4Page)->Unit(benchmark::kMillisecond);

void BM_Ocr512Frame(benchmark::State& state) { run_ocr(state, rendered_page(cv::Size(512, 512), 6, 0.8, 70)); }
BENCHMARK(BM_Ocr512Frame)->Unit(benchmark::kMillisecond);

void BM_LoadOcrModels(benchmark::State& state) {
  const LocalVisionEngine locator;
  for (auto _ : state) {
    OcrEngine engine(locator.verified_ocr_parameters());
    benchmark::DoNotOptimize(&engine);
  }
}
BENCHMARK(BM_LoadOcrModels)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace larkspan
