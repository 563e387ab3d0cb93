/*
 * Ends unsupported items with a single issue, opening a session just to record it and finish.
 */
#include "larkspan/adapters/format_adapter.hpp"


namespace larkspan {

ArtifactResult UnsupportedAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  session.add_issue(IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT);
  return session.finish();
}

}  // namespace larkspan
