// An immutable text whose copies share one stored copy, for the names that every finding carries
// (rule ids): copying one costs two pointers instead of an allocation.
#pragma once

#include <compare>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace larkspan {

// Equal texts are stored once, for the life of the program, up to a bound on their number and
// length (names come from the rule pack, the model's labels and column headers: few distinct
// ones); past the bound a text is an ordinary shared copy, so no input can grow the store
// without limit. Thread-safe.
class InternedString {
 public:
  InternedString();
  // Implicit, as std::string's own constructors are.
  InternedString(std::string_view text);
  InternedString(const std::string& text) : InternedString(std::string_view(text)) {}
  InternedString(const char* text) : InternedString(std::string_view(text)) {}
  // Copies only: a moved-from value would hold no text at all.
  InternedString(const InternedString&) = default;
  InternedString& operator=(const InternedString&) = default;

  const std::string& str() const noexcept { return *text_; }
  operator const std::string&() const noexcept { return *text_; }
  std::string_view view() const noexcept { return *text_; }
  const char* c_str() const noexcept { return text_->c_str(); }
  std::size_t size() const noexcept { return text_->size(); }
  bool empty() const noexcept { return text_->empty(); }

  friend bool operator==(const InternedString& a, const InternedString& b) noexcept {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend bool operator==(const InternedString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const InternedString& a, const std::string& b) noexcept { return *a.text_ == b; }
  friend bool operator==(const InternedString& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const InternedString& a, const InternedString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& out, const InternedString& text) { return out << *text.text_; }

 private:
  // Stored texts are held without ownership (no count to update on copy); the others own theirs.
  std::shared_ptr<const std::string> text_;
};

}  // namespace larkspan
