#include "larkspan/base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace larkspan {
namespace {

// The one-shot HMAC() looks the algorithms up again on every call, which costs more than hashing
// a short value; pseudonyms and lookups hash millions of them. Each thread keeps one context
// with SHA-256 already chosen and only sets the key per call.
class ThreadHmac {
 public:
  ThreadHmac() {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ != nullptr) context_ = EVP_MAC_CTX_new(mac_);
    if (context_ != nullptr) {
      char digest_name[] = "SHA256";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                   OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(context_, params) != 1) {
        EVP_MAC_CTX_free(context_);
        context_ = nullptr;
      }
    }
  }
  ~ThreadHmac() {
    EVP_MAC_CTX_free(context_);
    EVP_MAC_free(mac_);
  }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  Sha256Digest digest(std::span<const unsigned char> key, std::string_view message) {
    Sha256Digest digest{};
    std::size_t length = 0;
    // A zero-length key must still count as a key, not as "keep the previous one".
    static const unsigned char EMPTY_KEY[1] = {0};
    const unsigned char* key_bytes = key.empty() ? EMPTY_KEY : key.data();
    if (context_ == nullptr || EVP_MAC_init(context_, key_bytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        EVP_MAC_final(context_, digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
      throw std::runtime_error("HMAC-SHA256 failed");
    }
    return digest;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* context_ = nullptr;
};

}  // namespace

Sha256Digest hmac_sha256(std::span<const unsigned char> key, std::string_view message) {
  thread_local ThreadHmac hmac;
  return hmac.digest(key, message);
}

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return bytes;
}

}  // namespace larkspan
