// Column-header classification: what a header or field label says about the values under it,
// and whether a standalone value is itself only a field label. Pure functions over constant
// tables, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "larkspan/records/enums.hpp"

namespace larkspan {

// NFKC, then white-space runs folded into single spaces with both ends trimmed.
// Throws std::invalid_argument for malformed UTF-8.
std::string normalize_header(std::string_view header);

// The entity type and severity that a header announces, or nullopt when it announces none
// (including every header that names clinical content such as a diagnosis or a dose).
std::optional<std::pair<EntityType, Severity>> classify_header(std::string_view header);

// True when the whole value is a known field label ("Phone", "患者姓名", "LarkSpan_TraceID"),
// ignoring white space, underscores, dots, hyphens, slashes and letter case.
bool is_schema_label(std::string_view value);

}  // namespace larkspan
