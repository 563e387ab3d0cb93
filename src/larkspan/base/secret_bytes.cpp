/*
 * Keeps the OpenSSL dependency of wiping out of the header.
 */
#include "larkspan/base/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace larkspan {

void wipe_bytes(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

}  // namespace larkspan
