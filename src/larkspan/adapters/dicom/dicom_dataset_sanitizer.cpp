/*
 * Rewrites the values of a DICOM dataset in place. sanitize_dataset walks the items recursively,
 * drops certain sequences and bulk data, and passes the other elements except Pixel Data to
 * sanitize_element, which picks UID remapping, date shifting, age capping or text transformation
 * by VR and keyword. The case key is fixed for the object's life, so dates and texts are replaced
 * under one case, while remembered UIDs and sidecar lines build up across calls. One object should
 * therefore serve both dataset and meta header, with its sidecar lines read last.
 */
#include "larkspan/adapters/dicom/dicom_dataset_sanitizer.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <set>

#include "larkspan/adapters/dicom/dicom_attribute_rules.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "larkspan/dicom/dicom_coded_values.hpp"
#include "larkspan/dicom/dicom_values.hpp"
#include "larkspan/project/mapping_journal.hpp"
#include "larkspan/project/pseudonymizer.hpp"
#include "larkspan/project/trace_factory.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {
namespace {

std::string vr_name(const DcmElement& element) { return DcmVR(element.ident()).getValidVRName(); }

void remove_element(DcmItem& item, DcmElement* element) { delete item.remove(element); }

Json element_locator(const std::string& keyword, std::size_t value_index) {
  return Json{{"keyword", keyword}, {"value_index", static_cast<std::int64_t>(value_index)}};
}

}  // namespace

// The name belongs to the dictionary, so it is copied into a string before the read lock is
// released. An element 0018,9FFF without an entry is named "Tag_0018_9FFF", so the result is not
// empty.
std::string dicom_element_keyword(const DcmElement& element) {
  const DcmTagKey key = element.getTag();
  const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
  const DcmDictEntry* entry = dictionary.findEntry(key, nullptr);
  std::string keyword = entry != nullptr && entry->getTagName() != nullptr ? entry->getTagName() : "";
  dcmDataDict.rdunlock();
  return keyword.empty() ? unknown_tag_keyword(key.getGroup(), key.getElement()) : keyword;
}

DicomDatasetSanitizer::DicomDatasetSanitizer(ArtifactSession& session, std::string case_key)
    : session_(session), case_key_(std::move(case_key)) {}

void DicomDatasetSanitizer::sanitize_dataset(DcmItem& item, bool top_level) {
  // Removing an element shifts the indices after it, so the loop runs over saved pointers,
  // deleting at most the current one.
  std::vector<DcmElement*> snapshot;
  for (unsigned long i = 0; i < item.card(); ++i) snapshot.push_back(item.getElement(i));
  for (DcmElement* element : snapshot) {
    const std::string keyword = dicom_element_keyword(*element);
    if (is_removed_sequence_keyword(keyword)) {
      remove_element(item, element);
    } else if (is_unsupported_bulk_keyword(keyword)) {
      // The table row is the top-level form; nested bulk data cannot be processed at all.
      Issue issue = Issue::from_code(IssueCode::DICOM_UNSUPPORTED_EMBEDDED_BULK_DATA, session_.item().source_file_id,
                                     std::nullopt, Json{{"keyword", keyword}});
      // The issue is altered after creation for nested data, so it is pushed and the status raised
      // by hand below.
      if (!top_level) {
        issue.message = "Nested non-pixel bulk data must be processed separately.";
        issue.severity = Severity::CRITICAL;
        issue.status = SafetyStatus::BLOCKED;
      }
      session_.result().issues.push_back(issue);
      session_.raise_status(issue.status);
      remove_element(item, element);
    } else if (element->ident() == EVR_SQ) {
      auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
      for (unsigned long i = 0; i < sequence.card(); ++i) sanitize_dataset(*sequence.getItem(i), false);
    } else if (element->getTag() == DCM_PixelData) {
      continue;
    } else {
      sanitize_element(*element);
    }
  }
}

void DicomDatasetSanitizer::sanitize_elements(DcmItem& item) {
  for (unsigned long i = 0; i < item.card(); ++i) sanitize_element(*item.getElement(i));
}

// The order of the tests matters: PatientAge is handled before the text test, so an age is capped
// or left alone, not run through text detection. UIDs, dates and ages whose category is not
// selected stay as they are.
void DicomDatasetSanitizer::sanitize_element(DcmElement& element) {
  const std::string vr = vr_name(element);
  const std::string keyword = dicom_element_keyword(element);
  const AdapterContext& context = session_.context();
  // Names the encoding of every other value and is rewritten by the writer; a detector that
  // took "ISO_IR 100" for a name would leave an instance nothing can decode.
  if (keyword == "SpecificCharacterSet") return;
  if (vr == "UI" && !is_kept_uid_keyword(keyword)) {
    if (context.is_selected(EntityType::DEVICE_ID)) remap_uids(element, dicom_element_values(element));
  } else if (is_date_vr(vr)) {
    if (context.is_selected(EntityType::DATE)) shift_dates(element, keyword, dicom_element_values(element));
  } else if (keyword == "PatientAge") {
    if (!context.is_selected(EntityType::QUASI_IDENTIFIER)) return;
    const std::vector<std::string> values = dicom_element_values(element);
    // Several values, or none, are left untouched. A single "095Y" becomes "090Y", while "089Y"
    // yields nullopt and stays.
    if (values.size() != 1) return;
    if (const std::optional<std::string> capped = capped_patient_age(values.front())) put_dicom_element_values(element, {*capped});
  } else if (is_text_vr(vr)) {
    transform_texts(element, vr, keyword, dicom_element_values(element));
  }
}

