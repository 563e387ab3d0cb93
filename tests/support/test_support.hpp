// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A ZIP archive of these members, in this order, stored exactly as named.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members);

// The bytes of such an archive.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members);

// Sets the uncompressed size that the central directory and the local headers declare for every
// member whose name starts with `member_prefix` in the archive's bytes, as a zip bomb would;
// returns the number of records changed (two a member).
std::size_t patch_declared_size(std::string& archive, std::string_view member_prefix, std::uint32_t size);

// The members of a minimal workbook around `sheets` (each the XML of one worksheet's <sheetData>
// content, named Sheet1, Sheet2, ...), with optional shared strings, styles and workbook extras;
// `extra` members are appended as they are.
struct WorkbookParts {
  std::vector<std::string> sheets;
  std::string shared_strings;  // <si> items
  std::string styles;          // content of <styleSheet>
  std::string workbook_properties;
  std::vector<std::string> sheet_states;  // "" for visible
  std::vector<std::pair<std::string, std::string>> extra;
};
std::vector<std::pair<std::string, std::string>> workbook_members(const WorkbookParts& parts);

}  // namespace larkspan::testing

namespace larkspan {
class WorkbookReader;
}

namespace larkspan::testing {

// Every row of a sheet, each cell as the readers of tables render it.
std::vector<std::vector<std::string>> rendered_rows(const WorkbookReader& reader, std::size_t sheet);

// ../shared/corpus of the checkout.
std::filesystem::path corpus_path();

}  // namespace larkspan::testing
