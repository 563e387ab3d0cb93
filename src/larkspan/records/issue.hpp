// A problem with one file, as reports show it.
#pragma once

#include <optional>
#include <string>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

struct Issue {
  std::string code;
  std::string message;
  Severity severity;
  SafetyStatus status;
  std::optional<std::string> source_file_id{};
  std::optional<std::string> trace_id{};
  Json locator = Json::object();
  std::optional<std::string> technical_detail{};  // an error kind, never a source value

  Json to_dict() const;
};

}  // namespace larkspan