void DicomDatasetSanitizer::remap_uids(DcmElement& element, const std::vector<std::string>& values) {
  const ProjectKey& key = session_.context().trace_factory.project_key();
  std::vector<std::string> replaced;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    // Reuses the result for a UID seen before, so the keyed hash is computed once per distinct
    // UID. The mapping is still recorded for every occurrence.
    auto known = remapped_uids_.find(value);
    if (known == remapped_uids_.end()) known = remapped_uids_.emplace(value, project_scoped_uid(key, value)).first;
    replaced.push_back(known->second);
    session_.context().pseudonymizer.record_custom_mapping(EntityType::DEVICE_ID, value, replaced.back());
  }
  put_dicom_element_values(element, replaced);
}

void DicomDatasetSanitizer::shift_dates(DcmElement& element, const std::string& keyword,
                                        const std::vector<std::string>& values) {
  AdapterContext& context = session_.context();
  std::vector<std::string> shifted = values;
  std::set<std::string> approved;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;
    const Json locator = element_locator(keyword, i + 1);
    const Entity date{EntityType::DATE, 0, static_cast<std::int64_t>(code_point_count(values[i])), values[i], 1.0,
                      Severity::HIGH, "dicom-vr", "dicom:date"};
    const std::string replacement = context.pseudonymizer.replacement_for(date, case_key_, false);
    // A replacement that starts with the pseudonym mark is no shifted date and does not fit a date
    // element. The value is blanked and reported, but keeps its position among the values.
    const bool unshiftable = replacement.starts_with(PSEUDONYM_MARK);
    shifted[i] = unshiftable ? "" : replacement;
    if (unshiftable) session_.add_issue(IssueCode::DICOM_DATE_INVALID, std::nullopt, locator);
    context.pseudonymizer.record_mapping(EntityType::DATE, values[i], replacement, case_key_);
    const std::string trace_id = session_.make_trace(TraceKind::TEXT, "dicom_element", locator, case_key_);
    if (context.mapping_journal != nullptr) {
      context.mapping_journal->bind_mapping_trace(EntityType::DATE, values[i], replacement, case_id(), trace_id);
    }
    session_.result().entity_counts[to_string(EntityType::DATE)] += 1;
    if (!shifted[i].empty()) approved.insert(shifted[i]);
    add_sidecar_line(trace_id, keyword, shifted[i]);
  }
  session_.record_approved_shifted_dates(approved);
  put_dicom_element_values(element, shifted);
}

void DicomDatasetSanitizer::transform_texts(DcmElement& element, const std::string& vr, const std::string& keyword,
                                            const std::vector<std::string>& values) {
  AdapterContext& context = session_.context();
  const std::optional<EntityType> forced = direct_identifier_category(keyword);
  const std::optional<std::string> header = forced ? std::optional<std::string>(keyword) : std::nullopt;
  std::vector<std::string> transformed = values;
  bool changed = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;
    // Coded values are checked just for the types that non_model_entity_types lists; nullopt puts
    // no such limit on other text.
    const AllowedEntityTypes entity_types =
        is_coded_dicom_value(vr, keyword, values[i]) ? AllowedEntityTypes(non_model_entity_types()) : std::nullopt;
    TransformedUnit unit = session_.transform(values[i], TraceKind::TEXT, "dicom_element",
                                              element_locator(keyword, i + 1), header, case_key_, entity_types);
    // Applies when transform returned a direct identifier unchanged: the whole value is then
    // replaced under the forced category. The entity's length is in code points, so "Zoë" spans 3
    // although it takes 4 bytes in UTF-8.
    if (forced && context.is_selected(*forced) && unit.text == values[i]) {
      const Entity entity{*forced, 0, static_cast<std::int64_t>(code_point_count(values[i])), values[i], 1.0,
                          Severity::CRITICAL, "dicom-keyword", "dicom:" + keyword};
      unit.text = context.pseudonymizer.replacement_for(entity, case_key_);
      session_.result().entity_counts[to_string(*forced)] += 1;
    }
    if (unit.text != values[i]) {
      // Must come before the move on the next line, which empties unit.text.
      add_sidecar_line(unit.trace_id, keyword, unit.text);
      transformed[i] = std::move(unit.text);
      changed = true;
    }
  }
  // An element with no changed value is not written back, so its stored form stays as it was.
  if (changed) put_dicom_element_values(element, transformed);
}

// Computed on first use and then kept, which is valid because the case key does not change after
// construction.
const std::string& DicomDatasetSanitizer::case_id() {
  if (!case_id_) case_id_ = session_.context().trace_factory.case_id(case_key_);
  return *case_id_;
}

// Takes the new value, not the original; a blanked date leaves nothing after the colon.
void DicomDatasetSanitizer::add_sidecar_line(const std::string& trace_id, const std::string& keyword,
                                             const std::string& value) {
  sidecar_lines_.push_back(trace_label(trace_id) + keyword + ": " + value);
}

}  // namespace larkspan
