/*
 * Builds issues from the facts of their code and writes them as JSON. The facts are copied into
 * the issue, so to_dict reports the issue's own message, severity and status even where they
 * differ from the table.
 */
#include "larkspan/records/issue.hpp"

namespace larkspan {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Issue Issue::from_code(IssueCode code, std::optional<std::string> source_file_id, std::optional<std::string> trace_id,
                       Json locator, std::optional<std::string> technical_detail) {
  const IssueCodeFacts& facts = facts_of(code);
  // Positional initialization: the values must stay in the order in which Issue declares its
  // members. A null locator becomes an empty object here.
  return Issue{code,
               std::string(facts.message),
               facts.severity,
               facts.status,
               std::move(source_file_id),
               std::move(trace_id),
               locator.is_null() ? Json::object() : std::move(locator),
               std::move(technical_detail)};
}

Json Issue::to_dict() const {
  Json out = Json::object();
  out["code"] = std::string(to_string(code));
  out["message"] = message;
  out["severity"] = static_cast<int>(severity);
  out["status"] = std::string(to_string(status));
  out["source_file_id"] = optional_text(source_file_id);
  out["trace_id"] = optional_text(trace_id);
  // Written as it stands, so an issue built field by field with a null locator is stored with
  // null.
  out["locator"] = locator;
  out["technical_detail"] = optional_text(technical_detail);
  return out;
}

}  // namespace larkspan
