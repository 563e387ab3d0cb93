// The low-level SHA-256 calls are deprecated in OpenSSL 3 but still the only ones whose state can
// be copied without an allocation; HMAC keeps a key's two padded states to start each digest.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "larkspan/base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace larkspan {
namespace {

// HMAC-SHA256 over the low-level hash: each thread keeps, for the last few keys it was given,
// the hash states after the key's inner and outer pads, so that a digest of a short value costs
// two compressions instead of four and no lookup of the algorithm (pseudonyms, lookups and trace
// tokens hash millions of short values under two or three keys). Keys longer than a block (which
// are hashed first) take the general EVP path.
class ThreadHmac {
 public:
  ThreadHmac() = default;
  ~ThreadHmac() {
    OPENSSL_cleanse(slots_.data(), sizeof(Slot) * slots_.size());
    EVP_MAC_CTX_free(context_);
    EVP_MAC_free(mac_);
  }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  Sha256Digest digest(std::span<const unsigned char> key, std::string_view message) {
    if (key.size() > SHA256_CBLOCK) return general_digest(key, message);
    const Slot& slot = slot_for(key);
    Sha256Digest inner{};
    Sha256Digest digest{};
    SHA256_CTX state = slot.inner;
    bool ok = SHA256_Update(&state, message.data(), message.size()) == 1 && SHA256_Final(inner.data(), &state) == 1;
    state = slot.outer;
    ok = ok && SHA256_Update(&state, inner.data(), inner.size()) == 1 && SHA256_Final(digest.data(), &state) == 1;
    OPENSSL_cleanse(&state, sizeof state);
    if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
    return digest;
  }

 private:
  struct Slot {
    bool used = false;
    std::size_t key_size = 0;
    std::array<unsigned char, SHA256_CBLOCK> key{};
    SHA256_CTX inner{};
    SHA256_CTX outer{};
  };

  // The slot keyed with exactly these bytes (compared, not by address: a caller may reuse a
  // buffer for another key), made in the least recently made slot when there is none.
  const Slot& slot_for(std::span<const unsigned char> key) {
    for (const Slot& slot : slots_) {
      if (slot.used && slot.key_size == key.size() &&
          (key.empty() || CRYPTO_memcmp(slot.key.data(), key.data(), key.size()) == 0)) {
        return slot;
      }
    }
    Slot& slot = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    slot.used = false;
    slot.key_size = key.size();
    slot.key.fill(0);
    if (!key.empty()) std::memcpy(slot.key.data(), key.data(), key.size());
    std::array<unsigned char, SHA256_CBLOCK> pad{};
    bool ok = true;
    for (const auto& [state, fill] : {std::pair{&slot.inner, 0x36}, std::pair{&slot.outer, 0x5c}}) {
      for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<unsigned char>(slot.key[i] ^ fill);
      ok = ok && SHA256_Init(state) == 1 && SHA256_Update(state, pad.data(), pad.size()) == 1;
    }
    OPENSSL_cleanse(pad.data(), pad.size());
    if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
    slot.used = true;
    return slot;
  }

  Sha256Digest general_digest(std::span<const unsigned char> key, std::string_view message) {
    if (context_ == nullptr) {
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
    Sha256Digest digest{};
    std::size_t length = 0;
    if (context_ == nullptr || EVP_MAC_init(context_, key.data(), key.size(), nullptr) != 1 ||
        EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        EVP_MAC_final(context_, digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
      throw std::runtime_error("HMAC-SHA256 failed");
    }
    return digest;
  }

  std::array<Slot, 4> slots_{};
  std::size_t next_ = 0;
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
