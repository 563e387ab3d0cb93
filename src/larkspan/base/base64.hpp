// RFC 4648 standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: padded to a multiple of 4, no white space, no other characters.
// Returns nullopt for any text that is not such a Base64 form.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace larkspan
