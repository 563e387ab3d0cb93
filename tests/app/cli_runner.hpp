// Runs the built program and other tools from end-to-end tests, output captured.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace larkspan {

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line with stdout and stderr captured into `scratch`.
inline ProgramRun run_shell(const std::string& command_line, const std::filesystem::path& scratch) {
  const std::filesystem::path out = scratch / "stdout.txt";
  const std::filesystem::path err = scratch / "stderr.txt";
  const std::string command = command_line + " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string());
  const int raw = std::system(command.c_str());
  ProgramRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = testing::read_file(out);
  run.err = testing::read_file(err);
  return run;
}

// Debian's python3 running `script` on `argument`; it must succeed.
inline ProgramRun run_python(const std::filesystem::path& script, const std::filesystem::path& argument,
                             const std::filesystem::path& scratch) {
  ProgramRun run = run_shell("/usr/bin/python3 " + shell_quote(script.string()) + " " + shell_quote(argument.string()),
                             scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  return run;
}

// The built program, without a display, with its private root at `private_root`.
inline ProgramRun run_larkspan(const std::vector<std::string>& arguments, const std::filesystem::path& private_root,
                               const std::filesystem::path& scratch, const std::string& environment = "") {
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY LARKSPAN_PRIVATE_ROOT=" +
                        shell_quote(private_root.string()) + " " + environment + " " +
                        shell_quote((std::filesystem::path(LARKSPAN_BINARY_DIR) / "bin" / "larkspan").string());
  for (const std::string& argument : arguments) command += " " + shell_quote(argument);
  ProgramRun run = run_shell(command, scratch);
  // In the sanitizer build a report would otherwise hide behind an expected exit status of 1.
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error:"), std::string::npos) << run.err;
  return run;
}

}  // namespace larkspan
