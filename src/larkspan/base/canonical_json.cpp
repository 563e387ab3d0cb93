/*
 * Serializes compactly through nlohmann's key-sorted type; an insertion-ordered value is converted
 * to it first and loses its order.
 */
#include "larkspan/base/canonical_json.hpp"

namespace larkspan {

std::string canonical_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string canonical_json(const Json& value) { return canonical_json(nlohmann::json(value)); }

}  // namespace larkspan
