// The relationships of one part of an OpenXML package, read from its "_rels" part.
#pragma once

#include <string>
#include <vector>

#include "larkspan/spreadsheet/zip_package.hpp"

namespace larkspan {

struct PackageRelationship {
  std::string id;
  std::string type;
  std::string target;           // as written
  bool external = false;        // TargetMode "External" in any case
  std::string resolved_target;  // the part it names; empty for external or escaping targets
};

// In document order; none when the part has no relationship part. Throws ParserSafetyError for an
// unreadable relationship part, or a relationship without Id or with an Id seen before (which
// would make the part it names ambiguous).
std::vector<PackageRelationship> read_part_relationships(const ZipPackage& package, const std::string& part);

// The relationship of that Id, or nullptr.
const PackageRelationship* find_relationship(const std::vector<PackageRelationship>& relationships,
                                             const std::string& id);

}  // namespace larkspan
