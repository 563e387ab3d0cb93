// Secrets that wipe themselves: key bytes must not linger in freed memory, on any path out of
// a scope, exceptions included. The wipe is one the compiler may not elide as a dead store.
#pragma once

#include <array>
#include <cstddef>

namespace larkspan {

// Overwrites `size` bytes at `data` with zeros.
void wipe_bytes(void* data, std::size_t size) noexcept;

// A fixed-size secret, such as a key, wiped when destroyed. In every other respect it is the
// std::array it derives from; each copy is a secret of its own and wipes itself.
template <std::size_t Size>
struct SecretBytes : std::array<unsigned char, Size> {
  ~SecretBytes() { wipe_bytes(this->data(), Size); }
};

// Wipes a secret held in a container owned elsewhere (a decoded key, a serialized document)
// when this guard goes out of scope, whatever the container holds by then. The container must
// outlive the guard.
template <typename Container>
class WipeOnExit {
 public:
  explicit WipeOnExit(Container& secret) noexcept : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_bytes(secret_.data(), secret_.size() * sizeof(*secret_.data())); }

 private:
  Container& secret_;
};

}  // namespace larkspan
