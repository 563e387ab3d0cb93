// The command-line interface for batch and scripted use, in the same executable as the window.
#pragma once

#include <filesystem>
#include <optional>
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

enum class CliCommand { NONE, HELP, DEIDENTIFY, DEIDENTIFY_HELP };

struct ParsedCommandLine {
  CliCommand command = CliCommand::NONE;
  DeidentifyOptions deidentify;
};

// NONE when the arguments name no command (the window opens). Throws std::invalid_argument
// with a user-facing message for a malformed command line.
ParsedCommandLine parse_command_line(std::span<char* const> arguments_after_program);

std::string general_help();
std::string deidentify_help();

// Runs a parsed command and returns the exit status: 0 PASS, 2 PARTIAL, 1 BLOCKED or error.
int run_cli(const ParsedCommandLine& command);

}  // namespace larkspan::app
