// Shared by the benchmark programs.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace larkspan::bench {

// Size of a generated corpus: 50 MB, or LARKSPAN_BENCH_MB megabytes when set (a small corpus
// suits a run under an instruction-counting profiler).
inline std::size_t corpus_bytes() {
  const char* megabytes = std::getenv("LARKSPAN_BENCH_MB");
  const long value = megabytes != nullptr ? std::strtol(megabytes, nullptr, 10) : 0;
  return static_cast<std::size_t>(value > 0 ? value : 50) * 1024u * 1024u;
}

}  // namespace larkspan::bench
