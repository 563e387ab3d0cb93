// A map bounded by entry count that evicts its least recently used entry as soon as an
// insertion exceeds the bound. Not thread-safe: its owner is used by one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace larkspan {

template <typename Value>
class LruCache {
 public:
  // max_items must be at least 1.
  explicit LruCache(std::size_t max_items) : max_items_(max_items) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The entry marked most recently used, or null. The pointer is valid until the next insert.
  Value* find(std::string_view key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, found->second);
    return &found->second->second;
  }

  // Inserts or replaces, makes the entry most recently used and evicts beyond the bound.
  Value& insert_or_assign(std::string key, Value&& value) {
    return insert(std::move(key), [&value](Value& slot) { slot = std::move(value); },
                  [&value] { return std::move(value); });
  }
  // The same with a copy, assigned into the entry it replaces or evicts so that a value type
  // whose assignment keeps its storage (strings, vectors) reuses it.
  Value& insert_or_assign(std::string key, const Value& value) {
    return insert(std::move(key), [&value](Value& slot) { slot = value; }, [&value] { return value; });
  }

  bool contains(std::string_view key) const { return index_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  std::size_t max_items() const { return max_items_; }
  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Entries = std::list<std::pair<std::string, Value>>;
  template <typename Assign, typename Make>
  Value& insert(std::string key, Assign assign, Make make) {
    if (Value* existing = find(key)) {
      assign(*existing);
      return *existing;
    }
    if (entries_.size() >= max_items_) {
      // Full: the least recently used entry and its index node take the new key and value, so a
      // full cache inserts without allocating list or index nodes.
      auto node = index_.extract(entries_.front().first);
      entries_.splice(entries_.end(), entries_, entries_.begin());
      entries_.back().first = std::move(key);
      assign(entries_.back().second);
      node.key() = entries_.back().first;
      node.mapped() = std::prev(entries_.end());
      index_.insert(std::move(node));
      return entries_.back().second;
    }
    entries_.emplace_back(std::move(key), make());
    index_.emplace(entries_.back().first, std::prev(entries_.end()));
    return entries_.back().second;
  }

  std::size_t max_items_;
  Entries entries_;  // least recently used first
  // Keys view the strings held by the list nodes, which never move.
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace larkspan
