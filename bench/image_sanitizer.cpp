// Speed of the whole image sanitizer on one frame: OCR, detection and replacement of every text
// block through the session, barcodes, faces, signature-like strokes, painting and the reading
// after painting, with every category selected and the bundled model. A rendered A4 page at
// 144 dpi and a 512 x 512 frame; the pages hold a name, a record number, a phone and a date.
//   bench_image_sanitizer [benchmark flags]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "rendered_page.hpp"
#include "larkspan/adapters/artifact_session.hpp"
#include "larkspan/adapters/image/image_sanitizer.hpp"
#include "larkspan/detect/detector_ensemble.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/vision/local_vision_engine.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

using bench::rendered_page;

ProjectKey bench_key() {
  ProjectKey key{};
  key.fill(7);
  return key;
}

void run_sanitizer(benchmark::State& state, const cv::Mat& page) {
  const fs::path scratch = bench::make_scratch_folder();
  {
    const ProjectKey key = bench_key();
    TraceFactory traces(key);
    EncryptedTraceVault vault("LK-PROJ-BENCHMARK001", key, scratch / "vault.enc");
    MappingJournal journal(scratch / "journal.sqlite3", key);
    Pseudonymizer pseudonymizer(traces, vault, &journal);
    DetectorEnsemble ensemble;
    const EntityTypeSet all(ENTITY_TYPE_ENUMERATION.begin(), ENTITY_TYPE_ENUMERATION.end());
    EntityFilteringDetector detector(ensemble, all);
    AdapterContext context{scratch / "stage", traces, vault, &journal, detector, pseudonymizer, {}, all};
    const InventoryItem item{scratch / "page.png", "LK-F-ABCDEFGHIJKL", "hash", 0, FileKind::IMAGE, ".png"};
    ImageSanitizer sanitizer;
    if (sanitizer.engine().ocr_error()) {
      state.SkipWithError(sanitizer.engine().ocr_error()->c_str());
      return;
    }
    // One warm-up frame loads the OCR models, the face cascade and the detection model.
    {
      ArtifactSession session(context, item);
      sanitizer.process_frame(session, page, 1);
    }
    ProcessedFrame last;
    for (auto _ : state) {
      ArtifactSession session(context, item);
      last = sanitizer.process_frame(session, page, 1);
    }
    state.counters["ocr_blocks"] = static_cast<double>(last.ocr_blocks);
    state.counters["boxes"] = static_cast<double>(last.redaction_boxes.size());
    state.counters["peak_rss_mb"] = bench::peak_rss_mb();
  }
  fs::remove_all(scratch);
}

void BM_SanitizeA4Page(benchmark::State& state) { run_sanitizer(state, rendered_page(cv::Size(1190, 1684), 30, 1.0, 50)); }
BENCHMARK(BM_SanitizeA4Page)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sanitize512Frame(benchmark::State& state) { run_sanitizer(state, rendered_page(cv::Size(512, 512), 6, 0.8, 70)); }
BENCHMARK(BM_Sanitize512Frame)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace larkspan
