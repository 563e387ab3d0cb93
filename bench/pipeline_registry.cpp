// The whole de-identification job on one generated bilingual registry table of 1,000,000 rows
// × 10 columns (names, record numbers, ID numbers, phones, dates, diagnoses, lab values, free-text
// remarks), as CSV and as .xlsx, from building the pipeline to the published delivery, every
// category selected: rows per second and the process's peak resident set (getrusage).
// LARKSPAN_BENCH_ROWS sets a smaller table. LARKSPAN_BENCH_KEEP names a folder to keep the
// delivery in, made with a fixed project key, so that two builds' outputs can be compared.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "larkspan/run/pipeline.hpp"
#include "larkspan/spreadsheet/zip_writer.hpp"
#include "bench_support.hpp"

namespace {
namespace fs = std::filesystem;

// Set once during static initialisation. Both writers, the sheet's declared dimension and the rate
// counters read this one value, so a smaller table stays consistent throughout.
const std::int64_t ROWS = larkspan::bench::table_rows(1000000);



// Ten headings in the same order as the cells `registry_row` returns. The workbook's dimension is
// written as columns A to J, so a change in the number of columns has to be made here, in
// `registry_row` and in that dimension string together.
const std::vector<std::string> HEADER = {"姓名 Name",      "病历号 MRN", "身份证号 ID", "电话 Phone",  "就诊日期 Visit",
                                         "诊断 Diagnosis", "血糖 Glucose", "血压 BP",   "随访 Follow-up", "备注 Remark"};

// Builds one data row from its zero-based number alone, with no random source, so the CSV and the
// workbook hold the same table and a repeated run gets the same input.
std::vector<std::string> registry_row(std::int64_t r) {
  static const char* const SURNAMES[] = {"王", "李", "张", "刘", "陈", "杨", "赵", "黄"};
  static const char* const GIVEN[] = {"建国", "丽", "明华", "秀英", "伟", "芳", "强", "静"};
  static const char* const ENGLISH[] = {"Margaret Ellison", "John Carter", "Alice Nguyen", "Robert Hale"};
  static const char* const DIAGNOSES[] = {"2型糖尿病 Type 2 diabetes", "高血压 Hypertension", "Chronic heart failure",
                                          "冠心病 Coronary artery disease"};
  const std::string n = std::to_string(r);
  // Every fifth row takes an English name. In the others the surname changes with each row and the
  // given name after every eight, so the pairs repeat after 64 rows: row 9 takes surname 1 and
  // given name 1.
  const std::string name = r % 5 == 0 ? ENGLISH[r % 4] : std::string(SURNAMES[r % 8]) + GIVEN[(r / 8) % 8];
  char date[16];
  // The day stays within 1 to 28, so the date exists in every month, February included. Row 30
  // gives 18 + 2, 1 + 6 and 1 + 2, which prints as 2020-07-03.
  std::snprintf(date, sizeof date, "20%02d-%02d-%02d", static_cast<int>(18 + r % 7), static_cast<int>(1 + r % 12),
                static_cast<int>(1 + r % 28));
  // Record number, ID number and phone differ from row to row, while the remaining columns cycle
  // through small sets. The sum 10000000 + r % 89999999 lies between 10000000 and 99999998, so it
  // has eight digits: the ID comes to 18 characters and the phone to 11. Row 5 gets
  // 110105195710000005 and 13910000005.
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

// Streams the table row by row, so memory does not grow with the number of rows. Each cell is
// wrapped in quotes without doubling inner ones, which holds only while no generated text contains
// a quote character.
void write_csv(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const auto line = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) out << (i ? "," : "") << '"' << cells[i] << '"';
    out << '\n';
  };
  line(HEADER);
  for (std::int64_t r = 0; r < ROWS; ++r) line(registry_row(r));
}

