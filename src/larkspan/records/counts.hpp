// Counts per entity type, kept in the order their keys were first met.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan {

// A small map that keeps its keys in the order they were first inserted (nlohmann's
// ordered_map cannot be copy-assigned). Lookups are linear: these maps hold a few dozen keys.
template <typename Value>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<std::string, Value>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(std::initializer_list<value_type> items) {
    for (const value_type& item : items) (*this)[item.first] = item.second;
  }

  Value& operator[](std::string_view key) {
    if (auto it = find(key); it != items_.end()) return it->second;
    items_.emplace_back(std::string(key), Value{});
    return items_.back().second;
  }
  const Value& at(std::string_view key) const {
    if (auto it = find(key); it != items_.end()) return it->second;
    throw std::out_of_range("no such key: " + std::string(key));
  }
  iterator find(std::string_view key) {
    return std::find_if(items_.begin(), items_.end(), [key](const value_type& item) { return item.first == key; });
  }
  const_iterator find(std::string_view key) const {
    return std::find_if(items_.begin(), items_.end(), [key](const value_type& item) { return item.first == key; });
  }
  bool contains(std::string_view key) const { return find(key) != items_.end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool operator==(const InsertionOrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

// Counts per entity type value, in the order their keys were first met.
using Counts = InsertionOrderedMap<std::int64_t>;

// Sums per key; keys in the order first met.
Counts merge_counts(std::initializer_list<std::reference_wrapper<const Counts>> parts);
Counts merge_counts(const std::vector<Counts>& parts);

}  // namespace larkspan
