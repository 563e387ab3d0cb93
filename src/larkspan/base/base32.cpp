/*
 * Shifts bytes into a bit buffer and takes characters off its top, five bits each.
 */
#include "larkspan/base/base32.hpp"

namespace larkspan {

std::string base32_encode(std::span<const unsigned char> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned int buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(ALPHABET[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros: 0xFF leaves 111, which becomes 11100, giving "74".
  if (bits > 0) out.push_back(ALPHABET[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

}  // namespace larkspan
