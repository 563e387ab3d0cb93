#include "larkspan/adapters/table/table_adapter.hpp"

#include "larkspan/adapters/table/delimited_table.hpp"
#include "larkspan/adapters/table/table_remediation.hpp"

namespace larkspan {

ArtifactResult TableAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  if (item.extension == ".csv" || item.extension == ".tsv") {
    process_delimited(session);
  } else {
    session.add_issue(IssueCode::UNSUPPORTED_OR_UNSAFE_FORMAT);
  }
  return session.finish();
}

bool TableAdapter::remediate_residuals(AdapterContext& context, const InventoryItem& item, ArtifactResult& result,
                                       const std::vector<Issue>& issues) {
  return remediate_generated_tables(context, item, result, issues);
}

}  // namespace larkspan
