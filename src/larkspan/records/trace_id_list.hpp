// The trace identifiers of one result, in the order they were made, kept in one buffer: a large
// text file makes one per line, and as separate strings each would cost about four times its
// characters. Reads as a sequence of std::string values (by value, so a loop over it may bind
// `const std::string&`).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

class TraceIdList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    const_iterator() = default;
    std::string operator*() const { return (*list_)[index_]; }
    std::string operator[](difference_type offset) const { return (*list_)[index_ + static_cast<std::size_t>(offset)]; }
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { const_iterator before = *this; ++index_; return before; }
    const_iterator& operator--() { --index_; return *this; }
    const_iterator operator--(int) { const_iterator before = *this; --index_; return before; }
    const_iterator& operator+=(difference_type offset) { index_ += static_cast<std::size_t>(offset); return *this; }
    const_iterator& operator-=(difference_type offset) { index_ -= static_cast<std::size_t>(offset); return *this; }
    friend const_iterator operator+(const_iterator at, difference_type offset) { return at += offset; }
    friend const_iterator operator+(difference_type offset, const_iterator at) { return at += offset; }
    friend const_iterator operator-(const_iterator at, difference_type offset) { return at -= offset; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    friend class TraceIdList;
    const_iterator(const TraceIdList* list, std::size_t index) : list_(list), index_(index) {}
    const TraceIdList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string;
  using size_type = std::size_t;

  TraceIdList() = default;
  TraceIdList(std::initializer_list<std::string_view> ids);
  // Implicit, as a list read back from the run state is assigned.
  TraceIdList(const std::vector<std::string>& ids);

  void push_back(std::string_view id);
  void emplace_back(std::string_view id) { push_back(id); }
  void clear() noexcept;

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string operator[](std::size_t index) const { return std::string(view(index)); }
  std::string front() const { return (*this)[0]; }
  std::string back() const { return (*this)[size() - 1]; }
  // Valid until the list next changes.
  std::string_view view(std::size_t index) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const TraceIdList& other) const = default;

 private:
  std::string characters_;
  std::vector<std::uint64_t> ends_;  // one past each identifier's last character
};

}  // namespace larkspan
