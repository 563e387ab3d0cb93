// De-identifies tables (.csv, .tsv and workbooks) cell by cell. Every table is rebuilt from cell
// values only: each output row starts with its row trace identifier under TRACE_HEADER, formulas
// never survive as formulas, and nothing but values is carried over. Generated tables whose
// independent scan still finds residuals can be repaired in place (remediate_residuals).
#pragma once

#include "larkspan/adapters/format_adapter.hpp"

namespace larkspan {

class TableAdapter : public FormatAdapter {
 public:
  // .csv and .tsv are read as delimited text, every other table suffix (.xlsx, .xlsm, .xls,
  // .xlsb) as a workbook.
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;

  bool offers_residual_remediation() const override { return true; }
  // Repairs the cells named by INDEPENDENT_RESIDUAL_SCAN_FAILED issues in the generated tables;
  // declines (false, nothing changed) for any other issue, surface or output.
  bool remediate_residuals(AdapterContext& context, const InventoryItem& item, ArtifactResult& result,
                           const std::vector<Issue>& issues) override;
};

}  // namespace larkspan
