// RFC 4648 Base32 (alphabet A-Z, 2-7).
#pragma once

#include <span>
#include <string>

namespace larkspan {

// Upper-case Base32 of `bytes`, without "=" padding.
std::string base32_encode(std::span<const unsigned char> bytes);

}  // namespace larkspan
