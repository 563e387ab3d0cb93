// Turns detected sensitive spans into their replacements and records each replacement so that it
// can be restored later. Dates move by their case's keyed shift and keep their written form;
// everything else becomes a keyed pseudonym.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// What a value's replacement and filing need of the project key: its pseudonym and its
// original_value_hash, from one normalisation. Pure: any thread may compute it.
struct ValueForms {
  std::string pseudonym;
  std::string original_hash;
};
ValueForms value_forms(const TraceFactory& trace_factory, EntityType entity_type, std::string_view original);

// What a case key gives: its case identifier and its date shift.
struct CaseForms {
  std::string case_id;
  int shift_days = 0;
};
CaseForms case_forms(const TraceFactory& trace_factory, std::string_view case_key);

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
  // `forms`, when given, are the entity's value forms computed ahead (value_forms).
  std::string replacement_for(const Entity& entity, std::string_view case_key, bool record = true,
                              const ValueForms* forms = nullptr);

  // Files the replacement in the journal (nothing without one). Only a DATE with a non-empty
  // case key carries a case identifier; the vault is not written.
  void record_mapping(EntityType entity_type, std::string_view original, std::string_view replacement,
                      std::string_view case_key = {}, const ValueForms* forms = nullptr);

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
  // `forms`, when given, holds for entities[i] its value forms computed ahead, or none (an empty
  // pseudonym) where it was not computed.
  TransformedText transform_text(std::string_view text, std::vector<Entity> entities, std::string_view case_key,
                                 const std::vector<ValueForms>* forms = nullptr);

  std::string _original_hash(EntityType entity_type, std::string_view original) const;
  std::optional<std::string> _shift_date(std::string_view value, std::string_view case_key) const;

  // TraceFactory::case_id of the key, remembered with the key's date shift. The reference holds
  // until the next call.
  const std::string& case_id(std::string_view case_key) { return remembered_case(case_key).case_id; }

  // Whether the case key's forms are remembered (a read: helpers may ask while no one replaces).
  bool knows_case(std::string_view case_key) const { return cases_.contains(std::string(case_key)); }
  // Remembers forms computed elsewhere (case_forms) for the key.
  void remember_case(std::string_view case_key, CaseForms forms);

 private:
  const ValueForms& remembered_value(EntityType entity_type, std::string_view original);
  const CaseForms& remembered_case(std::string_view case_key);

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
  // Pseudonyms and hashes of values, and case forms of case keys, lately derived: a table names
  // the same patients, doctors and dates row after row, and each derivation costs a
  // normalisation and one or two keyed hashes. Forgotten all at once when full.
  static constexpr std::size_t REMEMBERED_VALUES = 16384;
  static constexpr std::size_t REMEMBERED_CASES = 4096;
  std::unordered_map<std::string, ValueForms> values_;
  std::unordered_map<std::string, CaseForms> cases_;
  std::string value_key_;  // reused for lookups
};

}  // namespace larkspan
