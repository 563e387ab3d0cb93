// The process's one ONNX Runtime environment, shared by every model the program runs.
#pragma once

namespace Ort {
struct Env;
}

namespace larkspan {

// Created on first call with telemetry off (the variable that keeps the telemetry client from
// starting is set before the environment exists) and logging at error level; lives until the
// process exits. Sessions created on it own their thread pools. Throws Ort::Exception when the
// runtime cannot create it.
Ort::Env& onnx_environment();

}  // namespace larkspan
