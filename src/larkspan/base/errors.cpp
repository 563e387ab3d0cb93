/*
 * Captures the call stack while a LarkSpanError is being built and drops the leading constructor
 * frames, so the trace begins at the code that created the error.
 */
#include "larkspan/base/errors.hpp"

#include <algorithm>

namespace larkspan {
namespace {

// The constructors of the error family itself are not where a failure arose.
bool is_error_constructor(const CallFrame& frame) {
  const std::string& name = frame.function;
  if (name.rfind("larkspan::", 0) != 0) return false;
  // Cutting at the first "(" keeps any "::" in parameter types out of the search below:
  // "larkspan::VaultError::VaultError(std::string const&)" yields "VaultError".
  const std::string signature = name.substr(0, name.find('('));
  const std::size_t last = signature.rfind("::");
  const std::string method = last == std::string::npos ? signature : signature.substr(last + 2);
  return method.size() >= 5 && method.compare(method.size() - 5, 5, "Error") == 0;
}

std::vector<CallFrame> trace_of_creation() {
  std::vector<CallFrame> trace = capture_call_trace(1);
  const auto first_caller = std::find_if_not(trace.begin(), trace.end(), is_error_constructor);
  trace.erase(trace.begin(), first_caller);
  return trace;
}

}  // namespace

LarkSpanError::LarkSpanError(const std::string& message) : std::runtime_error(message), call_trace_(trace_of_creation()) {}

}  // namespace larkspan
