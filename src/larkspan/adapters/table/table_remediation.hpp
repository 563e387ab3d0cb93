// Repair of generated tables in place: the cells an independent scan still flags are
// de-identified again, and each output is rewritten whole and atomically or left untouched.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "larkspan/adapters/artifact_session.hpp"

namespace larkspan {

// True when at least one cell was repaired and every targeted cell was found and repaired.
// False, with every output unchanged, for an issue of another code, a surface or output index
// that names no cell of a generated table, a cell still sensitive after four passes, or any read
// or write error (its kind recorded in metadata "integrity_remediation_error").
bool remediate_generated_tables(AdapterContext& context, const InventoryItem& item, ArtifactResult& result,
                                const std::vector<Issue>& issues);

// The value with every residual finding replaced under `case_key`, found again until none is
// left (at most four passes), or nothing when it stays sensitive. Shifted dates it writes join
// `approved_dates`.
std::optional<std::string> remediate_generated_value(AdapterContext& context, ArtifactResult& result,
                                                     const std::string& value, const std::string& case_key,
                                                     std::set<std::string>& approved_dates);

}  // namespace larkspan
