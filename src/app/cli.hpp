// The command-line interface for batch and scripted use, in the same executable as the window.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

namespace larkspan::app {

struct DeidentifyOptions {
  std::vector<std::filesystem::path> sources;
  std::filesystem::path output;
  std::string project_name = "Medical Study";
  std::optional<std::vector<std::string>> entity_types;  // absent: all types
  bool persist_key = true;
};

struct RestoreOptions {
  std::vector<std::filesystem::path> results;  // files and folders the analysis returned
  std::filesystem::path mapping;               // the run's mapping workbook
  std::filesystem::path output;                // parent of the new restore folder
};

enum class CliCommand { NONE, HELP, VERSION, DEIDENTIFY, DEIDENTIFY_HELP, RESTORE, RESTORE_HELP };

// The usual EX_USAGE: 1 and 2 already mean a blocked or partial run.
inline constexpr int USAGE_EXIT_STATUS = 64;

// A command line the program cannot act on, with its message in both languages. Nothing has
// been created when it is thrown.
class UsageError : public std::invalid_argument {
 public:
  UsageError(std::string chinese, const std::string& english)
      : std::invalid_argument(english), chinese_(std::move(chinese)) {}
  const std::string& chinese() const noexcept { return chinese_; }

 private:
  std::string chinese_;
};

struct ParsedCommandLine {
  CliCommand command = CliCommand::NONE;
  DeidentifyOptions deidentify;
  RestoreOptions restore;
};

// NONE when there are no arguments (the window opens). Throws UsageError for an unknown
// command or option, a missing value, an unknown entity type or a source path that does not
// exist.
ParsedCommandLine parse_command_line(std::span<char* const> arguments_after_program);

std::string general_help();
std::string deidentify_help();
std::string restore_help();

// Runs a parsed command and returns the exit status: 0 PASS (or a published restore), 2 PARTIAL,
// 1 BLOCKED or error, 130 interrupted.
int run_cli(const ParsedCommandLine& command);

}  // namespace larkspan::app
