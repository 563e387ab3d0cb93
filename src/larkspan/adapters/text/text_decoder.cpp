/*
 * Turns the bytes of a text source into UTF-8 under the first candidate encoding that accepts all
 * of them. candidates_for picks the candidates from the opening bytes, and a PieceDecoder runs one
 * of them, through ICU or as a plain UTF-8 check. decode_text_bytes does this in memory;
 * TextFileDecoder reads the file once per candidate tried, then again from the start to hand out
 * pieces. Decoders keep unfinished characters between calls, so each pass over the bytes needs a
 * new one and must finish with a call marked last.
 */
#include "larkspan/adapters/text/text_decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "larkspan/base/file_descriptor.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {
namespace {

// Only this much of the start is searched for NUL bytes and byte-order marks.
constexpr std::size_t BINARY_PROBE_BYTES = 4096;
// Counted in UTF-16 units, not bytes. Longer input is handled by filling the buffer repeatedly: 1
// MiB of single-byte text takes 16 fills.
constexpr std::size_t DECODE_CHUNK_UNITS = 1 << 16;

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

constexpr std::size_t READ_CHUNK_BYTES = 1 << 20;

// An ICU converter that stops at the first invalid or truncated sequence; input may arrive in
// pieces split anywhere.
class StrictConverter {
 public:
  explicit StrictConverter(const char* converter_name) {
    UErrorCode status = U_ZERO_ERROR;
    converter_.reset(ucnv_open(converter_name, &status));
    if (U_FAILURE(status)) converter_.reset();
    // By default ICU puts a replacement character in place of invalid input; the stop callback
    // makes it report an error instead. If opening or this call fails, the converter is dropped
    // and convert refuses everything, so the candidate is passed over.
    if (converter_) ucnv_setToUCallBack(converter_.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) converter_.reset();
  }

  // Appends the UTF-8 of `bytes` to `out`; false at an invalid sequence (or, with `last`, an
  // unfinished one).
  bool convert(std::string_view bytes, bool last, std::string& out) {
    if (!converter_) return false;
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    while (true) {
      UChar* target = units_.data();
      // ICU functions do nothing when handed a failed status, so it is reset on every round. A
      // full buffer is not a failure here: ICU has moved `source` forward, and the next round goes
      // on from there.
      UErrorCode status = U_ZERO_ERROR;
      // `last` is ICU's flush flag. Without it, a sequence cut off by the end of the piece is kept
      // inside the converter; with it, the same sequence is an error.
      ucnv_toUnicode(converter_.get(), &target, units_.data() + units_.size(), &source, source_end, nullptr, last,
                     &status);
      const bool more = status == U_BUFFER_OVERFLOW_ERROR;
      if (!more && U_FAILURE(status)) return false;
      if (!append_units(target, out)) return false;
      if (!more) break;
    }
    return !last || pending_lead_ < 0;
  }

 private:
  // A surrogate pair may straddle two conversions: its lead unit is carried over.
  bool append_units(const UChar* end, std::string& out) {
    for (const UChar* unit = units_.data(); unit < end; ++unit) {
      // For example, 0xD83D is held back and 0xDE00 completes it to U+1F600. A lead followed by
      // anything but a trail, or a trail without a lead, refuses the input.
      if (pending_lead_ >= 0) {
        if (!U16_IS_TRAIL(*unit)) return false;
        out += to_utf8(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(pending_lead_, *unit)));
        pending_lead_ = -1;
      } else if (U16_IS_LEAD(*unit)) {
        pending_lead_ = *unit;
      } else if (U16_IS_TRAIL(*unit)) {
        return false;
      } else {
        out += to_utf8(static_cast<char32_t>(*unit));
      }
    }
    return true;
  }

  std::unique_ptr<UConverter, ConverterCloser> converter_;
  std::vector<UChar> units_ = std::vector<UChar>(DECODE_CHUNK_UNITS);
  // -1 means no lead is waiting; no UTF-16 unit has that value.
  UChar32 pending_lead_ = -1;
};

// One way of reading the bytes after `skip` (a byte-order mark).
struct Candidate {
  const char* converter;  // nullptr for UTF-8, which is checked and passed through
  std::size_t skip;
  const char* label;
};

// Pieces of a candidate's decoding; UTF-8 pieces end on whole characters.
class PieceDecoder {
 public:
  explicit PieceDecoder(const Candidate& candidate) {
    if (candidate.converter != nullptr) converter_.emplace(candidate.converter);
  }

  // On false, `out` may already hold the part that converted, so callers must discard it.
  bool decode(std::string_view bytes, bool last, std::string& out) {
    if (converter_) return converter_->convert(bytes, last, out);
    std::string_view input = bytes;
    if (!carry_.empty()) input = carry_.append(bytes);
    // An unfinished character at the end is held back for the next piece: for "é" split after
    // 0xC3, that byte waits until 0xA9 arrives. With `last` nothing is held back, so a cut-off
    // character fails the check.
    const std::size_t complete = last ? input.size() : utf8_complete_prefix(input);
    if (!is_valid_utf8(input.substr(0, complete))) return false;
    out.append(input.substr(0, complete));
    // `input` may be a view into carry_, so the remainder is copied out before carry_ is replaced.
    std::string rest(input.substr(complete));
    carry_ = std::move(rest);
    return true;
  }

 private:
  std::optional<StrictConverter> converter_;
  std::string carry_;
};

