// Cost of one full vault save (serialise, compress, encrypt, atomic write) as the trace table
// grows, and of one file's save through the change log (BM_VaultSaveChanges), which must not grow
// with it. Peak resident memory is process-wide and never falls, so run one size per process:
//   bench_vault_save --benchmark_filter='BM_VaultSave/10000/'
//   bench_vault_save --benchmark_filter='BM_VaultSave/1000000/'
//   bench_vault_save --benchmark_filter='BM_VaultSaveChanges'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "larkspan/base/base32.hpp"
#include "larkspan/project/vault.hpp"
#include "larkspan/base/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using larkspan::EncryptedTraceVault;
using larkspan::Json;
using larkspan::SourceRef;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
}

// Rows shaped like a table adapter's: one trace per cell, a few source files, half with a case.
void fill(EncryptedTraceVault& vault, std::int64_t rows) {
  const std::string source_hash(64, 'e');
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string token = larkspan::base32_encode(larkspan::secure_random_bytes(8)).substr(0, 12);
    SourceRef reference{"LK-X-" + token,
                        "LK-F-FILE" + std::to_string(i % 7) + "ABCDEF",
                        "/home/researcher/studies/cohort-2026/visits_" + std::to_string(i % 7) + ".csv",
                        "table_cell",
                        Json{{"row", i / 12 + 2}, {"column", "column_" + std::to_string(i % 12)}, {"sheet", nullptr}},
                        source_hash,
                        std::nullopt};
    if (i % 2 == 0) reference.case_id = "LK-C-" + token;
    vault.record_trace(reference);
  }
}

void BM_VaultSave(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("larkspan-bench-vault-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path path = folder / "project.lkvault.enc";
  {
    EncryptedTraceVault vault = EncryptedTraceVault::create("LK-PROJ-BENCHMARK000", path);
    fill(vault, state.range(0));
    const double rss_filled = peak_rss_mib();
    vault.save();  // the first save also commits the rows
    for (auto _ : state) vault.save();
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    state.counters["peak_rss_filled_MiB"] = rss_filled;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
  }
  fs::remove_all(folder);
}

BENCHMARK(BM_VaultSave)->Arg(0)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One text file's worth of changes (a file row, 40 line traces, an audit) saved after each file,
// as the pipeline does, into vaults of 1,000, 10,000 and 100,000 traces. Folds into the image
// happen when the log outgrows it, and are part of the average.
void BM_VaultSaveChanges(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("larkspan-bench-vault-log-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path path = folder / "project.lkvault.enc";
  {
    EncryptedTraceVault vault = EncryptedTraceVault::create("LK-PROJ-BENCHMARK000", path);
    fill(vault, state.range(0));
    vault.save();
    std::int64_t file = 0;
    for (auto _ : state) {
      state.PauseTiming();
      vault.record_file("LK-F-BENCH" + std::to_string(file), "/tmp/note.txt", std::string(64, 'f'), 900,
                        larkspan::FileKind::TEXT);
      fill(vault, 40);
      vault.audit("artifact_processed", Json{{"file", file++}});
      state.ResumeTiming();
      vault.save_changes();
    }
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  }
  fs::remove_all(folder);
}

BENCHMARK(BM_VaultSaveChanges)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
