// How a returned result file is read as text: UTF-8, a leading byte-order mark dropped, every
// byte that is not part of a well-formed character read as U+FFFD. Agents write what they like,
// so a stray byte must not stop a restore; it only cannot match anything.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace larkspan {

// Hands the file's text to `sink` in pieces of valid UTF-8 (a character is never split between
// pieces), reading one bounded chunk at a time. Throws std::system_error when it cannot be read.
void read_result_text(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink);

// Each line with its own terminator (LF, CR LF or CR; the last line may have none), from pieces
// of text such as read_result_text gives; memory holds one line.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view line)> sink) : sink_(std::move(sink)) {}
  void feed(std::string_view text);
  // Hands over a last line without a terminator.
  void finish();

 private:
  std::function<void(std::string_view)> sink_;
  std::string line_;
  bool after_cr_ = false;  // the line ended at CR; a LF next belongs to it
};

// `bytes` with every maximal malformed sequence replaced by U+FFFD; `final` false keeps an
// incomplete character at the end out of the result and in `rest`.
std::string repair_utf8(std::string_view bytes, bool final, std::string* rest = nullptr);

}  // namespace larkspan
