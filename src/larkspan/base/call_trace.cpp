/*
 * Walks the current thread's stack with libbacktrace and turns it into CallFrame values with
 * demangled names. One symbolizer state serves the whole process, and the walk hands frames to
 * collect_frame, which appends them to the caller's vector. Errors are dropped, so a failure shows
 * only as a shorter or empty trace.
 */
#include "larkspan/base/call_trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace larkspan {
namespace {

constexpr int MAX_CAPTURED_FRAMES = 64;

void ignore_error(void*, const char*, int) {}

backtrace_state* shared_state() {
  // Created once per process; libbacktrace states are never freed by design.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

int collect_frame(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  auto* frames = static_cast<std::vector<CallFrame>*>(data);
  if (filename != nullptr || function != nullptr) {
    frames->push_back(CallFrame{filename ? filename : "", lineno, demangle(function)});
  }
  // A nonzero return ends the walk, so it stops once 64 frames are kept; frames with no names do
  // not count.
  return frames->size() >= MAX_CAPTURED_FRAMES ? 1 : 0;
}

}  // namespace

std::vector<CallFrame> capture_call_trace(int skip) {
  std::vector<CallFrame> frames;
  backtrace_state* state = shared_state();
  if (state == nullptr) return frames;
  try {
    frames.reserve(MAX_CAPTURED_FRAMES);
    backtrace_full(state, skip + 1, collect_frame, ignore_error, &frames);
  } catch (...) {
    frames.clear();
  }
  return frames;
}

}  // namespace larkspan
