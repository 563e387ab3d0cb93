/*
 * Keeps one process-wide set of short texts behind a mutex and points each InternedString at its
 * entry. A lookup that finds or adds an entry yields a pointer without an owner; a text too long
 * or arriving at a full set gets its own counted allocation.
 */
#include "larkspan/base/interned_string.hpp"

#include <functional>
#include <mutex>
#include <unordered_set>

namespace larkspan {

namespace {

constexpr std::size_t MAX_STORED_TEXTS = 65536;
constexpr std::size_t MAX_STORED_LENGTH = 256;

// The transparent hash and equality let find() take a string_view without building a std::string
// first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct Store {
  std::mutex mutex;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;  // nodes never move
};

// Never destroyed: names may still be copied while other static objects are torn down.
Store& store() {
  static Store* const instance = new Store;
  return *instance;
}

// The aliasing constructor with an empty owner makes no control block, so the pointer stays valid
// only because stored texts are never erased.
std::shared_ptr<const std::string> unowned(const std::string& stored) {
  return std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &stored);
}

}  // namespace

InternedString::InternedString() {
  static const std::string* const empty = new std::string;
  text_ = unowned(*empty);
}

InternedString::InternedString(std::string_view text) {
  if (text.empty()) {
    *this = InternedString();
    return;
  }
  if (text.size() <= MAX_STORED_LENGTH) {
    Store& shared = store();
    const std::lock_guard lock(shared.mutex);
    auto found = shared.texts.find(text);
    // A full store still serves the texts it holds; only new ones fall through to the owned copy
    // below.
    if (found == shared.texts.end() && shared.texts.size() < MAX_STORED_TEXTS) found = shared.texts.emplace(text).first;
    if (found != shared.texts.end()) {
      text_ = unowned(*found);
      return;
    }
  }
  text_ = std::make_shared<const std::string>(text);
}

}  // namespace larkspan
