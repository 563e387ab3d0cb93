// A map bounded by entry count that evicts its least recently used entry as soon as an
// insertion exceeds the bound. Not thread-safe: its owner is used by one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace larkspan {

template <typename Value>
class LruCache {
 public:
  // max_items must be at least 1.
  explicit LruCache(std::size_t max_items) : max_items_(max_items) {}

  // The entry marked most recently used, or null. The pointer is valid until the next insert.
  Value* find(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, found->second);
    return &found->second->second;
  }

  // Inserts or replaces, makes the entry most recently used and evicts beyond the bound.
  Value& insert_or_assign(const std::string& key, Value value) {
    if (Value* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    entries_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(entries_.end()));
    while (entries_.size() > max_items_) {
      index_.erase(entries_.front().first);
      entries_.pop_front();
    }
    return entries_.back().second;
  }

  bool contains(const std::string& key) const { return index_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  std::size_t max_items() const { return max_items_; }
  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Entries = std::list<std::pair<std::string, Value>>;
  std::size_t max_items_;
  Entries entries_;  // least recently used first
  std::unordered_map<std::string, typename Entries::iterator> index_;
};

}  // namespace larkspan
