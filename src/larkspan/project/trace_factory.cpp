/*
 * Turns values into short identifiers by running HMAC-SHA256 over a namespace, a zero byte and a
 * payload, and keeping the first Base32 characters of the digest. Values that people type, such as
 * case keys and originals, are normalised first, so spelling variants meet in one token; hashes
 * and locators go in as they are. The key is the only state and is not changed by the derivations,
 * so calls may come in any order. Project identifiers are the exception: they are random.
 */
#include "larkspan/project/trace_factory.hpp"

#include <algorithm>

#include "larkspan/base/base32.hpp"
#include "larkspan/base/crypto.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

// The kind's prefix, "-" and the token: every identifier of a kind starts the same way.
std::string identifier(TraceKind kind, std::string_view token) {
  std::string id(trace_prefix(kind));
  id.push_back(TRACE_SEPARATOR);
  id.append(token);
  return id;
}

}  // namespace

std::string_view pseudonym_prefix(EntityType entity_type) {
  switch (entity_type) {
    case EntityType::PERSON: return "PERSON";
    case EntityType::PROVIDER: return "PROVIDER";
    case EntityType::PATIENT_ID: return "PATIENT";
    case EntityType::GOVERNMENT_ID: return "GOVID";
    case EntityType::PASSPORT: return "PASSPORT";
    case EntityType::PHONE: return "PHONE";
    case EntityType::EMAIL: return "EMAIL";
    case EntityType::ADDRESS: return "ADDRESS";
    case EntityType::ORGANIZATION: return "ORG";
    case EntityType::FACILITY: return "FACILITY";
    case EntityType::ACCOUNT: return "ACCOUNT";
    case EntityType::IP_ADDRESS: return "IP";
    case EntityType::URL: return "URL";
    case EntityType::DEVICE_ID: return "DEVICE";
    case EntityType::LICENSE: return "LICENSE";
    case EntityType::BARCODE: return "BARCODE";
    case EntityType::FACE: return "FACE";
    case EntityType::SIGNATURE: return "SIGNATURE";
    case EntityType::SECRET: return "SECRET";
    case EntityType::QUASI_IDENTIFIER: return "QUASI";
    case EntityType::DATE:
    case EntityType::UNKNOWN_SENSITIVE: return "SENSITIVE";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new type is left out.
  return "SENSITIVE";
}

namespace {

bool is_base32_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

}  // namespace

std::string new_project_id() {
  // 8 bytes are 64 bits and 12 Base32 characters use 60 of them, so each character kept is filled
  // with random bits and no padding gets in.
  const std::vector<unsigned char> random = secure_random_bytes(8);
  return identifier(TraceKind::PROJECT, base32_encode(random).substr(0, TRACE_TOKEN_LENGTH));
}

bool is_project_id(std::string_view text) {
  const std::string prefix = identifier(TraceKind::PROJECT, "");
  if (text.size() != prefix.size() + TRACE_TOKEN_LENGTH || !text.starts_with(prefix)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(), is_base32_character);
}

std::string normalize_identity(std::string_view value) { return collapse_whitespace(case_fold(nfkc(value))); }

std::string trace_payload_json(const Json& value) { return canonical_json(value); }

TraceFactory::TraceFactory(const ProjectKey& project_key) : project_key_(project_key) {}

// The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
// the same message. Namespaces must therefore hold no zero byte. Cutting the digest keeps 5 bits a
// character, so 12 characters carry 60 bits and 10 carry 50.
std::string TraceFactory::token(std::string_view name_space, std::string_view payload, std::size_t length) const {
  std::string message;
  message.reserve(name_space.size() + 1 + payload.size());
  message.append(name_space);
  message.push_back('\0');
  message.append(payload);
  const Sha256Digest digest = hmac_sha256(project_key_, message);
  return base32_encode(digest).substr(0, length);
}

std::string TraceFactory::trace_id(TraceKind kind, std::string_view source_file_id, const Json& locator) const {
  Json payload = Json::object();
  payload["locator"] = locator;
  payload["source_file_id"] = std::string(source_file_id);
  // The kind is part of the namespace, so one locator used under two kinds gives unrelated tokens,
  // not just different prefixes.
  return identifier(kind, token("trace:" + std::string(to_string(kind)), trace_payload_json(payload)));
}

std::string TraceFactory::source_file_id(std::string_view source_hash, std::string_view canonical_hint) const {
  std::string payload(source_hash);
  payload.push_back('\0');
  payload.append(canonical_hint);
  return identifier(TraceKind::FILE, token("source", payload));
}

std::string TraceFactory::case_id(std::string_view case_key) const {
  return case_id_of_identity(normalize_identity(case_key));
}

std::string TraceFactory::case_id_of_identity(std::string_view identity) const {
  return identifier(TraceKind::CASE, token("case", identity));
}

std::string TraceFactory::pseudonym(EntityType entity_type, std::string_view original_value) const {
  return pseudonym_of_identity(entity_type, normalize_identity(original_value));
}

std::string TraceFactory::pseudonym_of_identity(EntityType entity_type, std::string_view identity) const {
  // The namespace takes the type's own text rather than its prefix, since DATE and
  // UNKNOWN_SENSITIVE share the prefix "SENSITIVE".
  const std::string name_space = "pseudonym:" + std::string(to_string(entity_type));
  return std::string(PSEUDONYM_MARK) + std::string(pseudonym_prefix(entity_type)) + PSEUDONYM_SEPARATOR +
         token(name_space, identity, PSEUDONYM_TOKEN_LENGTH);
}

int TraceFactory::date_shift_days(std::string_view case_key) const {
  return date_shift_days_of_identity(normalize_identity(case_key));
}

int TraceFactory::date_shift_days_of_identity(std::string_view identity) const {
  std::string message = "date-shift";
  message.push_back('\0');
  message.append(identity);
  const Sha256Digest digest = hmac_sha256(project_key_, message);
  // The first two digest bytes give 0 to 65535, reduced to -52 to 52 weeks. Bytes 1 and 2 give
  // 258, 258 % 105 is 48, 48 - 52 is -4, so the shift is -28 days. Whole weeks keep the weekday; a
  // result of 0 would leave dates unshifted and becomes one week.
  const unsigned int number = (static_cast<unsigned int>(digest[0]) << 8) | digest[1];
  int weeks = static_cast<int>(number % 105) - 52;
  if (weeks == 0) weeks = 1;
  return weeks * 7;
}

std::string file_token(const std::string& source_file_id) {
  static const std::string prefix = identifier(TraceKind::FILE, "");
  return source_file_id.starts_with(prefix) ? source_file_id.substr(prefix.size()) : source_file_id;
}

}  // namespace larkspan
