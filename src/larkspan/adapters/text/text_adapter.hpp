// De-identifies plain text (.txt, .md) line by line into one UTF-8 output in which every
// non-empty line carries its trace identifier.
#pragma once

#include "larkspan/adapters/format_adapter.hpp"

namespace larkspan {

class TextAdapter : public FormatAdapter {
 public:
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;
};

}  // namespace larkspan
