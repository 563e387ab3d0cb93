/*
 * Turns the raw bytes of a file into valid UTF-8 and then into lines. read_result_text reads chunk
 * by chunk and passes each through repair_utf8, which holds back a character cut by the chunk's
 * end so that it is completed by the next read. LineSplitter accepts such pieces in order through
 * feed() and needs one finish() after the last.
 */
#include "larkspan/restore/result_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "larkspan/base/file_descriptor.hpp"

namespace larkspan {
namespace {

constexpr std::size_t CHUNK_BYTES = 1 << 20;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed character at `at` (1..4), 0 when the bytes there are malformed and
// -1 when they are a valid but incomplete start cut off by the end of `bytes`.
int character_length(std::string_view bytes, std::size_t at) {
  // Plain char may be signed, which would make the comparisons with 0x80 and above fail.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would encode a value that fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 needs at least 90 to exceed three-byte values; F4 stops at 8F, which is U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    // Bytes that are present are judged first: E0 80 at the end is malformed, not incomplete.
    if (at + static_cast<std::size_t>(i) >= bytes.size()) return -1;
    const unsigned char next = byte(at + static_cast<std::size_t>(i));
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::string repair_utf8(std::string_view bytes, bool final, std::string* rest) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int length = character_length(bytes, at);
    if (length > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else if (length < 0 && !final) {
      if (rest != nullptr) *rest = std::string(bytes.substr(at));
      return out;
    } else {
      // A malformed lead, or a well-begun character cut short: the valid prefix counts as one
      // replacement, the byte that broke it starts afresh.
      std::size_t next = at + 1;
      // Extends over the longest prefix that could still begin a character. E4 BD 41 gives one
      // U+FFFD for E4 BD, then "A"; ED A0 80 gives three, as A0 cannot follow ED.
      while (next < bytes.size() && next < at + 4 && (static_cast<unsigned char>(bytes[next]) & 0xC0) == 0x80 &&
             character_length(bytes.substr(0, next), at) == -1) {
        ++next;
      }
      out.append(REPLACEMENT);
      at = next;
    }
  }
  if (rest != nullptr) rest->clear();
  return out;
}

void read_result_text(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink) {
  // A symbolic link as the last path component makes the open fail.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) throw_errno("cannot open " + path.string());
  std::vector<char> buffer(CHUNK_BYTES);
  std::string carried;
  bool first = true;
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read " + path.string());
    }
    // Moved into a separate string because the repair writes its new remainder to `carried` while
    // still reading these bytes.
    std::string bytes = std::move(carried);
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
    // A read may return fewer than three bytes, so the decision waits for three or for the end of
    // the file.
    if (first && (bytes.size() >= BYTE_ORDER_MARK.size() || count == 0)) {
      if (bytes.starts_with(BYTE_ORDER_MARK)) bytes.erase(0, BYTE_ORDER_MARK.size());
      first = false;
    } else if (first) {
      carried = std::move(bytes);  // too short yet to tell whether a mark begins it
      continue;
    }
    // The zero-length read also passes through here, with `final` true, so a character cut off by
    // the end of the file becomes U+FFFD instead of being lost.
    const std::string text = repair_utf8(bytes, count == 0, &carried);
    if (!text.empty()) sink(text);
    if (count == 0) return;
  }
}

void LineSplitter::feed(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A line ending in CR is held until the next character, even across pieces: "a\r" then "\nb"
    // yields "a\r\n". Any other character releases the line and is then examined itself, so "\r\r"
    // gives two lines.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        line_.append(text.substr(start, i + 1 - start));
        start = i + 1;
        sink_(line_);
        line_.clear();
        continue;
      }
      sink_(line_);
      line_.clear();
    }
    if (c == '\n') {
      line_.append(text.substr(start, i + 1 - start));
      start = i + 1;
      sink_(line_);
      line_.clear();
    } else if (c == '\r') {
      line_.append(text.substr(start, i + 1 - start));
      start = i + 1;
      after_cr_ = true;
    }
  }
  // The unfinished tail is copied, since the piece need not outlive the call.
  line_.append(text.substr(start));
}

void LineSplitter::finish() {
  // Also releases a line still held after a final CR.
  if (!line_.empty()) sink_(line_);
  line_.clear();
  after_cr_ = false;
}

}  // namespace larkspan
