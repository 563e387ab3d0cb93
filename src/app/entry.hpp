// The program's entry: flag dispatch, the two packaged-test report writers, and the loading
// of the window layer, which lives in its own shared library so that the packaged tests and
// every core operation run on a machine without a display or Qt's runtime.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace larkspan::app {

// Dispatches on the arguments after the program name and returns the exit status.
int main(std::span<char*> arguments);

// Each writes the report to the path named by its variable (LARKSPAN_SELF_TEST_REPORT,
// LARKSPAN_UI_SMOKE_REPORT) when set and not empty: parents created, keys sorted, two-space
// indent, non-ASCII as itself, one trailing newline. A failure to write throws.
void _write_self_test_report(const nlohmann::json& report);
void _write_ui_smoke_test_report(const nlohmann::json& report);

// Entry points that the window library exports (C linkage, looked up by name).
inline constexpr const char* UI_MAIN_SYMBOL = "larkspan_ui_main";
inline constexpr const char* UI_SMOKE_TEST_SYMBOL = "larkspan_ui_smoke_test";

// Loads the window library and returns the named entry, or throws std::runtime_error with the
// loader's message.
using UiEntry = int (*)(int argc, char** argv);
UiEntry load_ui_entry(const char* symbol);

}  // namespace larkspan::app