// The encodings to try, in order, for content that starts with `probe`; refuses binary content.
std::vector<Candidate> candidates_for(std::string_view probe) {
  const bool utf16_le_mark = starts_with(probe, "\xFF\xFE");
  const bool utf16_be_mark = starts_with(probe, "\xFE\xFF");
  // UTF-16 stores ASCII characters with a zero byte, so NUL counts as binary only when no UTF-16
  // mark is present.
  if (!utf16_le_mark && !utf16_be_mark && probe.find('\0') != std::string_view::npos) {
    throw TextDecodeError("binary NUL bytes found");
  }
  std::vector<Candidate> candidates;
  // This comes before plain UTF-8, which would accept the mark as well and leave U+FEFF at the
  // start of the text.
  if (starts_with(probe, "\xEF\xBB\xBF")) {
    candidates.push_back({nullptr, 3, "utf-8-sig"});
  } else if (utf16_le_mark || utf16_be_mark) {
    candidates.push_back({utf16_le_mark ? "UTF-16LE" : "UTF-16BE", 2, "utf-16"});
  }
  // UTF-8 goes first because much multi-byte UTF-8 is also valid GB 18030 and would decode to the
  // wrong characters.
  candidates.push_back({nullptr, 0, "utf-8"});
  candidates.push_back({"GB18030", 0, "gb18030"});
  return candidates;
}

}  // namespace

DecodedText decode_text_bytes(std::string_view bytes) {
  for (const Candidate& candidate : candidates_for(bytes.substr(0, BINARY_PROBE_BYTES))) {
    // Each candidate starts with an empty text, so nothing from a refused one remains. Empty input
    // is accepted as "utf-8".
    std::string text;
    text.reserve(bytes.size());
    if (PieceDecoder(candidate).decode(bytes.substr(candidate.skip), true, text)) return {std::move(text), candidate.label};
  }
  throw TextDecodeError("text encoding is not safely recognized");
}

DecodedText decode_text_file(const std::filesystem::path& path) { return decode_text_bytes(read_file_bytes(path)); }

struct TextFileDecoder::State {
  explicit State(int descriptor) : fd(descriptor) {}

  FileDescriptor fd;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::string encoding;
  std::optional<PieceDecoder> decoder;
  // Views returned by read_at point into this buffer and hold only until the next read.
  std::string buffer = std::string(READ_CHUNK_BYTES, '\0');
  bool done = false;

  // Up to one chunk of bytes from `offset`; empty at the end.
  std::string_view read_at(std::uint64_t at) {
    // pread takes its own position, so checking a candidate moves neither the descriptor nor
    // `offset`.
    const ssize_t count = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (count < 0) throw_errno("cannot read text file");
    return std::string_view(buffer.data(), static_cast<std::size_t>(count));
  }

  bool decodes_whole_file(const Candidate& candidate) {
    PieceDecoder check(candidate);
    std::string scratch;
    for (std::uint64_t at = candidate.skip;;) {
      const std::string_view bytes = read_at(at);
      at += bytes.size();
      scratch.clear();
      // The empty read at the end of the file is decoded too, as the last piece, which exposes a
      // character cut off there.
      if (!check.decode(bytes, bytes.empty(), scratch)) return false;
      if (bytes.empty()) return true;
    }
  }
};

TextFileDecoder::TextFileDecoder(const std::filesystem::path& path)
    : state_(std::make_unique<State>(::open(path.c_str(), O_RDONLY | O_CLOEXEC))) {
  State& state = *state_;
  if (state.fd.get() < 0) throw_errno("cannot open " + path.string());
  struct stat info {};
  if (::fstat(state.fd.get(), &info) != 0) throw_errno("cannot inspect " + path.string());
  state.size = static_cast<std::uint64_t>(info.st_size);

  // Copied, because the checks below overwrite the buffer.
  const std::string probe(state.read_at(0).substr(0, BINARY_PROBE_BYTES));
  for (const Candidate& candidate : candidates_for(probe)) {
    if (!state.decodes_whole_file(candidate)) continue;
    state.encoding = candidate.label;
    state.offset = candidate.skip;
    // The decoder used for the check is spent; reading starts with a new one just past the
    // byte-order mark.
    state.decoder.emplace(candidate);
    return;
  }
  throw TextDecodeError("text encoding is not safely recognized");
}

TextFileDecoder::~TextFileDecoder() = default;

const std::string& TextFileDecoder::encoding() const { return state_->encoding; }

bool TextFileDecoder::next(std::string& piece) {
  State& state = *state_;
  piece.clear();
  // A read can yield no text yet, such as a lone first byte of a character. The loop reads on,
  // since an empty piece tells the caller that the file has ended.
  while (piece.empty() && !state.done) {
    const std::string_view bytes = state.read_at(state.offset);
    state.offset += bytes.size();
    state.done = bytes.empty();
    if (!state.decoder->decode(bytes, state.done, piece)) {
      throw TextDecodeError("text changed while it was decoded");
    }
  }
  return !piece.empty();
}

// Includes a skipped byte-order mark.
std::uint64_t TextFileDecoder::bytes_read() const { return state_->offset; }

std::uint64_t TextFileDecoder::size() const { return state_->size; }

// The views point into `text`, which must outlive them. "a\r\nb" gives "a\r\n" and "b", and "a\n"
// gives one line, without an empty one after it. Matching byte by byte is sound in UTF-8, where a
// lead byte never occurs inside another character.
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
