// Keyed identifiers, pseudonyms and date shifts. Every identifier LarkSpan writes into
// de-identified output is derived here from the project key, so the same input gives the same
// output within one project and nothing can be linked back without the key.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "larkspan/base/canonical_json.hpp"
#include "larkspan/base/secret_bytes.hpp"
#include "larkspan/project/trace_kind.hpp"
#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {

using ProjectKey = SecretBytes<32>;

// Entity type -> pseudonym prefix; DATE and unlisted types use "SENSITIVE".
std::string_view pseudonym_prefix(EntityType entity_type);

// "LK-PROJ-" + 12 Base32 characters from 8 random bytes (not keyed).
std::string new_project_id();
// True for text of new_project_id's shape.
bool is_project_id(std::string_view text);

// NFKC, full case folding, white space trimmed and inner runs collapsed to one space.
// Throws std::invalid_argument for malformed UTF-8.
std::string normalize_identity(std::string_view value);

// The trace payload form: keys sorted by code point, no white space, non-ASCII unescaped,
// shortest round-trip floats.
std::string trace_payload_json(const Json& value);

// The source file identifier without its "LK-F-" prefix; every generated file of the source
// carries it in its name. An identifier without that prefix is its own token.
std::string file_token(const std::string& source_file_id);

class TraceFactory {
 public:
  explicit TraceFactory(const ProjectKey& project_key);
  TraceFactory(const TraceFactory&) = default;
  TraceFactory& operator=(const TraceFactory&) = default;

  const ProjectKey& project_key() const noexcept { return project_key_; }

  // trace_prefix(kind) + "-" + 12 characters.
  std::string trace_id(TraceKind kind, std::string_view source_file_id, const Json& locator) const;
  // "LK-F-" + 12 characters.
  std::string source_file_id(std::string_view source_hash, std::string_view canonical_hint) const;
  // "LK-C-" + 12 characters.
  std::string case_id(std::string_view case_key) const;
  // "LK_" + type prefix + "_" + 10 characters.
  std::string pseudonym(EntityType entity_type, std::string_view original_value) const;
  // A non-zero multiple of 7 in [-364, 364], the same for every normalised case key.
  int date_shift_days(std::string_view case_key) const;

  // As pseudonym, case_id and date_shift_days for a value already in its normal form
  // (normalize_identity), for callers that need several of them.
  std::string pseudonym_of_identity(EntityType entity_type, std::string_view identity) const;
  std::string case_id_of_identity(std::string_view identity) const;
  int date_shift_days_of_identity(std::string_view identity) const;

 private:
  std::string token(std::string_view name_space, std::string_view payload,
                    std::size_t length = TRACE_TOKEN_LENGTH) const;

  ProjectKey project_key_;
};

}  // namespace larkspan
