// The attribute side of DICOM de-identification for one instance: walks a dataset (and the file
// meta group) element by element, remaps UIDs, shifts dates, caps ages, sends every text value
// through detection and forces pseudonyms onto direct identifiers, collecting the sidecar lines.
#pragma once

#include <map>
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

  // Recursively: removed sequences deleted, nested unsupported bulk data deleted with a blocking
  // issue, sequences descended, pixel data skipped, every other element sanitised.
  void sanitize_dataset(DcmItem& item, bool top_level = true);
  // Every element of the item, without descending (the file meta group).
  void sanitize_elements(DcmItem& item);

  const std::vector<std::string>& sidecar_lines() const { return sidecar_lines_; }
  std::vector<std::string>& sidecar_lines() { return sidecar_lines_; }

 private:
  void sanitize_element(DcmElement& element);
  void remap_uids(DcmElement& element, const std::vector<std::string>& values);
  void shift_dates(DcmElement& element, const std::string& keyword, const std::vector<std::string>& values);
  // Coded values are checked for the types rules find only.
  void transform_texts(DcmElement& element, const std::string& vr, const std::string& keyword,
                       const std::vector<std::string>& values);
  void add_sidecar_line(const std::string& trace_id, const std::string& keyword, const std::string& value);

  // The case id of case_key_, made once for all of the instance's dates.
  const std::string& case_id();

  ArtifactSession& session_;
  std::string case_key_;
  std::optional<std::string> case_id_;
  // Each UID's project-scoped replacement, made once per instance: the file meta group repeats
  // the SOP instance UID, and references repeat the UIDs they point to.
  std::map<std::string, std::string, std::less<>> remapped_uids_;
  std::vector<std::string> sidecar_lines_;
};

}  // namespace larkspan
