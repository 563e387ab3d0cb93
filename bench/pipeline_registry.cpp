// The whole de-identification job on one generated bilingual registry table of 1,000,000 rows
// × 10 columns (names, record numbers, ID numbers, phones, dates, diagnoses, lab values, free-text
// remarks), as CSV and as .xlsx, from building the pipeline to the published delivery, every
// category selected: rows per second and the process's peak resident set (getrusage).
// LARKSPAN_BENCH_ROWS sets a smaller table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "larkspan/run/pipeline.hpp"
#include "larkspan/spreadsheet/xlsx_table_writer.hpp"
#include "bench_support.hpp"

namespace {
namespace fs = std::filesystem;

const std::int64_t ROWS = larkspan::bench::table_rows(1000000);



const std::vector<std::string> HEADER = {"姓名 Name",      "病历号 MRN", "身份证号 ID", "电话 Phone",  "就诊日期 Visit",
                                         "诊断 Diagnosis", "血糖 Glucose", "血压 BP",   "随访 Follow-up", "备注 Remark"};

std::vector<std::string> registry_row(std::int64_t r) {
  static const char* const SURNAMES[] = {"王", "李", "张", "刘", "陈", "杨", "赵", "黄"};
  static const char* const GIVEN[] = {"建国", "丽", "明华", "秀英", "伟", "芳", "强", "静"};
  static const char* const ENGLISH[] = {"Margaret Ellison", "John Carter", "Alice Nguyen", "Robert Hale"};
  static const char* const DIAGNOSES[] = {"2型糖尿病 Type 2 diabetes", "高血压 Hypertension", "Chronic heart failure",
                                          "冠心病 Coronary artery disease"};
  const std::string n = std::to_string(r);
  const std::string name = r % 5 == 0 ? ENGLISH[r % 4] : std::string(SURNAMES[r % 8]) + GIVEN[(r / 8) % 8];
  char date[16];
  std::snprintf(date, sizeof date, "20%02d-%02d-%02d", static_cast<int>(18 + r % 7), static_cast<int>(1 + r % 12),
                static_cast<int>(1 + r % 28));
  return {name,
          "MR" + std::to_string(4400000 + r),
          "1101051957" + std::to_string(10000000 + r % 89999999).substr(0, 8),
          "139" + std::to_string(10000000 + r % 89999999),
          date,
          DIAGNOSES[r % 4],
          std::to_string(4 + r % 7) + "." + std::to_string(r % 10) + " mmol/L",
          std::to_string(110 + r % 40) + "/" + std::to_string(70 + r % 20) + " mmHg",
          r % 3 == 0 ? "3个月复诊" : "Return in 6 weeks",
          r % 4 == 0 ? "Seen by Dr. Alan Whitaker; stable." : "空腹血糖控制可"};
}

void write_csv(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const auto line = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) out << (i ? "," : "") << '"' << cells[i] << '"';
    out << '\n';
  };
  line(HEADER);
  for (std::int64_t r = 0; r < ROWS; ++r) line(registry_row(r));
}

void write_xlsx(const fs::path& path) {
  larkspan::XlsxTableWriter writer(path, path.parent_path() / ".registry.tmp.xlsx");
  writer.add_sheet("Registry", 0, true);
  writer.append_row(HEADER);
  for (std::int64_t r = 0; r < ROWS; ++r) writer.append_row(registry_row(r));
  writer.save();
}

void run_registry(benchmark::State& state, bool workbook) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  const fs::path sources = folder / "sources";
  fs::create_directories(sources);
  workbook ? write_xlsx(sources / "registry.xlsx") : write_csv(sources / "registry.csv");
  ::setenv("LARKSPAN_PRIVATE_ROOT", (folder / "private").c_str(), 1);
  std::string gate;
  for (auto _ : state) {
    larkspan::LarkSpanPipeline pipeline;
    larkspan::PipelineRunOptions options;
    options.persist_os_key = false;
    larkspan::PipelineOutcome outcome = pipeline.run({sources}, folder / "out", options);
    gate = std::string(larkspan::to_string(outcome.summary.status));
    outcome.workspace->close();
  }
  state.counters["rows"] = static_cast<double>(ROWS);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(ROWS) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = larkspan::bench::peak_rss_mb();
  state.SetLabel("gate " + gate);
  fs::remove_all(folder);
}

void BM_PipelineRegistryCsv(benchmark::State& state) { run_registry(state, false); }
void BM_PipelineRegistryXlsx(benchmark::State& state) { run_registry(state, true); }

}  // namespace

BENCHMARK(BM_PipelineRegistryCsv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PipelineRegistryXlsx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
