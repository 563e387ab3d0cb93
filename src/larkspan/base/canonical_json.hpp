// JSON values as the stored documents hold them, and the canonical form of hashed or keyed JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace larkspan {

// JSON-like values keep their insertion order, as the stored documents do.
using Json = nlohmann::ordered_json;

// Keys sorted at every level, no white space, non-ASCII written as itself, UTF-8.
// Throws nlohmann::json::type_error for text that is not valid UTF-8.
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const Json& value);

}  // namespace larkspan
