// Mapping workbook export at the sheet-split size: 1,000,001 export rows from the journal into
// the streaming workbook. Reports the process's peak resident set (getrusage), which must stay
// bounded however many rows a run produced.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "bench_support.hpp"

namespace {

// Any project key: the journal seals under keys derived from it.
constexpr std::array<unsigned char, 32> KEY{7, 7, 7};

namespace fs = std::filesystem;
using larkspan::EntityType;

constexpr std::int64_t EXPORT_ROWS = larkspan::MAPPING_ROWS_PER_SHEET + 1;



// Names, phone numbers and dates in realistic proportions; every fifth row is a date bound to
// one trace, as the adapters bind shifted dates.
void fill_journal(larkspan::MappingJournal& journal) {
  for (std::int64_t i = 0; i < EXPORT_ROWS; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: journal.record(EntityType::PERSON, "p" + n, "患者姓名" + n, "LK_PERSON_" + n); break;
      case 1: journal.record(EntityType::PHONE, "t" + n, "138" + n, "LK_PHONE_" + n); break;
      case 2: journal.record(EntityType::ADDRESS, "a" + n, "北京市朝阳区某某路" + n + "号", "LK_ADDRESS_" + n); break;
      case 3: journal.record(EntityType::PATIENT_ID, "m" + n, "MRN-" + n, "LK_PATIENT_" + n); break;
      default: {
        const std::string original = "2020-01-" + n;
        const std::string shifted = "2020-03-" + n;
        const std::string case_id = "LK-C-" + n;
        journal.record(EntityType::DATE, "d" + n, original, shifted, case_id);
        journal.bind_mapping_trace(EntityType::DATE, original, shifted, case_id, "LK-R-" + n);
      }
    }
  }
  journal.close();
}

void BM_MappingWorkbookExport(benchmark::State& state) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  larkspan::MappingJournal journal(folder / "mapping_journal.sqlite3", KEY);
  fill_journal(journal);
  const double rss_after_journal = larkspan::bench::peak_rss_mb();
  const fs::path output = folder / std::string(larkspan::MAPPING_FILENAME);

  for (auto _ : state) {
    export_mapping_workbook(journal, output, larkspan::MappingWorkbookFacts{"LK-PROJ-BENCHMARK000", "bench", "0"});
  }

  state.counters["rows"] = static_cast<double>(journal.export_count());
  state.counters["peak_rss_mb_after_journal"] = rss_after_journal;
  state.counters["peak_rss_mb"] = larkspan::bench::peak_rss_mb();
  state.counters["workbook_mb"] = static_cast<double>(fs::file_size(output)) / (1024.0 * 1024.0);
  fs::remove_all(folder);
}
BENCHMARK(BM_MappingWorkbookExport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
