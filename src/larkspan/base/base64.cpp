/*
 * Converts between bytes and padded Base64, three bytes to four characters, with one alphabet
 * serving both directions. Decoding is strict: a wrong length or a character outside the alphabet
 * gives nothing rather than partial bytes.
 */
#include "larkspan/base/base64.hpp"

#include <array>

namespace larkspan {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts ALPHABET at compile time. Other characters map to -1, "=" among them, so padding must be
// recognized before the lookup.
constexpr std::array<signed char, 256> decoding_table() {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
  return table;
}

constexpr std::array<signed char, 256> DECODING = decoding_table();

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(ALPHABET[(group >> 18) & 0x3F]);
    out.push_back(ALPHABET[(group >> 12) & 0x3F]);
    out.push_back(ALPHABET[(group >> 6) & 0x3F]);
    out.push_back(ALPHABET[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D gives "TQ==".
    unsigned int group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    out.push_back(ALPHABET[(group >> 18) & 0x3F]);
    out.push_back(ALPHABET[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Empty text passes and gives an empty vector, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the final group may be padded; in an earlier one "=" fails the lookup.
    const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // Refuses a "=" followed by another character, as in "TQ=A".
    if (padding == 1 && text[i + 2] == '=') return std::nullopt;
    unsigned int group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int value = 0;
      if (j >= 4 - padding) {
        value = 0;
      } else {
        value = DECODING[static_cast<unsigned char>(text[i + j])];
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<unsigned int>(value);
    }
    out.push_back(static_cast<unsigned char>(group >> 16));
    // Each "=" drops one byte, so "TQ==" gives back only 0x4D.
    if (padding < 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (padding < 1) out.push_back(static_cast<unsigned char>(group));
  }
  return out;
}

}  // namespace larkspan
