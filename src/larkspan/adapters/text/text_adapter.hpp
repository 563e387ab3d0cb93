// De-identifies plain text (.txt, .md) line by line into one UTF-8 output in which every
// non-empty line carries its trace identifier.
#pragma once

#include <cstddef>

#include "larkspan/adapters/format_adapter.hpp"

namespace larkspan {

// A block of lines detected together ends at whichever bound it reaches first.
inline constexpr std::size_t TEXT_BLOCK_LINES = 256;
inline constexpr std::size_t TEXT_BLOCK_BYTES = std::size_t{1} << 20;

class TextAdapter : public FormatAdapter {
 public:
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;
  // Hands the lines of the file's first block to the detector's prefetch.
  void prefetch(AdapterContext& context, const InventoryItem& item) override;
};

}  // namespace larkspan
