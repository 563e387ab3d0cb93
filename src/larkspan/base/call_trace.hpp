// Call traces for failures. C++ exceptions carry no trace of their own, so the project's error
// base captures one when it is created (see errors.hpp).
#pragma once

#include <string>
#include <vector>

namespace larkspan {

struct CallFrame {
  std::string file;      // source file as recorded in the debug information; "" when unknown
  int line = 0;
  std::string function;  // demangled; "" when unknown
};

// The current thread's call stack, innermost frame first, without this function and the
// `skip` frames above it. Frames with neither a file nor a function name are left out.
// Never throws; an unavailable symbolizer gives an empty trace.
std::vector<CallFrame> capture_call_trace(int skip = 0);

}  // namespace larkspan
