#include "larkspan/errors.hpp"

namespace larkspan {

// Skip this constructor's own frame so the trace starts where the error was created.
LarkSpanError::LarkSpanError(const std::string& message)
    : std::runtime_error(message), call_trace_(capture_call_trace(1)) {}

}  // namespace larkspan
