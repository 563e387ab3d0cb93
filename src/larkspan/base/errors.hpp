// The domain error family and the program's control-flow interruptions.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "larkspan/base/call_trace.hpp"

namespace larkspan {

// Base of every domain failure. Captures the call trace at construction so that private
// failure records can name where a failure arose.
class LarkSpanError : public std::runtime_error {
 public:
  explicit LarkSpanError(const std::string& message);

  // Name of the failure's kind as reports show it, e.g. "VaultError".
  virtual const char* kind_name() const noexcept { return "LarkSpanError"; }
  // Innermost frame first.
  const std::vector<CallFrame>& call_trace() const noexcept { return call_trace_; }

 private:
  std::vector<CallFrame> call_trace_;
};

#define LARKSPAN_DECLARE_ERROR(Name)                                           \
  class Name : public LarkSpanError {                                          \
   public:                                                                     \
    using LarkSpanError::LarkSpanError;                                        \
    const char* kind_name() const noexcept override { return #Name; }          \
  }

// A source, output or delivery path breaks the path rules.
LARKSPAN_DECLARE_ERROR(PathPolicyError);
// An operation on the vault, the key store or a recovery file failed.
LARKSPAN_DECLARE_ERROR(VaultError);
// An input format lies outside what can be processed safely.
LARKSPAN_DECLARE_ERROR(UnsupportedFormatError);
// A parser could not enumerate every content surface that must be covered.
LARKSPAN_DECLARE_ERROR(ParserSafetyError);
// A transformation-aware integrity check failed.
LARKSPAN_DECLARE_ERROR(IntegrityError);
// A container is encrypted; nothing in it can be read without its password.
LARKSPAN_DECLARE_ERROR(EncryptedContainerError);

#undef LARKSPAN_DECLARE_ERROR

// Control-flow interruptions are deliberately not std::exceptions: handlers that convert
// ordinary failures into a safe state (catch std::exception) let them pass, and the catch-all
// handlers that must see them test is_recoverable_runtime_failure first.
class ControlFlowInterruption {
 public:
  virtual ~ControlFlowInterruption() = default;
  virtual const char* kind_name() const noexcept = 0;
};

// The user interrupted the program (e.g. SIGINT at a terminal).
class OperationInterrupted : public ControlFlowInterruption {
 public:
  const char* kind_name() const noexcept override { return "OperationInterrupted"; }
};

// Something asked the process to exit with a status.
class ExitRequested : public ControlFlowInterruption {
 public:
  explicit ExitRequested(int status) : status_(status) {}
  const char* kind_name() const noexcept override { return "ExitRequested"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace larkspan
