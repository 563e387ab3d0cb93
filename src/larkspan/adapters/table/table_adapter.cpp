/*
 * Chooses the reader for a table by its suffix and runs it on a session whose finish gives the
 * result; repair of generated tables is handed on to the remediation code.
 */
#include "larkspan/adapters/table/table_adapter.hpp"

#include "larkspan/adapters/table/delimited_table.hpp"
#include "larkspan/adapters/table/table_remediation.hpp"
#include "larkspan/adapters/table/workbook_table.hpp"
#include "larkspan/base/unicode_text.hpp"

namespace larkspan {

ArtifactResult TableAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  // Folding makes ".CSV" match ".csv"; an extension that is not valid UTF-8 is compared as it
  // stands.
  const std::string suffix = is_valid_utf8(item.extension) ? case_fold(item.extension) : item.extension;
  if (suffix == ".csv" || suffix == ".tsv") {
    process_delimited(session);
  } else {
    process_workbook(session);
  }
  return session.finish();
}

bool TableAdapter::remediate_residuals(AdapterContext& context, const InventoryItem& item, ArtifactResult& result,
                                       const std::vector<Issue>& issues) {
  return remediate_generated_tables(context, item, result, issues);
}

}  // namespace larkspan
