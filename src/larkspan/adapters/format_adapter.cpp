#include "larkspan/adapters/format_adapter.hpp"


namespace larkspan {

ArtifactResult UnsupportedAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  session.add_issue("UNSUPPORTED_OR_UNSAFE_FORMAT",
                    "This file cannot be safely enumerated by this LarkSpan build and was not exported.", Severity::HIGH,
                    SafetyStatus::PARTIAL);
  return session.finish();
}

}  // namespace larkspan
