// A problem with one file, as reports show it.
#pragma once

#include <optional>
#include <string>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/issue_code.hpp"

namespace larkspan {

struct Issue {
  IssueCode code;
  std::string message;
  Severity severity;
  SafetyStatus status;
  std::optional<std::string> source_file_id{};
  std::optional<std::string> trace_id{};
  Json locator = Json::object();
  std::optional<std::string> technical_detail{};  // an error kind, never a source value

  // Message, severity and status from the code's table row. Sites that report the code with other
  // values build the Issue field by field instead.
  static Issue from_code(IssueCode code, std::optional<std::string> source_file_id = std::nullopt,
                         std::optional<std::string> trace_id = std::nullopt, Json locator = Json::object(),
                         std::optional<std::string> technical_detail = std::nullopt);

  Json to_dict() const;
};

}  // namespace larkspan
