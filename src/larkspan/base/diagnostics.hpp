// Private failure records: when a background job or a window callback fails, a small JSON record
// goes under the private root's "diagnostics" folder holding only metadata (kind, code,
// operation, code locations, thread, progress), never a source value, path or error message.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/base/call_trace.hpp"

namespace larkspan {

struct FailureDiagnostic {
  std::string code;
  std::string operation;  // "deidentify", "source_discovery", "mapping_restore" or "ui"
  std::string exception_type;  // "" when there was no failure object
  std::optional<std::filesystem::path> report_path;  // absent when the record could not be written

  // Bilingual-safe lines for the user, joined by "\n".
  std::string user_message() const;
};

struct TracebackFrame {
  std::string code_path;
  int line;
  std::string function;
};

inline constexpr int MAX_TRACEBACK_FRAMES = 16;
inline constexpr const char* FAILURE_RECORD_PRIVACY =
    "No source paths, exception messages, cell values, or identifiers recorded.";

// False only for the control-flow interruptions (ControlFlowInterruption and forced thread
// unwinding), which callers must let pass; every other failure is converted into a safe state.
bool is_recoverable_runtime_failure(const std::exception_ptr& failure) noexcept;

// The kind name of a failure as records and issues show it ("VaultError",
// "std::runtime_error", ...); "" for a null pointer.
std::string failure_kind_name(const std::exception_ptr& failure) noexcept;

// A source path reduced to what a record may hold: from the last "larkspan" component on,
// else the file name, else "unknown".
std::string reduce_code_path(const std::string& file);

// The innermost MAX_TRACEBACK_FRAMES frames of the failure's call trace, outermost first. Only
// the project's own errors carry a trace; other failures give an empty list.
std::vector<TracebackFrame> failure_traceback(const std::exception_ptr& failure);

// Writes the record and returns what was recorded. Never throws because the record could not be
// written: report_path is then absent.
FailureDiagnostic record_private_failure(const std::string& code, const std::string& operation,
                                         const std::exception_ptr& failure = nullptr,
                                         std::optional<double> progress_fraction = std::nullopt);

}  // namespace larkspan
