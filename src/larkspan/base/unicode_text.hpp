// Unicode helpers shared by every component that normalises or measures text. All text is
// UTF-8 in std::string; offsets elsewhere in the system count code points.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text) noexcept;
// The length of the longest prefix that does not end inside an unfinished multi-byte sequence,
// so that text read in pieces can be checked and cut on whole characters.
std::size_t utf8_complete_prefix(std::string_view bytes) noexcept;
// True when every byte is ASCII (such text is its own NFKC form, one code point per byte).
bool is_ascii(std::string_view text) noexcept;

// Unicode NFKC. Throws std::invalid_argument for malformed UTF-8.
std::string nfkc(std::string_view text);

// Full Unicode case folding (may change lengths, e.g. "ß" -> "ss").
// Throws std::invalid_argument for malformed UTF-8.
std::string case_fold(std::string_view text);

// Full Unicode upper-casing (root locale). Throws std::invalid_argument for malformed UTF-8.
std::string upper_case(std::string_view text);

// The Unicode White_Space property (includes U+00A0, U+3000, U+2028, U+2029).
bool is_unicode_whitespace(char32_t code_point) noexcept;

// Removes white space at both ends and folds every inner run into one ASCII space.
std::string collapse_whitespace(std::string_view text);

// Removes white space at both ends only.
std::string trim_whitespace(std::string_view text);
// The same as a view into `text`; only the two ends are decoded. Malformed bytes count as
// characters that are not white space.
std::string_view trim_whitespace_view(std::string_view text) noexcept;

// The items in order with `separator` between each two; empty items count as items.
std::string join(const std::vector<std::string>& items, std::string_view separator);

std::u32string to_utf32(std::string_view text);  // throws std::invalid_argument on malformed UTF-8
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t code_point);

// Number of code points; malformed bytes count one each.
std::size_t code_point_count(std::string_view text) noexcept;

// How many of the eight bytes at `bytes` begin a code point (are not continuation bytes 80..BF),
// read as one word: a continuation byte has its top bit set and the next one clear.
inline std::size_t code_point_starts_in_eight(const char* bytes) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, 8);
  const std::uint64_t continuation = word & ~(word << 1) & 0x8080808080808080ull;
  return 8 - static_cast<std::size_t>(((continuation >> 7) * 0x0101010101010101ull) >> 56);
}

}  // namespace larkspan
