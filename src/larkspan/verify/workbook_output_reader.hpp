// Generated workbooks (.xlsx): one surface per non-empty cell, named by sheet, row and column,
// read through the hardened package reader as a stream; and the package itself checked for parts
// and relationships that must never ship.
#pragma once

#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class WorkbookOutputReader : public OutputReader {
 public:
  void read_surfaces(const std::filesystem::path& path, const TextSurfaceSink& sink) const override;
  bool text_only() const override { return false; }
  // openxml_container_findings, whatever the selection.
  std::vector<IssueCode> container_issues(const std::filesystem::path& path,
                                          const EntityTypeSet& selected_entity_types) const override;
};

// One ACTIVE_CONTAINER_PART_REMAINS per member whose name (case-folded) holds "vbaproject",
// "/activex/", "/embeddings/" or "/externallinks/", and one EXTERNAL_RELATIONSHIP_REMAINS per
// relationship of any ".rels" member whose TargetMode is "external" in any case. Throws for a
// package the hardened reader refuses.
std::vector<IssueCode> openxml_container_findings(const std::filesystem::path& path);

}  // namespace larkspan
