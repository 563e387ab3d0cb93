// De-identifies plain text (.txt, .md) line by line into one UTF-8 output in which every
// non-empty line carries its trace identifier.
#pragma once

#include <cstddef>

#include "larkspan/adapters/format_adapter.hpp"

namespace larkspan {

// Lines detected and checked together: enough to fill the model's batches, few enough that a
// file's lines in flight stay small.
inline constexpr std::size_t TEXT_BATCH_LINES = 256;

class TextAdapter : public FormatAdapter {
 public:
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;
};

}  // namespace larkspan
