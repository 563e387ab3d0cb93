// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace larkspan::testing {

// A fresh folder under the system's temporary folder, removed (permissions restored) on
// destruction.
class TemporaryFolder {
 public:
  TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Runs `check` in a child process that has dropped root to "nobody", so permission tests mean
// something when the suite runs as root; without root it runs in this process. Returns the
// check's result (a crash or a failed privilege drop counts as -1). Files the check must reach
// need to be accessible to others.
int run_unprivileged(const std::function<int()>& check);

// The message of the `Error` that `action` throws; empty when it throws nothing.
template <typename Error>
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

// ../shared/corpus of the checkout.
std::filesystem::path corpus_path();

}  // namespace larkspan::testing
