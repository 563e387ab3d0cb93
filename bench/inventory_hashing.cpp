// Inventory of about 1 GiB of source files (64 files of 16 MiB), every file hashed with SHA-256,
// against `sha256sum` over the same files. The files are read once before timing so that both
// measure hashing from the page cache rather than the shared virtual disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "larkspan/project/inventory.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int FILE_COUNT = 64;
constexpr std::size_t FILE_BYTES = 16u * 1024u * 1024u;

// The generated files, removed when the program ends.
class SourceFolder {
 public:
  SourceFolder() {
    std::string pattern = (fs::temp_directory_path() / "larkspan-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(FILE_BYTES / sizeof(std::uint64_t));
    for (int i = 0; i < FILE_COUNT; ++i) {
      for (std::uint64_t& word : block) word = random();
      std::ofstream(root_ / ("scan_" + std::to_string(i) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(FILE_BYTES));
    }
    // Warm the page cache.
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : fs::directory_iterator(root_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    }
  }
  ~SourceFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const SourceFolder& sources() {
  static const SourceFolder folder;
  return folder;
}

void BM_InventoryHashing(benchmark::State& state) {
  const fs::path root = sources().root();
  std::size_t items = 0;
  for (auto _ : state) {
    const auto inventory = larkspan::build_inventory(
        {root}, [](std::string_view hash, std::string_view) { return "LK-F-" + std::string(hash.substr(0, 16)); });
    items = inventory.size();
  }
  if (items != FILE_COUNT) state.SkipWithError("inventory missed files");
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_COUNT * FILE_BYTES) * state.iterations());
}

void BM_Sha256sumCommand(benchmark::State& state) {
  const std::string command = "sha256sum '" + sources().root().string() + "'/scan_*.bin > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_COUNT * FILE_BYTES) * state.iterations());
}

}  // namespace

BENCHMARK(BM_InventoryHashing)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Sha256sumCommand)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
