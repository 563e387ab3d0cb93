#include "larkspan/records/issue.hpp"

namespace larkspan {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json Issue::to_dict() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  out["severity"] = static_cast<int>(severity);
  out["status"] = std::string(to_string(status));
  out["source_file_id"] = optional_text(source_file_id);
  out["trace_id"] = optional_text(trace_id);
  out["locator"] = locator;
  out["technical_detail"] = optional_text(technical_detail);
  return out;
}

}  // namespace larkspan
