#include "larkspan/base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace larkspan {

Sha256Digest hmac_sha256(std::span<const unsigned char> key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  const unsigned char* result =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
  if (result == nullptr || length != digest.size()) throw std::runtime_error("HMAC-SHA256 failed");
  return digest;
}

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return bytes;
}

}  // namespace larkspan
