/*
 * Adds count maps key by key into a new map, leaving the inputs untouched; no parts give an empty
 * map.
 */
#include "larkspan/records/counts.hpp"

namespace larkspan {

Counts merge_counts(const std::vector<Counts>& parts) {
  Counts merged;
  for (const Counts& part : parts) {
    // A new key starts at 0, so {A:2} and {B:1, A:3} give {A:5, B:1}.
    for (const auto& [key, value] : part) merged[key] += value;
  }
  return merged;
}

Counts merge_counts(std::initializer_list<std::reference_wrapper<const Counts>> parts) {
  Counts merged;
  for (const Counts& part : parts) {
    for (const auto& [key, value] : part) merged[key] += value;
  }
  return merged;
}

}  // namespace larkspan
