#include "app/self_test.hpp"

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/entry.hpp"
#include "larkspan/base/settings.hpp"

namespace larkspan::app {

// The checks need the model, the vision engine and every adapter; until this build carries
// them, the test fails honestly instead of reporting a pass that did not happen.
int run_packaged_self_test() {
  nlohmann::json report = {
      {"schema", "io.larkspan.packaged-self-test/1"},
      {"status", "FAIL"},
      {"checks", nlohmann::json::object()},
      {"error", "SelfTestUnavailable: the packaged self-test is not part of this build"},
  };
  _write_self_test_report(report);
  std::cerr << "LarkSpan self-test failed: " << report["error"].get<std::string>() << '\n';
  return 1;
}

int run_packaged_ui_smoke_test() {
  nlohmann::json report = {
      {"application_version", std::string(APP_VERSION)},
      {"status", "FAIL"},
      {"checks", nlohmann::json::object()},
  };
  UiEntry smoke_test = nullptr;
  try {
    smoke_test = load_ui_entry(UI_SMOKE_TEST_SYMBOL);
  } catch (const std::exception& error) {
    const std::string message = std::string("UiUnavailable: ") + error.what();
    report["error"] = message;
    _write_ui_smoke_test_report(report);
    std::cerr << "LarkSpan UI smoke test failed: " << message << '\n';
    return 1;
  }
  return smoke_test(0, nullptr);
}

}  // namespace larkspan::app
