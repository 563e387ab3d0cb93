// The attribute side of DICOM de-identification for one instance: walks a dataset (and the file
// meta group) element by element, remaps UIDs, shifts dates, caps ages, sends every text value
// through detection and forces pseudonyms onto direct identifiers, collecting the sidecar lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/adapters/artifact_session.hpp"

class DcmItem;
class DcmElement;

namespace larkspan {

// The keyword of an element: its data dictionary keyword, else "Tag_GGGG_EEEE".
std::string dicom_element_keyword(const DcmElement& element);

class DicomDatasetSanitizer {
 public:
  // Borrows the session, which must outlive the sanitizer; `case_key` groups the instance's
  // replacements (dates shift alike for one patient).
  DicomDatasetSanitizer(ArtifactSession& session, std::string case_key);
  DicomDatasetSanitizer(const DicomDatasetSanitizer&) = delete;
  DicomDatasetSanitizer& operator=(const DicomDatasetSanitizer&) = delete;

  // The dataset recursively (removed sequences deleted, nested unsupported bulk data deleted with
  // a blocking issue, sequences descended, pixel data skipped, every other element sanitised),
  // then every element of the file meta group without descending. The instance's text values
  // are detected as one batch once both are walked.
  void sanitize_instance(DcmItem& dataset, DcmItem& meta);

  const std::vector<std::string>& sidecar_lines() const { return sidecar_lines_; }
  std::vector<std::string>& sidecar_lines() { return sidecar_lines_; }

 private:
  // A text value waiting for the batch, with the sidecar line kept in walking order for it.
  struct QueuedText {
    DcmElement* element;
    std::string keyword;
    std::size_t value_index;     // 0-based
    std::size_t sidecar_slot;
    std::optional<EntityType> forced;
  };

  void sanitize_dataset(DcmItem& item, bool top_level);
  void sanitize_element(DcmElement& element);
  void remap_uids(DcmElement& element, const std::vector<std::string>& values);
  void shift_dates(DcmElement& element, const std::string& keyword, const std::vector<std::string>& values);
  // Coded values are checked for the types rules find only.
  void queue_texts(DcmElement& element, const std::string& vr, const std::string& keyword,
                   const std::vector<std::string>& values);
  void transform_queued_texts();
  void add_sidecar_line(const std::string& trace_id, const std::string& keyword, const std::string& value);

  ArtifactSession& session_;
  std::string case_key_;
  std::vector<std::string> sidecar_lines_;
  std::vector<QueuedText> queued_;
  std::vector<TransformRequest> requests_;  // one per queued value
};

}  // namespace larkspan
