/*
 * Reads the relationships of one package part into a list and looks them up by Id. Reading refuses
 * empty and repeated Ids, so a lookup in such a list has at most one match. Targets inside the
 * package are resolved against the part that owns them.
 */
#include "larkspan/spreadsheet/package_relationships.hpp"

#include <algorithm>
#include <set>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/spreadsheet/xml_stream.hpp"

namespace larkspan {

std::vector<PackageRelationship> read_part_relationships(const ZipPackage& package, const std::string& part) {
  std::vector<PackageRelationship> relationships;
  const std::string rels = relationship_part_of(part);
  if (!package.contains(rels)) return relationships;
  XmlStream xml(package.open(rels));
  std::set<std::string> ids;
  while (xml.next()) {
    if (!xml.is_start("Relationship")) continue;
    PackageRelationship relationship;
    relationship.id = xml.attribute("Id").value_or("");
    // insert reports false for an Id already in the set, so one test covers both missing and
    // repeated Ids.
    if (relationship.id.empty() || !ids.insert(relationship.id).second) {
      throw ParserSafetyError("ambiguous OpenXML relationship");
    }
    relationship.type = xml.attribute("Type").value_or("");
    relationship.target = xml.attribute("Target").value_or("");
    const std::string mode = xml.attribute("TargetMode").value_or("");
    // The UTF-8 check comes before folding; a missing or malformed mode counts as internal, and
    // its target is resolved below.
    relationship.external = is_valid_utf8(mode) && case_fold(mode) == "external";
    if (!relationship.external) relationship.resolved_target = resolve_part_target(part, relationship.target);
    relationships.push_back(std::move(relationship));
  }
  return relationships;
}

// The pointer refers into the caller's vector and is valid only while that vector lives and is not
// changed.
const PackageRelationship* find_relationship(const std::vector<PackageRelationship>& relationships,
                                             const std::string& id) {
  const auto found = std::find_if(relationships.begin(), relationships.end(),
                                  [&id](const PackageRelationship& relationship) { return relationship.id == id; });
  return found != relationships.end() ? &*found : nullptr;
}

}  // namespace larkspan
