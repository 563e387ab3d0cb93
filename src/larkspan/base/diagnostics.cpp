/*
 * Turns a caught failure into a small metadata record on disk and a message for the user.
 * record_private_failure takes the kind name and the reduced traceback from the exception pointer,
 * writes them as JSON and returns the path with the other details. The helpers inspect the failure
 * by rethrowing it and letting the order of their handlers classify it. An error while building or
 * writing the record is swallowed and leaves the path empty.
 */
#include "larkspan/base/diagnostics.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/settings.hpp"

namespace larkspan {
namespace fs = std::filesystem;

namespace {

std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string text = status == 0 && name ? name.get() : type.name();
  // The library's ABI tag adds nothing a reader of the record needs.
  for (std::size_t at; (at = text.find("__cxx11::")) != std::string::npos;) text.erase(at, 9);
  // The project's own kinds are named without their namespace, as its error family is.
  if (text.rfind("larkspan::", 0) == 0) text.erase(0, 10);
  return text;
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unknown";
  return name;
}

}  // namespace

bool is_recoverable_runtime_failure(const std::exception_ptr& failure) noexcept {
  if (!failure) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const ControlFlowInterruption&) {
    return false;
  } catch (abi::__forced_unwind&) {
    return false;
  } catch (...) {
    return true;
  }
}

std::string failure_kind_name(const std::exception_ptr& failure) noexcept {
  if (!failure) return "";
  try {
    // The handlers below build strings and may throw themselves, for example when memory runs out;
    // the outer catch keeps that from ending the program in a noexcept function.
    try {
      std::rethrow_exception(failure);
    } catch (const LarkSpanError& error) {
      return error.kind_name();
    } catch (const ControlFlowInterruption& interruption) {
      return interruption.kind_name();
    } catch (const std::exception& error) {
      return demangled(typeid(error));
    } catch (...) {
      // A thrown object outside std::exception, such as an int, has no base to ask, but the C++
      // runtime still knows the type being handled.
      const std::type_info* type = abi::__cxa_current_exception_type();
      return type ? demangled(*type) : "unknown";
    }
  } catch (...) {
    return "unknown";
  }
}

std::string reduce_code_path(const std::string& file) {
  const fs::path path(file);
  std::vector<std::string> components;
  for (const fs::path& part : path) components.push_back(part.string());
  // Searching from the end makes the last match win: "/w/larkspan/src/larkspan/base/a.cpp" becomes
  // "larkspan/base/a.cpp". The index is tested before it is decremented, so it never wraps below
  // zero inside the loop.
  for (std::size_t i = components.size(); i-- > 0;) {
    if (components[i] == "larkspan") {
      std::string reduced;
      for (std::size_t j = i; j < components.size(); ++j) reduced += (j == i ? "" : "/") + components[j];
      return reduced;
    }
  }
  const std::string name = path.filename().string();
  return name.empty() ? "unknown" : name;
}

std::vector<TracebackFrame> failure_traceback(const std::exception_ptr& failure) {
  std::vector<TracebackFrame> frames;
  if (!failure) return frames;
  try {
    std::rethrow_exception(failure);
  } catch (const LarkSpanError& error) {
    const std::vector<CallFrame>& trace = error.call_trace();
    const std::size_t count = std::min<std::size_t>(trace.size(), MAX_TRACEBACK_FRAMES);
    // The trace is innermost first, so the frames nearest the failure are kept and walked
    // backwards: of 20 frames, 15 down to 0.
    for (std::size_t i = count; i-- > 0;) {
      frames.push_back({reduce_code_path(trace[i].file), trace[i].line,
                        trace[i].function.empty() ? "unknown" : trace[i].function});
    }
  } catch (...) {
  }
  return frames;
}

FailureDiagnostic record_private_failure(const std::string& code, const std::string& operation,
                                         const std::exception_ptr& failure,
                                         std::optional<double> progress_fraction) {
  // Filled before the record is attempted, so the code, operation and kind come back even when
  // nothing can be written.
  FailureDiagnostic diagnostic{code, operation, failure_kind_name(failure), std::nullopt};
  try {
    nlohmann::json traceback = nlohmann::json::array();
    for (const TracebackFrame& frame : failure_traceback(failure)) {
      traceback.push_back({{"code_path", frame.code_path}, {"line", frame.line}, {"function", frame.function}});
    }
    nlohmann::json progress = nullptr;
    if (progress_fraction) {
      // std::clamp would pass NaN through and JSON has no such number, so it becomes 0; 1.7
      // becomes 1.
      const double value = std::isnan(*progress_fraction) ? 0.0 : std::clamp(*progress_fraction, 0.0, 1.0);
      progress = round_half_even(value, 6);
    }
    const std::string created_at = utc_now_iso();
    const nlohmann::json record = {
        {"schema", "io.larkspan.private-failure/1"},
        {"created_at", created_at},
        {"code", code},
        {"operation", operation},
        {"exception_type", diagnostic.exception_type},
        {"progress_fraction", progress},
        {"thread", current_thread_name()},
        {"traceback", traceback},
        {"privacy", FAILURE_RECORD_PRIVACY},
    };
    const fs::path folder = app_private_root() / "diagnostics";
    ensure_private_directory(folder);
    // The timestamp has whole seconds, so eight random hex digits keep failures within the same
    // second apart.
    const fs::path path =
        folder / ("failure-" + compact_timestamp(created_at) + "-" + to_hex(secure_random_bytes(4)) + ".json");
    atomic_write_text(path, canonical_json(record) + "\n", 0600);
    // Set last, so a path is returned only once the record is in place.
    diagnostic.report_path = path;
  } catch (...) {
    diagnostic.report_path.reset();
  }
  return diagnostic;
}

// The first matching test picks the headline: the exception kind outranks the code, and the code
// outranks the operation.
std::string FailureDiagnostic::user_message() const {
  std::string headline;
  if (exception_type == "PanicException") {
    headline = "本地文件读取组件异常退出，任务已安全停止；原始文件未修改。";
  } else if (code == "WORKER_EXITED_WITHOUT_TERMINAL_EVENT") {
    headline = "后台任务意外退出，任务已安全停止；原始文件未修改。";
  } else if (operation == "mapping_restore") {
    headline = "自动恢复任务异常退出；原始结果和源文件均未修改。";
  } else {
    headline = "本地处理任务失败；原始文件未修改。";
  }
  std::string message = headline + "\n错误代码：" + code;
  if (!exception_type.empty()) message += "\n异常类型：" + exception_type;
  if (report_path) message += "\n本机诊断记录：" + report_path->string();
  return message;
}

}  // namespace larkspan
