// Shared by the benchmark programs.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace larkspan::bench {

// Size of a generated corpus: 50 MB, or LARKSPAN_BENCH_MB megabytes when set (a small corpus
// suits a run under an instruction-counting profiler).
inline std::size_t corpus_bytes() {
  const char* megabytes = std::getenv("LARKSPAN_BENCH_MB");
  const long value = megabytes != nullptr ? std::strtol(megabytes, nullptr, 10) : 0;
  return static_cast<std::size_t>(value > 0 ? value : 50) * 1024u * 1024u;
}

// Rows of a generated table: `fallback`, or LARKSPAN_BENCH_ROWS when set (a small table suits a
// profiler).
inline std::int64_t table_rows(std::int64_t fallback) {
  const char* rows = std::getenv("LARKSPAN_BENCH_ROWS");
  const long long value = rows != nullptr ? std::strtoll(rows, nullptr, 10) : 0;
  return value > 0 ? static_cast<std::int64_t>(value) : fallback;
}

// The process's peak resident set so far, in MB (ru_maxrss is in KiB on Linux).
inline double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A fresh folder under the temporary folder; the benchmark removes it.
inline std::filesystem::path make_scratch_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspan-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace larkspan::bench
