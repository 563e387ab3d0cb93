/*
 * Checks, converts, normalises, trims and measures UTF-8 text. Work that needs Unicode's mapping
 * tables goes through ICU: the bytes are validated, turned into an ICU string, transformed and
 * turned back. The other functions walk the bytes themselves, most of them through one shared
 * decoder that moves an offset forward and reports malformed input as a negative value; each
 * caller decides whether that means a throw, a false or an ordinary character. Shortcuts for ASCII
 * and ideographs spare common text the decoding. Nothing is kept between calls.
 */
#include "larkspan/base/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace larkspan {
namespace {

icu::UnicodeString to_icu(std::string_view text) {
  // ICU would replace malformed sequences with U+FFFD without an error, so the check has to come
  // before the conversion to turn them into an exception.
  if (!is_valid_utf8(text)) throw std::invalid_argument("text is not valid UTF-8");
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  // toUTF8String appends to its argument, so the string starts empty.
  text.toUTF8String(out);
  return out;
}

// Decodes one code point at `offset`; returns -1 for a malformed sequence.
UChar32 next_code_point(std::string_view text, std::size_t& offset) noexcept {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(offset);
  // U8_NEXT needs an offset inside the text and moves past at least one byte even when it sets c
  // negative. The loops of the callers rely on that to end on malformed input.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(i);
  return c;
}

// Appends in place: text is converted a code point at a time, and a string per code point
// showed in profiles of the tokenizer.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits. U+96C0 gives E0|9, 80|1B and 80|00, that is E9 9B 80.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t offset = 0;
  while (offset < text.size()) {
    // ASCII runs, eight bytes at a time.
    std::uint64_t block = 0;
    // A block is read only when eight bytes remain; memcpy permits any alignment.
    if (offset + 8 <= text.size()) {
      std::memcpy(&block, text.data() + offset, 8);
      // The mask picks the top bit of each byte. Zero means eight ASCII characters, so the offset
      // after the jump is still on a character boundary. Otherwise one character is decoded and
      // the block test is tried again from there.
      if ((block & 0x8080808080808080ull) == 0) {
        offset += 8;
        continue;
      }
    }
    if (next_code_point(text, offset) < 0) return false;
  }
  return true;
}

std::size_t utf8_complete_prefix(std::string_view bytes) noexcept {
  const std::size_t size = bytes.size();
  // An unfinished sequence has at most three bytes, the longest form being four, so looking
  // further back cannot find one.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;
    // Continuation bytes were skipped above, so this byte is ASCII and begins nothing unfinished.
    if (c < 0xC0) return size;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The sequence is cut off when fewer bytes follow than its lead byte promises. For "ab" and E9
    // 9B the lead is found at back 2 with length 3, and the result is 4 - 2 = 2.
    return back < length ? size - back : size;
  }
  // Reached for empty input or when the bytes looked at are all continuation bytes. Nothing is
  // cut, and judging such bytes is left to validation.
  return size;
}

bool is_ascii(std::string_view text) noexcept {
  std::size_t offset = 0;
  for (; offset + 8 <= text.size(); offset += 8) {
    std::uint64_t block = 0;
    std::memcpy(&block, text.data() + offset, 8);
    if ((block & 0x8080808080808080ull) != 0) return false;
  }
  // The up to seven bytes that do not fill a block.
  for (; offset < text.size(); ++offset) {
    if (static_cast<unsigned char>(text[offset]) >= 0x80) return false;
  }
  return true;
}

std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("NFKC normaliser unavailable");
  icu::UnicodeString out = normalizer->normalize(to_icu(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("NFKC normalisation failed");
  return from_icu(out);
}

std::string case_fold(std::string_view text) {
  icu::UnicodeString value = to_icu(text);
  // The default option leaves out the special Turkic mappings, so "I" folds to "i".
  value.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(value);
}

std::string upper_case(std::string_view text) {
  icu::UnicodeString value = to_icu(text);
  // The root locale keeps the result independent of the user's language settings: "i" becomes "I"
  // even on a Turkish system.
  value.toUpper(icu::Locale::getRoot());
  return from_icu(value);
}

bool is_unicode_whitespace(char32_t code_point) noexcept {
  // Most text is ASCII or ideographs: answer those without the property lookup.
  if (code_point < 0x80) return code_point == U' ' || (code_point >= U'\t' && code_point <= U'\r');
  // This range holds ideographs and no white space. U+3000, the ideographic space, lies below it
  // and still reaches the lookup.
  if (code_point >= 0x3400 && code_point <= 0x9FFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t begin = offset;
    const UChar32 c = next_code_point(text, offset);
    if (c >= 0 && is_unicode_whitespace(static_cast<char32_t>(c))) {
      // A run of white space is only remembered here, and written once a further character
      // follows. Leading runs are dropped because out is still empty, trailing ones because
      // nothing follows: "  a \t b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // The source bytes are copied rather than encoded again, so malformed bytes pass through
    // unchanged.
    out.append(text.substr(begin, offset - begin));
  }
  return out;
}

std::string_view trim_whitespace_view(std::string_view text) noexcept {
  // Most values begin and end with an ASCII character other than white space or with an
  // ideograph (lead byte E4..E9 of a three-byte sequence: U+4000..U+9FFF): nothing to decode.
  auto ascii_solid = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && byte != ' ' && !(byte >= '\t' && byte <= '\r');
  };
  auto ideograph_lead = [](char c) {
    // Lead byte E3 is left out because U+3000 is E3 80 80 and has to be trimmed.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0xE4 && byte <= 0xE9;
  };
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  const std::size_t size = text.size();
  const bool solid_front = size > 0 && (ascii_solid(text[0]) || (size >= 3 && ideograph_lead(text[0]) &&
                                                                 continuation(text[1]) && continuation(text[2])));
  const bool solid_back = size > 0 && (ascii_solid(text[size - 1]) ||
                                       (size >= 3 && ideograph_lead(text[size - 3]) && continuation(text[size - 2]) &&
                                        continuation(text[size - 1])));
  if (solid_front && solid_back) return text;
  auto is_space = [](UChar32 c) { return c >= 0 && is_unicode_whitespace(static_cast<char32_t>(c)); };
  std::size_t first = 0;
  while (first < text.size()) {
    std::size_t next = first;
    if (!is_space(next_code_point(text, next))) break;
    first = next;
  }
  std::size_t last = text.size();
  // For text that is all white space, first has reached the end, so this loop does not run and the
  // view is empty.
  while (last > first) {
    // The character that ends at `last`: back over continuation bytes to its lead byte. When the
    // bytes there do not decode to exactly that span, they are not white space.
    std::size_t start = last - 1;
    while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t end = start;
    // With the bytes 20 80 at the end, the step back stops at 20, which decodes as a space but
    // ends one byte before last. Trimming stops and both bytes stay.
    if (!is_space(next_code_point(text, end)) || end != last) break;
    last = start;
  }
  return text.substr(first, last - first);
}

std::string trim_whitespace(std::string_view text) { return std::string(trim_whitespace_view(text)); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

std::u32string to_utf32(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound for the number of code points, so the string does not grow
  // again.
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const UChar32 c = next_code_point(text, offset);
    if (c < 0) throw std::invalid_argument("text is not valid UTF-8");
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::size_t code_point_count(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Each decoding step counts one, whether it gives a character or an error.
    next_code_point(text, offset);
    ++count;
  }
  return count;
}

}  // namespace larkspan
