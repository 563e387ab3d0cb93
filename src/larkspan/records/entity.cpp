/*
 * Writes one finding as a JSON object, leaving out the sensitive text unless the caller asks for
 * it.
 */
#include "larkspan/records/entity.hpp"

namespace larkspan {

Json Entity::to_dict(bool include_text) const {
  Json out = Json::object();
  out["entity_type"] = std::string(to_string(entity_type));
  out["start"] = start;
  out["end"] = end;
  if (include_text) out["text"] = text;
  out["confidence"] = confidence;
  out["severity"] = static_cast<int>(severity);
  out["detector"] = detector;
  out["rule_id"] = rule_id.str();
  // Without include_text the key is absent; with it, a missing replacement is written as null.
  if (include_text) out["replacement"] = replacement ? Json(*replacement) : Json(nullptr);
  out["metadata"] = metadata.is_null() ? Json::object() : metadata;
  return out;
}

}  // namespace larkspan
