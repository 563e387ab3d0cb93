// Restore of a large returned table: a 1,000,000-row CSV result against a mapping workbook of
// 100,000 rows, through the whole engine: import, restore, report. Two shapes: every row holding
// four replacements (name, phone and record pseudonyms and a shifted date, narrowed by the row's
// trace), and a summary table with one pseudonym per row beside numbers and text. Reports rows
// per second and the process's peak resident set (getrusage), which must stay bounded by the
// streaming; every restored occurrence is also a row of the report workbook.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "larkspan/deliver/mapping_workbook.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/restore/restore_engine.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using larkspan::EntityType;

constexpr std::array<unsigned char, 32> KEY{5, 5, 5};
constexpr std::int64_t PATIENTS = 25000;  // four mapping rows each: name, phone, record number, date
const std::int64_t RESULT_ROWS = larkspan::bench::table_rows(1000000);



// Base32 letters of a number, so that generated pseudonyms have the shape the run writes.
std::string token(std::int64_t value) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text(10, 'A');
  for (int i = 9; i >= 0 && value > 0; --i, value /= 32) text[static_cast<std::size_t>(i)] = ALPHABET[value % 32];
  return text;
}

std::string date_of(std::int64_t patient, int offset) {
  char text[16];
  std::snprintf(text, sizeof text, "20%02d-%02d-%02d", static_cast<int>(10 + patient % 12),
                static_cast<int>(1 + patient % 12), static_cast<int>(1 + (patient + offset) % 28));
  return text;
}

fs::path write_mapping(const fs::path& folder) {
  larkspan::MappingJournal journal(folder / "journal.sqlite3", KEY);
  for (std::int64_t p = 0; p < PATIENTS; ++p) {
    const std::string n = std::to_string(p);
    const std::string case_id = "LK-C-" + token(p);
    journal.record(EntityType::PERSON, "p" + n, "患者" + n, "LK_PERSON_" + token(p));
    journal.record(EntityType::PHONE, "t" + n, "138" + n, "LK_PHONE_" + token(p));
    journal.record(EntityType::PATIENT_ID, "m" + n, "MRN-" + n, "LK_PATIENT_ID_" + token(p));
    journal.record(EntityType::DATE, "d" + n, date_of(p, 0), date_of(p, 9), case_id);
    journal.bind_mapping_trace(EntityType::DATE, date_of(p, 0), date_of(p, 9), case_id, "LK-R-" + token(p) + "AA");
  }
  const fs::path workbook = folder / std::string(larkspan::MAPPING_FILENAME);
  export_mapping_workbook(journal, workbook, larkspan::MappingWorkbookFacts{"LK-PROJ-BENCHMARK000", "bench", "0"});
  journal.close();
  return workbook;
}

fs::path write_result(const fs::path& folder, bool summary) {
  const fs::path results = folder / "results";
  fs::create_directories(results);
  std::ofstream out(results / "cohort.csv", std::ios::binary);
  if (summary) {
    out << "patient,visits,mean_score,group\n";
    for (std::int64_t r = 0; r < RESULT_ROWS; ++r) {
      out << "LK_PERSON_" << token(r % PATIENTS) << ',' << (r % 7) << ',' << (r % 97) << ".25,cohort " << (r % 5)
          << '\n';
    }
    return results;
  }
  out << "LarkSpan_TraceID,name,phone,record,visit,score,diagnosis\n";
  for (std::int64_t r = 0; r < RESULT_ROWS; ++r) {
    const std::int64_t p = r % PATIENTS;
    out << "LK-R-" << token(p) << "AA,LK_PERSON_" << token(p) << ",LK_PHONE_" << token(p) << ",LK_PATIENT_ID_"
        << token(p) << ',' << date_of(p, 9) << ',' << (r % 97) << ".5,\"hypertension, stage " << (r % 3) << "\"\n";
  }
  return results;
}

void BM_RestoreCsvResult(benchmark::State& state) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  const fs::path workbook = write_mapping(folder);
  const fs::path results = write_result(folder, state.range(0) == 1);
  const double rss_before = larkspan::bench::peak_rss_mb();
  larkspan::MappingRestoreOutcome outcome;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    outcome = larkspan::MappingRestoreEngine().restore(workbook, {results}, folder / "restored");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["mapping_rows"] = static_cast<double>(outcome.mapping_rows);
  state.counters["result_rows"] = static_cast<double>(RESULT_ROWS);
  state.counters["rows_per_s"] = static_cast<double>(RESULT_ROWS) / seconds;
  state.counters["restored"] = static_cast<double>(outcome.restored_occurrences);
  state.counters["peak_rss_mb_before"] = rss_before;
  state.counters["peak_rss_mb"] = larkspan::bench::peak_rss_mb();
  fs::remove_all(folder);
}
BENCHMARK(BM_RestoreCsvResult)->Arg(4)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
