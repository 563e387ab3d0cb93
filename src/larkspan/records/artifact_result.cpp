/*
 * Converts release dispositions to their stored text and back through one array, where the enum's
 * numeric value is the index.
 */
#include "larkspan/records/artifact_result.hpp"

#include <array>
#include <stdexcept>

namespace larkspan {
namespace {

// Same order as the enum: EXPORTED is 0, NOT_EXPORTED is 2. Reordering one side alone would change
// the meaning of stored results.
constexpr std::array<std::string_view, 3> RELEASE_DISPOSITION_TEXT = {"EXPORTED", "EXPORTED_WITH_OMISSIONS",
                                                                      "NOT_EXPORTED"};

}  // namespace

std::string_view to_string(ReleaseDisposition value) {
  // at() throws std::out_of_range for a value cast from outside the enum.
  return RELEASE_DISPOSITION_TEXT.at(static_cast<std::size_t>(value));
}

ReleaseDisposition release_disposition_from_string(std::string_view text) {
  for (std::size_t i = 0; i < RELEASE_DISPOSITION_TEXT.size(); ++i) {
    if (RELEASE_DISPOSITION_TEXT[i] == text) return static_cast<ReleaseDisposition>(i);
  }
  throw std::invalid_argument("unknown release disposition: " + std::string(text));
}

}  // namespace larkspan
