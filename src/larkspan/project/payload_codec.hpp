// The two transforms of the vault and recovery files, over buffers of any size: AES-256-GCM in
// place with a detached 16-byte tag, and zlib (RFC 1950) streams.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace larkspan {

inline constexpr std::size_t GCM_TAG_SIZE = 16;

// Encrypts `data` in place and returns the tag. Throws VaultError if OpenSSL fails.
std::array<unsigned char, GCM_TAG_SIZE> aes_gcm_seal(std::span<const unsigned char, 32> key,
                                                     std::span<const unsigned char> nonce, std::string_view aad,
                                                     unsigned char* data, std::size_t size);
// Decrypts `data` in place; false when the tag does not match (the data is then garbage).
bool aes_gcm_open(std::span<const unsigned char, 32> key, std::span<const unsigned char> nonce, std::string_view aad,
                  unsigned char* data, std::size_t size, const unsigned char* tag);

// AES-256-GCM over a message given a piece at a time, each encrypted in place. Throws VaultError
// if OpenSSL fails.
class GcmSealer {
 public:
  GcmSealer(std::span<const unsigned char, 32> key, std::span<const unsigned char> nonce, std::string_view aad);
  GcmSealer(const GcmSealer&) = delete;
  GcmSealer& operator=(const GcmSealer&) = delete;
  ~GcmSealer();
  void update(unsigned char* data, std::size_t size);
  std::array<unsigned char, GCM_TAG_SIZE> finish();

 private:
  struct Context;
  Context* context_;
};

// One zlib stream written a piece at a time; compressed bytes go to `sink`, which may change
// them (encrypt them in place). Throws VaultError if zlib fails.
class ZlibDeflater {
 public:
  using Sink = std::function<void(unsigned char* data, std::size_t size)>;
  ZlibDeflater(int level, Sink sink);
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;
  ~ZlibDeflater();
  void write(std::span<const unsigned char> input);
  // Ends the stream; call once.
  void finish();

 private:
  void run(int flush);
  struct Stream;
  Stream* stream_;
  Sink sink_;
};

// Appends one zlib stream of `input` to `out`. Throws VaultError if zlib fails.
void zlib_deflate_append(std::string& out, const unsigned char* input, std::size_t size, int level);

// Gives a buffer of at least `wanted` bytes that keeps what was written so far, and sets
// `capacity` to its size.
using InflateGrow = std::function<unsigned char*(std::size_t wanted, std::size_t& capacity)>;
// Inflates one complete zlib stream into the buffer `grow` provides; false when the stream is
// damaged, truncated or followed by anything else.
bool zlib_inflate(std::span<const unsigned char> input, std::size_t& produced, const InflateGrow& grow);

}  // namespace larkspan
