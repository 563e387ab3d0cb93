// A map bounded by entry count that evicts its least recently used entry as soon as an
// insertion exceeds the bound. Not thread-safe: its owner is used by one thread at a time.
//
// Entries live in slots that are reused when the cache is full, keys and values assigned into the
// evicted slot's storage; the index is one open-addressing array of slot numbers, each with the
// low half of its key's hash. A full cache therefore inserts without allocating (beyond what a
// larger key or value needs), and a lookup touches the index and, almost always, only the slot it
// finds: probes and removals read the hashes beside the slot numbers, not the slots.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan {

template <typename Value>
class LruCache {
 public:
  // max_items must be at least 1.
  explicit LruCache(std::size_t max_items) : max_items_(max_items) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The entry marked most recently used, or null. The pointer is valid until the next insert.
  Value* find(std::string_view key) { return find(key, hash_of(key)); }
  // The same with the key's `hash_of`, for a caller that looks a key up and later inserts it.
  Value* find(std::string_view key, std::size_t hash) {
    const std::uint32_t slot = lookup(key, hash);
    if (slot == NONE) return nullptr;
    make_newest(slot);
    return &slots_[slot].value;
  }

  // Inserts or replaces, makes the entry most recently used and evicts beyond the bound.
  Value& insert_or_assign(std::string_view key, Value&& value) {
    return insert(key, hash_of(key), [&value](Value& slot) { slot = std::move(value); });
  }
  // The same with a copy, assigned into the entry it replaces or evicts so that a value type
  // whose assignment keeps its storage (strings, vectors) reuses it.
  Value& insert_or_assign(std::string_view key, const Value& value) {
    return insert_or_assign(key, hash_of(key), value);
  }
  // `hash` must be `hash_of(key)`.
  Value& insert_or_assign(std::string_view key, std::size_t hash, const Value& value) {
    return insert(key, hash, [&value](Value& slot) { slot = value; });
  }

  static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  bool contains(std::string_view key) const { return lookup(key, hash_of(key)) != NONE; }
  std::size_t size() const { return slots_.size() - free_.size(); }
  std::size_t max_items() const { return max_items_; }

  void clear() {
    slots_.clear();
    free_.clear();
    index_.clear();
    oldest_ = NONE;
    newest_ = NONE;
  }

 private:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  struct Slot {
    std::string key;
    Value value{};
    std::size_t hash = 0;
    std::uint32_t older = NONE;
    std::uint32_t newer = NONE;
  };

  struct IndexEntry {
    std::uint32_t slot = NONE;
    std::uint32_t low_hash = 0;  // the index is never larger than 2^32, so this holds the home
  };

  std::size_t mask() const { return index_.size() - 1; }
  std::size_t home(const IndexEntry& entry) const { return entry.low_hash & mask(); }