// Replaces the three characters that matter in XML element text. Quotes are left alone, so the
// result is not fit for an attribute value. Going byte by byte does not disturb the Chinese text,
// because no byte of a multi-byte UTF-8 character equals an ASCII one.
std::string xml_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The workbook as spreadsheet programs save it: every text in one shared-strings part, each
// distinct text once, cells referring to it by index (the reader's harder case: the whole table
// lives in that one part).
void write_xlsx_shared_strings(const fs::path& path) {
  larkspan::ZipWriter zip(path, 1);
  // For the small fixed parts, written whole. The sheet and the shared strings open and close
  // their members themselves because they are written in pieces.
  const auto member = [&zip](std::string_view name, std::string_view bytes) {
    zip.begin_member(name);
    zip.write(bytes);
    zip.end_member();
  };
  member("[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
         "<Override PartName=\"/xl/sharedStrings.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
         "</Types>");
  member("_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"xl/workbook.xml\"/></Relationships>");
  member("xl/workbook.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<sheets><sheet name=\"Registry\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  // rId1 must match the r:id of the sheet in xl/workbook.xml. The shared strings are found by
  // relationship type, so no other part names rId2.
  member("xl/_rels/workbook.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
         "Target=\"worksheets/sheet1.xml\"/>"
         "<Relationship Id=\"rId2\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
         "Target=\"sharedStrings.xml\"/></Relationships>");

  // `index` gives each distinct text its number and `order` lists the same texts by number.
  // `order` points at the map's own keys, which stay in place when an unordered_map rehashes, so
  // the map must outlive it and nothing may be erased from it.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<const std::string*> order;
  std::size_t references = 0;
  const auto add_row = [&](std::string& xml, std::int64_t number, const std::vector<std::string>& cells) {
    xml += "<row r=\"" + std::to_string(number) + "\">";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // The number offered is the next free one, and a text seen before keeps its earlier number.
      // The header takes 0 to 9 and the first data row 10 to 19, so the diagnosis of row 0 is 15,
      // and row 4, with the same diagnosis, refers to 15 again.
      const auto [at, inserted] = index.try_emplace(cells[c], order.size());
      if (inserted) order.push_back(&at->first);
      ++references;
      xml += "<c r=\"";
      // One letter per column, which works for up to 26 columns.
      xml += static_cast<char>('A' + c);
      xml += std::to_string(number) + "\" t=\"s\"><v>" + std::to_string(at->second) + "</v></c>";
    }
    xml += "</row>";
  };
  // The sheet has to be written before the shared strings, since numbers are handed out while its
  // rows are built and both totals are known only after the last one.
  zip.begin_member("xl/worksheets/sheet1.xml");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<dimension ref=\"A1:J" + std::to_string(ROWS + 1) + "\"/><sheetData>";
  add_row(xml, 1, HEADER);
  for (std::int64_t r = 0; r < ROWS; ++r) {
    // Sheet rows count from 1 and the header holds row 1, so data row 0 becomes sheet row 2.
    add_row(xml, r + 2, registry_row(r));
    // Passing the text on after each MiB or so keeps the buffer small whatever the row count.
    if (xml.size() > (1u << 20)) {
      zip.write(xml);
      xml.clear();
    }
  }
  zip.write(xml + "</sheetData></worksheet>");
  zip.end_member();

  zip.begin_member("xl/sharedStrings.xml");
  // Assignment also discards the sheet's last piece, which was written above but not cleared.
  // `count` is the number of cells referring to a string, `uniqueCount` the number of distinct
  // strings.
  xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
        std::to_string(references) + "\" uniqueCount=\"" + std::to_string(order.size()) + "\">";
  for (const std::string* text : order) {
    xml += "<si><t>" + xml_escaped(*text) + "</t></si>";
    if (xml.size() > (1u << 20)) {
      zip.write(xml);
      xml.clear();
    }
  }
  zip.write(xml + "</sst>");
  zip.end_member();
  zip.finish();
}

// Written by a child process, so that the generator's index of distinct texts does not count in
// the peak resident set measured for the run.
void write_xlsx(const fs::path& path) {
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    write_xlsx_shared_strings(path);
    // Leaves without running exit handlers or flushing stdio buffers inherited from the parent,
    // which could otherwise be output twice.
    std::_Exit(0);
  }
  int status = 0;
  // Any end other than a normal exit with status 0 stops the benchmark, so a half-written workbook
  // is not measured.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// The source table is generated before the timed loop; building the pipeline, running it and
// closing the workspace all count towards the time.
void run_registry(benchmark::State& state, bool workbook) {
  const fs::path folder = larkspan::bench::make_scratch_folder();
  const fs::path sources = folder / "sources";
  fs::create_directories(sources);
  workbook ? write_xlsx(sources / "registry.xlsx") : write_csv(sources / "registry.csv");
  ::setenv("LARKSPAN_PRIVATE_ROOT", (folder / "private").c_str(), 1);
  const char* keep = std::getenv("LARKSPAN_BENCH_KEEP");
  std::string gate;
  for (auto _ : state) {
    larkspan::LarkSpanPipeline pipeline;
    larkspan::PipelineRunOptions options;
    options.persist_os_key = false;
    if (keep != nullptr) {
      larkspan::ProjectKey key{};
      // Bytes run 11, 28, 45 and so on, cut to eight bits: position 14 gives 249, and position 15
      // would give 266, stored as 10.
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(11 + i * 17);
      options.project_key = key;
    }
    larkspan::PipelineOutcome outcome = pipeline.run({sources}, folder / "out", options);
    gate = std::string(larkspan::to_string(outcome.summary.status));
    outcome.workspace->close();
  }
  state.counters["rows"] = static_cast<double>(ROWS);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(ROWS) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // A peak covers the life of the process, so a case run after another also reports the earlier
  // one's peak if that was higher.
  state.counters["peak_rss_mb"] = larkspan::bench::peak_rss_mb();
  state.SetLabel("gate " + gate);
  // Must come before the scratch folder is removed. Without an overwrite option the copy throws if
  // a file of the same name is already in the target folder.
  if (keep != nullptr) fs::copy(folder / "out", keep, fs::copy_options::recursive);
  fs::remove_all(folder);
}

void BM_PipelineRegistryCsv(benchmark::State& state) { run_registry(state, false); }
void BM_PipelineRegistryXlsx(benchmark::State& state) { run_registry(state, true); }

}  // namespace

// The rate counter divides by measured time, which UseRealTime makes wall-clock time, so work on
// other threads is not left out.
BENCHMARK(BM_PipelineRegistryCsv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PipelineRegistryXlsx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
