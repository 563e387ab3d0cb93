/*
 * Encrypts and compresses memory buffers with OpenSSL's EVP interface and zlib, either in one call
 * or as a stream fed in pieces. Both encryption routes make the same sequence of calls: choose the
 * cipher, set the nonce length, give key and nonce, feed the additional data, then the message,
 * and last handle the tag. The streaming classes hold their library state behind a raw pointer
 * that the constructor allocates and the destructor frees, so a constructor that throws must free
 * it itself. Failures while encrypting or compressing throw VaultError, whereas decryption and
 * inflation report bad input by returning false.
 */
#include "larkspan/project/payload_codec.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "larkspan/base/errors.hpp"

namespace larkspan {

namespace {

// OpenSSL and zlib take int/uInt lengths; larger buffers go through in chunks.
constexpr std::size_t CHUNK = std::size_t{1} << 30;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Lets unique_ptr release the OpenSSL context on every exit, including the throws below.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

std::array<unsigned char, GCM_TAG_SIZE> aes_gcm_seal(std::span<const unsigned char, 32> key,
                                                     std::span<const unsigned char> nonce, std::string_view aad,
                                                     unsigned char* data, std::size_t size) {
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The nonce length must be set before the nonce is given, so the first init call only selects
  // the cipher and the second brings key and nonce. An update with a null output pointer feeds
  // additional data, which is authenticated but yields no ciphertext, and has to come before the
  // message. The && chain stops at the first failure.
  bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())) == 1;
  // GCM output is as long as its input, so each part overwrites itself. A buffer of 2.5 GiB goes
  // through as parts of 1, 1 and 0.5 GiB; an empty one skips the loop and still gets a tag.
  for (std::size_t offset = 0; ok && offset < size; offset += CHUNK) {
    const int part = static_cast<int>(std::min(CHUNK, size - offset));
    ok = EVP_EncryptUpdate(context.get(), data + offset, &length, data + offset, part) == 1;
  }
  std::array<unsigned char, GCM_TAG_SIZE> tag{};
  ok = ok && EVP_EncryptFinal_ex(context.get(), nullptr, &length) == 1 &&
       EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, tag.data()) == 1;
  if (!ok) throw VaultError("AES-GCM encryption failed");
  return tag;
}

// The data is overwritten with plaintext before the tag is checked, so a caller must not use it
// until this returns true.
bool aes_gcm_open(std::span<const unsigned char, 32> key, std::span<const unsigned char> nonce, std::string_view aad,
                  unsigned char* data, std::size_t size, const unsigned char* tag) {
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())) == 1;
  for (std::size_t offset = 0; ok && offset < size; offset += CHUNK) {
    const int part = static_cast<int>(std::min(CHUNK, size - offset));
    ok = EVP_DecryptUpdate(context.get(), data + offset, &length, data + offset, part) == 1;
  }
  // The control call takes a non-const pointer, hence the local copy. `tag` must point to 16
  // readable bytes, even when an earlier step has failed.
  std::array<unsigned char, GCM_TAG_SIZE> expected{};
  std::memcpy(expected.data(), tag, GCM_TAG_SIZE);
  // The expected tag must be set before the final call, which is the one that compares it and
  // fails on a mismatch.
  return ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, expected.data()) == 1 &&
         EVP_DecryptFinal_ex(context.get(), nullptr, &length) == 1;
}

struct GcmSealer::Context {
  CipherContext cipher;
};

GcmSealer::GcmSealer(std::span<const unsigned char, 32> key, std::span<const unsigned char> nonce,
                     std::string_view aad)
    : context_(new Context{CipherContext(EVP_CIPHER_CTX_new())}) {
  EVP_CIPHER_CTX* cipher = context_->cipher.get();
  int length = 0;
  const bool ok = cipher && EVP_EncryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
                  EVP_EncryptInit_ex(cipher, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(cipher, nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())) == 1;
  // The destructor does not run when a constructor throws, so the context is deleted here.
  if (!ok) {
    delete context_;
    throw VaultError("AES-GCM encryption failed");
  }
}

GcmSealer::~GcmSealer() { delete context_; }

// Successive calls continue one message, so the pieces must come in order, and all of them before
// finish(). How the message is cut does not alter the ciphertext or the tag.
void GcmSealer::update(unsigned char* data, std::size_t size) {
  int length = 0;
  for (std::size_t offset = 0; offset < size; offset += CHUNK) {
    const int part = static_cast<int>(std::min(CHUNK, size - offset));
    if (EVP_EncryptUpdate(context_->cipher.get(), data + offset, &length, data + offset, part) != 1) {
      throw VaultError("AES-GCM encryption failed");
    }
  }
}

std::array<unsigned char, GCM_TAG_SIZE> GcmSealer::finish() {
  int length = 0;
  std::array<unsigned char, GCM_TAG_SIZE> tag{};
  if (EVP_EncryptFinal_ex(context_->cipher.get(), nullptr, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, tag.data()) != 1) {
    throw VaultError("AES-GCM encryption failed");
  }
  return tag;
}

