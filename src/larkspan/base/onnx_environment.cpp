#include "larkspan/base/onnx_environment.hpp"

#include <onnxruntime_cxx_api.h>

#include <cstdlib>

namespace larkspan {

// The runtime carries a telemetry client that writes a device id under the home folder and
// contacts an outside host, and that overflows the stack on a command line longer than about
// 40 KB; the variable must be set before the environment exists (it keeps the client from
// starting at all), and the call stops the events.
Ort::Env& onnx_environment() {
  static Ort::Env environment = [] {
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    Ort::Env created(ORT_LOGGING_LEVEL_ERROR, "larkspan");
    created.DisableTelemetryEvents();
    return created;
  }();
  return environment;
}

}  // namespace larkspan
