// Keyed hashing and secure randomness over OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace larkspan {

using Sha256Digest = std::array<unsigned char, 32>;

// HMAC-SHA256 of `message` under `key`. Throws std::runtime_error if OpenSSL fails.
Sha256Digest hmac_sha256(std::span<const unsigned char> key, std::string_view message);

// Bytes from the operating system's cryptographic random source.
// Throws std::runtime_error if the source fails.
std::vector<unsigned char> secure_random_bytes(std::size_t count);

}  // namespace larkspan