// The 64 KiB buffer is reused for each batch of output, so the sink must consume or copy the bytes
// before it returns.
struct ZlibDeflater::Stream {
  z_stream z{};
  std::array<unsigned char, 1 << 16> out{};
};

ZlibDeflater::ZlibDeflater(int level, Sink sink) : stream_(new Stream), sink_(std::move(sink)) {
  if (deflateInit(&stream_->z, level) != Z_OK) {
    delete stream_;
    throw VaultError("zlib compression failed");
  }
}

ZlibDeflater::~ZlibDeflater() {
  deflateEnd(&stream_->z);
  delete stream_;
}

// Calls deflate until it leaves room in the output buffer, which shows that it has taken all its
// input. If the output ends exactly at 65536 bytes, one more pass runs; that pass may produce
// nothing and return Z_BUF_ERROR, which is harmless, so only Z_STREAM_ERROR throws. With Z_FINISH
// the loop also goes on until the stream end is reached.
void ZlibDeflater::run(int flush) {
  int result = Z_OK;
  do {
    stream_->z.next_out = stream_->out.data();
    stream_->z.avail_out = static_cast<uInt>(stream_->out.size());
    result = deflate(&stream_->z, flush);
    if (result == Z_STREAM_ERROR) throw VaultError("zlib compression failed");
    const std::size_t produced = stream_->out.size() - stream_->z.avail_out;
    if (produced > 0) sink_(stream_->out.data(), produced);
  } while (stream_->z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
}

void ZlibDeflater::write(std::span<const unsigned char> input) {
  for (std::size_t offset = 0; offset < input.size(); offset += CHUNK) {
    const std::size_t part = std::min(CHUNK, input.size() - offset);
    // zlib's next_in is non-const by default, but deflate only reads from it. run() uses up the
    // whole part, so no pointer into the caller's buffer is needed afterwards.
    stream_->z.next_in = const_cast<unsigned char*>(input.data() + offset);
    stream_->z.avail_in = static_cast<uInt>(part);
    run(Z_NO_FLUSH);
  }
}

void ZlibDeflater::finish() {
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  run(Z_FINISH);
}

void zlib_deflate_append(std::string& out, const unsigned char* input, std::size_t size, int level) {
  z_stream stream{};
  if (deflateInit(&stream, level) != Z_OK) throw VaultError("zlib compression failed");
  std::size_t consumed = 0;
  int result = Z_OK;
  std::size_t produced = out.size();
  // The first guess is a quarter of the input, at least 4096 bytes: 100000 bytes of input reserve
  // 25000, 1000 bytes reserve 4096. What `out` already held stays in front.
  out.resize(produced + std::max<std::size_t>(size / 4, 4096));
  do {
    if (stream.avail_in == 0 && consumed < size) {
      const std::size_t part = std::min(CHUNK, size - consumed);
      stream.next_in = const_cast<unsigned char*>(input + consumed);
      stream.avail_in = static_cast<uInt>(part);
      consumed += part;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    const std::size_t room = std::min(CHUNK, out.size() - produced);
    // Taken afresh on each pass because a resize may move the string's storage.
    stream.next_out = bytes_of(out) + produced;
    stream.avail_out = static_cast<uInt>(room);
    // Z_FINISH starts with the last part and stays in force on later passes, as zlib requires.
    // Empty input finishes at once and still gives a valid stream.
    result = deflate(&stream, consumed == size ? Z_FINISH : Z_NO_FLUSH);
    produced += room - stream.avail_out;
  } while (result == Z_OK || result == Z_BUF_ERROR);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw VaultError("zlib compression failed");
  // Cuts off the unused tail of the last growth.
  out.resize(produced);
}

bool zlib_inflate(std::span<const unsigned char> input, std::size_t& produced, const InflateGrow& grow) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  std::size_t consumed = 0;
  std::size_t capacity = 0;
  unsigned char* out = grow(std::max<std::size_t>(input.size() * 4, 65536), capacity);
  produced = 0;
  int result = Z_OK;
  for (;;) {
    if (stream.avail_in == 0 && consumed < input.size()) {
      const std::size_t part = std::min(CHUNK, input.size() - consumed);
      stream.next_in = const_cast<unsigned char*>(input.data() + consumed);
      stream.avail_in = static_cast<uInt>(part);
      consumed += part;
    }
    // Growing only when the buffer is full keeps `room` above zero, so a Z_BUF_ERROR below means
    // missing input and not missing space. The returned pointer replaces `out`, since the buffer
    // may have moved.
    if (produced == capacity) out = grow(capacity * 2, capacity);
    const std::size_t room = std::min(CHUNK, capacity - produced);
    stream.next_out = out + produced;
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (result == Z_STREAM_END) break;
    // All input is used and inflate can go no further: the stream is truncated. Without this exit
    // the loop would never end.
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && consumed == input.size()) break;
    if (result != Z_OK && result != Z_BUF_ERROR) break;
  }
  inflateEnd(&stream);
  // Bytes left in the current part, or parts not yet fed, mean that something follows the stream,
  // so reaching its end is not enough.
  return result == Z_STREAM_END && stream.avail_in == 0 && consumed == input.size();
}

}  // namespace larkspan
