// Turns detected sensitive spans into their replacements and records each replacement so that it
// can be restored later. Dates move by their case's keyed shift and keep their written form;
// everything else becomes a keyed pseudonym.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "larkspan/records/entity.hpp"
#include "larkspan/records/enums.hpp"

namespace larkspan {

class EncryptedTraceVault;
class MappingJournal;
class TraceFactory;

// Moves a date written in one of the four forms (ISO "2024-01-05", Chinese "2024年1月5日",
// US "01/05/24", DICOM "20240105"; see the source) by `shift_days`, keeping its style and
// any suffix; digits come back as ASCII. The value is trimmed first. nullopt when no form
// matches the whole value, when the matched date is not a real calendar date in years 1 to 9999
// (later forms are then not tried), or when the shifted date leaves that range.
std::optional<std::string> shift_date_text(std::string_view value, int shift_days);

// Lower-case hex HMAC-SHA256 under the project key of the type value, one zero character and
// the identity normal form of the original: the key under which vault and journal file a
// replacement.
std::string original_value_hash(const TraceFactory& trace_factory, EntityType entity_type,
                                std::string_view original);

// One per de-identification run, used by that run's worker thread only. It borrows the trace
// factory, the vault and the journal (which may be absent); all must outlive it.
//
// No input fails: an unshiftable date or an unknown type becomes a "SENSITIVE" pseudonym.
// Failures of the journal or the vault propagate unchanged.
class Pseudonymizer {
 public:
  Pseudonymizer(const TraceFactory& trace_factory, EncryptedTraceVault& vault,
                MappingJournal* mapping_journal = nullptr);

  // A DATE gets its shifted form when it can be shifted, else its pseudonym; every other type
  // gets its pseudonym. A replacement beginning with PSEUDONYM_MARK ("LK_") therefore marks an
  // unshiftable date.
  // With `record`, the replacement goes to the journal through record_mapping.
  std::string replacement_for(const Entity& entity, std::string_view case_key, bool record = true);

  // Files the replacement in the journal (nothing without one). Only a DATE with a non-empty
  // case key carries a case identifier; the vault is not written.
  void record_mapping(EntityType entity_type, std::string_view original, std::string_view replacement,
                      std::string_view case_key = {});

  // For replacements a format constrains and the caller computed (a numeric DICOM UID): files
  // the pair in the vault (the first replacement for a type and original stays) and in the
  // journal, without a case identifier.
  void record_custom_mapping(EntityType entity_type, std::string_view original, std::string_view replacement);

  struct TransformedText {
    std::string text;
    // The given entities with `replacement` set, in ascending offset order; offsets still refer
    // to the text passed in.
    std::vector<Entity> entities;
  };

  // Replaces each entity's span (code-point offsets into `text`) by replacement_for, working from
  // the end of the text backwards so that the journal records in that order. Throws
  // std::invalid_argument when an entity lies outside the text or two entities overlap: a
  // partial splice could leave part of an original in place.
  TransformedText transform_text(std::string_view text, std::vector<Entity> entities, std::string_view case_key);

  std::string _original_hash(EntityType entity_type, std::string_view original) const;
  std::optional<std::string> _shift_date(std::string_view value, std::string_view case_key) const;

 private:
  const TraceFactory& trace_factory_;
  EncryptedTraceVault& vault_;
  MappingJournal* mapping_journal_;
  // Replacements filed lately (type, original, replacement and case key), forgotten all at once
  // when there are this many. The journal keeps one row for each, so filing one again changes
  // nothing; tables repeat names and dates row after row, and each filing costs two keyed hashes,
  // a sealing and an index lookup.
  static constexpr std::size_t RECENTLY_RECORDED_ITEMS = 16384;
  std::unordered_set<std::string> recently_recorded_;
  std::string recorded_key_;  // reused, so that a repeat allocates nothing
};

}  // namespace larkspan
