/*
 * Packs identifiers end to end and finds each again from two neighbouring end offsets.
 */
#include "larkspan/records/trace_id_list.hpp"

namespace larkspan {

TraceIdList::TraceIdList(std::initializer_list<std::string_view> ids) {
  for (const std::string_view id : ids) push_back(id);
}

TraceIdList::TraceIdList(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) push_back(id);
}

void TraceIdList::push_back(std::string_view id) {
  characters_.append(id);
  // Read after the append, so an empty id repeats the previous end.
  ends_.push_back(characters_.size());
}

void TraceIdList::clear() noexcept {
  characters_.clear();
  ends_.clear();
}

// The index must be below size(). With "ab" and "cde" the ends are 2 and 5, so view(1) takes 3
// characters from 2.
std::string_view TraceIdList::view(std::size_t index) const {
  const std::uint64_t start = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(characters_).substr(start, ends_[index] - start);
}

}  // namespace larkspan
