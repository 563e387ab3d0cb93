/*
 * Chooses between the packaged tests, a command-line run and the window. The test flags are looked
 * for first, then the arguments are parsed, and the window library is loaded only when parsing
 * yields no command, so command-line runs never depend on it. The library is sought relative to
 * the executable and handed back as a function pointer. The report writers share one helper that
 * does nothing unless its environment variable names a file.
 */
#include "app/entry.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

#include "app/cli.hpp"
#include "app/self_test.hpp"

namespace larkspan::app {
namespace fs = std::filesystem;

namespace {

// Matches a whole argument at any position, so a test flag also counts when it follows a command.
bool has_flag(std::span<char*> arguments, std::string_view flag) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [flag](const char* argument) { return argument != nullptr && flag == argument; });
}

void write_report(const char* variable, const nlohmann::json& report) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return;
  const fs::path path(value);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write report " + path.string());
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw and lose
  // the report.
  out << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  // Closing flushes the buffer, so a write that fails only now, as on a full disk, is still caught
  // by the check below.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write report " + path.string());
}

// The window library sits beside the executable in a build tree and under lib/larkspan when
// installed.
std::vector<fs::path> ui_library_candidates() {
  // For an executable at /opt/x/bin/larkspan the candidates lie in /opt/x/bin, /opt/x/lib/larkspan
  // and /opt/x/lib64/larkspan, tried in that order.
  std::error_code error;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", error).parent_path();
  return {exe_dir / LARKSPAN_UI_LIBRARY, exe_dir.parent_path() / "lib" / "larkspan" / LARKSPAN_UI_LIBRARY,
          exe_dir.parent_path() / "lib64" / "larkspan" / LARKSPAN_UI_LIBRARY};
}

}  // namespace

void _write_self_test_report(const nlohmann::json& report) { write_report("LARKSPAN_SELF_TEST_REPORT", report); }

void _write_ui_smoke_test_report(const nlohmann::json& report) { write_report("LARKSPAN_UI_SMOKE_REPORT", report); }

UiEntry load_ui_entry(const char* symbol) {
  // Stands as the message when no candidate exists. A candidate that exists but fails to load
  // replaces it, so the loader's own reason reaches the user.
  std::string last_error = std::string(LARKSPAN_UI_LIBRARY) + ": cannot open shared object file";
  for (const fs::path& candidate : ui_library_candidates()) {
    std::error_code error;
    if (!fs::exists(candidate, error)) continue;
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails as a
    // load error and not in the middle of a window call.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* message = dlerror();
      last_error = message ? message : "unknown loader error";
      continue;
    }
    // The first library that loads is final: without the symbol this throws and tries no further
    // candidate. The handle stays open on success because the returned pointer is valid only while
    // the library is loaded.
    void* entry = dlsym(handle, symbol);
    if (entry == nullptr) {
      const char* message = dlerror();
      throw std::runtime_error(message ? message : "window entry not found");
    }
    return reinterpret_cast<UiEntry>(entry);
  }
  throw std::runtime_error(last_error);
}

int main(std::span<char*> arguments) {
  // Taking subspan(1) of an empty span is undefined, so an empty argument list is passed on as it
  // is.
  const std::span<char*> flags = arguments.empty() ? arguments : arguments.subspan(1);
  // Tested before parsing, so the parser never sees the two test flags.
  if (has_flag(flags, "--self-test")) return run_packaged_self_test();
  if (has_flag(flags, "--ui-smoke-test")) return run_packaged_ui_smoke_test();

  ParsedCommandLine command;
  try {
    command = parse_command_line(flags);
  } catch (const UsageError& error) {
    std::cerr << "larkspan: " << error.chinese() << "\n"
              << "larkspan: " << error.what() << "\n"
              << "运行 'larkspan --help' 查看用法。 / Run 'larkspan --help' for usage.\n";
    return USAGE_EXIT_STATUS;
  }
  if (command.command != CliCommand::NONE) return run_cli(command);

  UiEntry window_main = nullptr;
  try {
    window_main = load_ui_entry(UI_MAIN_SYMBOL);
  } catch (const std::exception& error) {
    std::cerr << "LarkSpan UI could not start: " << error.what() << '\n';
    return 1;
  }
  return window_main(static_cast<int>(arguments.size()), arguments.data());
}

}  // namespace larkspan::app