  std::uint32_t lookup(std::string_view key, std::size_t hash) const {
    if (index_.empty()) return NONE;
    const auto low_hash = static_cast<std::uint32_t>(hash);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const IndexEntry& entry = index_[at];
      if (entry.slot == NONE) return NONE;
      if (entry.low_hash == low_hash && slots_[entry.slot].hash == hash && slots_[entry.slot].key == key) {
        return entry.slot;
      }
    }
  }

  template <typename Assign>
  Value& insert(std::string_view key, std::size_t hash, Assign assign) {
    std::uint32_t slot = lookup(key, hash);
    if (slot != NONE || size() >= max_items_) {
      // The entry replaced (or, when full, the least recently used one) leaves the index and the
      // order before its storage is overwritten, so a failed assignment never leaves a
      // half-assigned value reachable.
      if (slot == NONE) slot = oldest_;
      unindex(slot);
      unlink(slot);
      free_.push_back(slot);
    } else if (free_.empty()) {
      slots_.emplace_back();
      free_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
    }
    slot = free_.back();
    Slot& target = slots_[slot];
    target.key.assign(key);
    assign(target.value);
    free_.pop_back();
    target.hash = hash;
    link_newest(slot);
    index(slot);
    return target.value;
  }

  void index(std::uint32_t slot) {
    // At most half full, so probes stay short.
    if (size() * 2 > index_.size()) {
      std::size_t capacity = index_.empty() ? 16 : index_.size();
      while (size() * 2 > capacity) capacity *= 2;
      index_.assign(capacity, IndexEntry{});
      for (std::uint32_t live = oldest_; live != NONE; live = slots_[live].newer) place(live);
      return;  // `slot` is already linked, so the rebuild placed it
    }
    place(slot);
  }

  void place(std::uint32_t slot) {
    const std::size_t hash = slots_[slot].hash;
    std::size_t at = hash & mask();
    while (index_[at].slot != NONE) at = (at + 1) & mask();
    index_[at] = IndexEntry{slot, static_cast<std::uint32_t>(hash)};
  }

  // Removes a slot from the index, moving later entries of its probe run back into the gap.
  void unindex(std::uint32_t slot) {
    std::size_t gap = slots_[slot].hash & mask();
    while (index_[gap].slot != slot) gap = (gap + 1) & mask();
    for (std::size_t at = (gap + 1) & mask(); index_[at].slot != NONE; at = (at + 1) & mask()) {
      const std::size_t entry_home = home(index_[at]);
      // The entry may fill the gap unless its home lies cyclically within (gap, at].
      const bool stays = gap <= at ? (entry_home > gap && entry_home <= at) : (entry_home > gap || entry_home <= at);
      if (!stays) {
        index_[gap] = index_[at];
        gap = at;
      }
    }
    index_[gap] = IndexEntry{};
  }

  void unlink(std::uint32_t slot) {
    Slot& entry = slots_[slot];
    (entry.older != NONE ? slots_[entry.older].newer : oldest_) = entry.newer;
    (entry.newer != NONE ? slots_[entry.newer].older : newest_) = entry.older;
    entry.older = NONE;
    entry.newer = NONE;
  }

  void link_newest(std::uint32_t slot) {
    Slot& entry = slots_[slot];
    entry.older = newest_;
    entry.newer = NONE;
    (newest_ != NONE ? slots_[newest_].newer : oldest_) = slot;
    newest_ = slot;
  }

  void make_newest(std::uint32_t slot) {
    if (slot == newest_) return;
    unlink(slot);
    link_newest(slot);
  }

  // Slots in chunks of a fixed power-of-two size: stable addresses (a returned reference survives
  // later insertions that add slots), and a slot is found with a shift and a mask.
  class SlotStore {
   public:
    Slot& operator[](std::size_t slot) { return (*chunks_[slot >> CHUNK_BITS])[slot & (CHUNK - 1)]; }
    const Slot& operator[](std::size_t slot) const { return (*chunks_[slot >> CHUNK_BITS])[slot & (CHUNK - 1)]; }
    std::size_t size() const { return size_; }
    // Makes one more (default) slot part of the store.
    void emplace_back() {
      if (size_ == chunks_.size() * CHUNK) chunks_.push_back(std::make_unique<std::array<Slot, CHUNK>>());
      ++size_;
    }
    void clear() {
      chunks_.clear();
      size_ = 0;
    }

   private:
    static constexpr std::size_t CHUNK_BITS = 6;
    static constexpr std::size_t CHUNK = std::size_t{1} << CHUNK_BITS;
    std::vector<std::unique_ptr<std::array<Slot, CHUNK>>> chunks_;
    std::size_t size_ = 0;
  };

  std::size_t max_items_;
  SlotStore slots_;
  // Slots not holding an entry (only while an insertion is under way, or after one failed).
  std::vector<std::uint32_t> free_;
  std::vector<IndexEntry> index_;
  std::uint32_t oldest_ = NONE;
  std::uint32_t newest_ = NONE;
};

}  // namespace larkspan
