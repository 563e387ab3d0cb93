// The adapter contract: one adapter per file kind turns a source into de-identified outputs in
// the private staging tree and returns one ArtifactResult.
#pragma once

#include <vector>

#include "larkspan/adapters/artifact_session.hpp"
#include "larkspan/records/artifact_result.hpp"
#include "larkspan/records/enums.hpp"
#include "larkspan/records/inventory_item.hpp"
#include "larkspan/records/issue.hpp"

namespace larkspan {

class FormatAdapter {
 public:
  virtual ~FormatAdapter() = default;

  // Anticipated problems become issues on the result; an escaping error is turned into a
  // blocked result by the driver.
  virtual ArtifactResult process(AdapterContext& context, const InventoryItem& item) = 0;

  // Called before the file ahead of `item` is processed: may start work for `item` (its model
  // inferences on a processor that would otherwise idle) without changing anything process will
  // write or count. Never throws; does nothing by default.
  virtual void prefetch(AdapterContext& context, const InventoryItem& item) { (void)context, (void)item; }

  // Whether remediate_residuals may be asked at all.
  virtual bool offers_residual_remediation() const { return false; }
  // Rewrites only the listed staged outputs, in place and atomically, keeping every trace
  // identifier; true only when every targeted residual was found and repaired. Declines by
  // default.
  virtual bool remediate_residuals(AdapterContext& context, const InventoryItem& item, ArtifactResult& result,
                                   const std::vector<Issue>& issues) {
    (void)context, (void)item, (void)result, (void)issues;
    return false;
  }
};

// Reports files this build cannot enumerate safely and writes nothing.
class UnsupportedAdapter : public FormatAdapter {
 public:
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;
};

}  // namespace larkspan
