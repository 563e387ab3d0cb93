#include "larkspan/adapters/text/text_decoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

constexpr std::size_t BINARY_PROBE_BYTES = 4096;
constexpr std::size_t DECODE_CHUNK_UNITS = 1 << 16;

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Decodes with an ICU converter that stops at the first invalid or truncated sequence.
std::optional<std::string> decode_strict(const char* converter_name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converter_name, &status));
  if (U_FAILURE(status)) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  std::string out;
  out.reserve(bytes.size());
  std::vector<UChar> units(DECODE_CHUNK_UNITS);
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  UChar32 pending_lead = -1;
  bool flushed = false;
  while (!flushed) {
    UChar* target = units.data();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, source_end, nullptr,
                   /*flush=*/true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
    } else if (U_FAILURE(status)) {
      return std::nullopt;
    } else {
      flushed = true;
    }
    // A surrogate pair may straddle two chunks: carry its lead unit over.
    for (UChar* unit = units.data(); unit < target; ++unit) {
      if (pending_lead >= 0) {
        if (!U16_IS_TRAIL(*unit)) return std::nullopt;
        out += to_utf8(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(pending_lead, *unit)));
        pending_lead = -1;
      } else if (U16_IS_LEAD(*unit)) {
        pending_lead = *unit;
      } else if (U16_IS_TRAIL(*unit)) {
        return std::nullopt;
      } else {
        out += to_utf8(static_cast<char32_t>(*unit));
      }
    }
  }
  if (pending_lead >= 0) return std::nullopt;
  return out;
}

}  // namespace

DecodedText decode_text_bytes(std::string_view bytes) {
  const bool utf16_le_mark = starts_with(bytes, "\xFF\xFE");
  const bool utf16_be_mark = starts_with(bytes, "\xFE\xFF");
  if (!utf16_le_mark && !utf16_be_mark &&
      bytes.substr(0, BINARY_PROBE_BYTES).find('\0') != std::string_view::npos) {
    throw TextDecodeError("binary NUL bytes found");
  }
  if (starts_with(bytes, "\xEF\xBB\xBF")) {
    const std::string_view body = bytes.substr(3);
    if (is_valid_utf8(body)) return {std::string(body), "utf-8-sig"};
  } else if (utf16_le_mark || utf16_be_mark) {
    if (auto text = decode_strict(utf16_le_mark ? "UTF-16LE" : "UTF-16BE", bytes.substr(2))) {
      return {std::move(*text), "utf-16"};
    }
  }
  if (is_valid_utf8(bytes)) return {std::string(bytes), "utf-8"};
  if (auto text = decode_strict("GB18030", bytes)) return {std::move(*text), "gb18030"};
  throw TextDecodeError("text encoding is not safely recognized");
}

DecodedText decode_text_file(const std::filesystem::path& path) { return decode_text_bytes(read_file_bytes(path)); }

std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t boundary_length = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
      boundary_length = 1;
    } else if (c == '\r') {
      boundary_length = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      boundary_length = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      boundary_length = 3;
    }
    if (boundary_length == 0) {
      ++i;
      continue;
    }
    i += boundary_length;
    lines.push_back(text.substr(start, i - start));
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace larkspan
