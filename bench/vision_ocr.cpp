// Speed of the local vision engine's OCR: a rendered A4 page at 144 dpi, a 512 x 512 frame, and
// the time to verify and load the three models.
//   bench_vision_ocr [benchmark flags]
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "larkspan/vision/local_vision_engine.hpp"
#include "larkspan/vision/ocr_engine.hpp"

namespace larkspan {
namespace {

const std::vector<std::string> LINES = {
    "DISCHARGE SUMMARY",          "Patient: Emily Carter",       "Date of birth: 14/03/1968",
    "Admitted: 12 March 2024",    "Ward 7, bed 12",              "Diagnosis: community pneumonia",
    "Plan: amoxicillin 500 mg",   "Follow up with Dr. Nguyen",   "Phone 0161 496 0742",
    "MRN 0042-7781",              "Signed: attending physician", "Page 1 of 1",
};

// `lines` lines of print, black on white, in an image of `size`.
cv::Mat rendered_page(cv::Size size, std::size_t lines, double font_scale, int spacing) {
  cv::Mat page(size, CV_8UC3, cv::Scalar(255, 255, 255));
  for (std::size_t i = 0; i < lines; ++i) {
    cv::putText(page, LINES[i % LINES.size()], cv::Point(60, 80 + static_cast<int>(i) * spacing), cv::FONT_HERSHEY_SIMPLEX,
                font_scale, cv::Scalar(0, 0, 0), 2);
  }
  return page;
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
