#include "larkspan/verify/dicom_output_reader.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/detect/model_detector.hpp"
#include "larkspan/dicom/dicom_character_sets.hpp"
#include "larkspan/dicom/dicom_coded_values.hpp"
#include "larkspan/dicom/dicom_frames.hpp"
#include "larkspan/dicom/dicom_identity_marks.hpp"
#include "larkspan/dicom/dicom_values.hpp"
#include "larkspan/verify/pixel_inspection.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 11> TEXT_SURFACE_VRS = {"AE", "AS", "CS", "DA", "DT", "LO",
                                                               "LT", "PN", "SH", "ST", "UC"};

bool is_text_surface_vr(std::string_view vr) {
  return vr == "UR" || vr == "UT" || std::find(TEXT_SURFACE_VRS.begin(), TEXT_SURFACE_VRS.end(), vr) != TEXT_SURFACE_VRS.end();
}

void open_output(const fs::path& path, DcmFileFormat& file) {
  static std::once_flag once;
  // Diagnostics of the reader must not print anything a file holds.
  std::call_once(once, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
  std::ifstream in(path, std::ios::binary);
  char head[132] = {};
  if (!in.read(head, sizeof head) || std::string_view(head + 128, 4) != "DICM") {
    throw ParserSafetyError("no DICOM file signature");
  }
  if (file.loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly).bad() ||
      file.loadAllDataIntoMemory().bad()) {
    throw ParserSafetyError("DICOM output unreadable");
  }
  try {
    convert_dicom_text_to_utf8(*file.getDataset());
  } catch (const ParserSafetyError&) {
    throw UnsupportedFormatError("DICOM output text not decodable");
  }
}

// Every element of the item and the items of its sequences, depth first.
void each_element(DcmItem& item, const std::function<void(DcmElement&)>& visit) {
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement& element = *item.getElement(i);
    visit(element);
    if (element.ident() == EVR_SQ) {
      auto& sequence = static_cast<DcmSequenceOfItems&>(element);
      for (unsigned long j = 0; j < sequence.card(); ++j) each_element(*sequence.getItem(j), visit);
    }
  }
}

// Values the writer and the adapter put into every instance, which name no one: the writer's own
// implementation version and the two identity marks at the top level, when they hold exactly
// what the program writes (the container check holds the identity flag to its exact value).
// Anything else in these elements is read like any other value.
bool is_program_mark(DcmItem& meta, DcmItem& dataset, DcmElement& element, std::string_view text) {
  DcmElement* found = nullptr;
  const auto top_level = [&element, &found](DcmItem& item, const DcmTagKey& key) {
    return item.findAndGetElement(key, found, OFFalse).good() && found == &element;
  };
  if (top_level(meta, DCM_ImplementationVersionName)) return text == OFFIS_DTK_IMPLEMENTATION_VERSION_NAME;
  if (top_level(dataset, DCM_PatientIdentityRemoved)) {
    return text == IDENTITY_REMOVED_COMPLETE || text == IDENTITY_REMOVED_SELECTED;
  }
  if (top_level(dataset, DCM_DeidentificationMethod)) {
    return text == DEIDENTIFICATION_METHOD_COMPLETE || text == DEIDENTIFICATION_METHOD_SELECTED;
  }
  return false;
}

std::string text_of(DcmItem& item, const DcmTagKey& key) {
  OFString value;
  if (item.findAndGetOFStringArray(key, value).bad()) return "";
  return std::string(value.c_str(), value.length());
}

void read_loaded_surfaces(DcmFileFormat& file, const TextSurfaceSink& sink) {
  std::vector<TextSurface> surfaces;
  std::size_t number = 0;
  const auto visit = [&](DcmElement& element) {
    ++number;
    if (element.ident() == EVR_SQ || !is_text_surface_vr(DcmVR(element.ident()).getValidVRName())) return;
    // The encoding's name, which the writer sets; it names no one.
    if (element.getTag() == DCM_SpecificCharacterSet) return;
    OFString value;
    if (element.getOFStringArray(value).bad()) throw ParserSafetyError("DICOM output value unreadable");
    std::string text(value.c_str(), value.length());
    if (!is_valid_utf8(text)) throw UnsupportedFormatError("DICOM output text is not valid UTF-8");
    if (is_program_mark(*file.getMetaInfo(), *file.getDataset(), element, text)) return;
    const std::string vr = DcmVR(element.ident()).getValidVRName();
    const std::string keyword = DcmTag(element.getTag()).getTagName();
    // Each value of a multi-valued element on its own, as de-identification read it: joined,
    // the neighbouring values gave the model context the repair never saw, and the file was
    // withheld for a finding that no value holds.
    for (std::string& single : dicom_element_values(element)) {
      if (single.empty()) continue;
      const bool coded = is_coded_dicom_value(vr, keyword, single);
      surfaces.push_back({"dicom-metadata:" + std::to_string(number), std::move(single),
                          coded ? AllowedEntityTypes(non_model_entity_types()) : std::nullopt});
    }
  };
  each_element(*file.getMetaInfo(), visit);
  each_element(*file.getDataset(), visit);
  // An instance's text is small; it is read whole before the first surface goes out, so a
  // value that fails to decode fails the output before anything is scanned.
  for (TextSurface& surface : surfaces) {
    if (!sink(surface)) break;
  }
}

std::vector<IssueCode> loaded_container_issues(DcmFileFormat& file, const EntityTypeSet& selected_entity_types) {
  DcmDataset& dataset = *file.getDataset();
  std::vector<IssueCode> issues;

  bool private_found = false;
  each_element(dataset, [&](DcmElement& element) { private_found |= element.getTag().getGroup() % 2 == 1; });
  if (private_found) issues.push_back(IssueCode::DICOM_PRIVATE_TAG_REMAINS);

  const bool complete = selected_entity_types.size() == ENTITY_TYPE_ENUMERATION.size();
  if (upper_case(text_of(dataset, DCM_PatientIdentityRemoved)) != (complete ? "YES" : "NO")) {
    issues.push_back(IssueCode::DICOM_IDENTITY_FLAG_MISSING);
  }

  return issues;
}

std::vector<Issue> loaded_visual_issues(DcmFileFormat& file, PixelInspector* inspector, ArtifactResult& result) {
  DcmDataset& dataset = *file.getDataset();
  if (!dataset.tagExists(DCM_PixelData)) return {};
  const std::string modality = upper_case(trim_whitespace(text_of(dataset, DCM_Modality)));
  const bool volumetric = modality == "CT" || modality == "MR" || modality == "PT";
  std::vector<Issue> issues;
  try {
    if (inspector == nullptr) throw UnsupportedFormatError("no vision engine to inspect DICOM pixels");
    DcmElement* element = nullptr;
    Uint8* data = nullptr;
    // Outputs are written uncompressed; compressed pixel data here is not an output of ours.
    if (dataset.getOriginalXfer() != EXS_LittleEndianExplicit || dataset.findAndGetElement(DCM_PixelData, element).bad() ||
        element->getUint8Array(data).bad() || data == nullptr) {
      throw ParserSafetyError("DICOM output pixel data unreadable");
    }
    const DicomSampleLayout layout = declared_sample_layout(dataset);
    const std::string photometric = upper_case(trim_whitespace(text_of(dataset, DCM_PhotometricInterpretation)));
    DicomFrames frames(data, element->getLength(), layout);
    const std::vector<cv::Mat>& views = frames.views();
    for (std::size_t i = 0; i < views.size(); ++i) {
      const Json locator{{"surface", "dicom-pixels"}, {"frame", static_cast<std::int64_t>(i + 1)}};
      std::vector<Issue> found =
          inspector->inspect(dicom_preview_image(views[i], photometric), locator, !volumetric, false, result);
      issues.insert(issues.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  } catch (const std::exception&) {
    if (!is_recoverable_runtime_failure(std::current_exception())) throw;
    // Any failure to decode or look ends the pixel check of this output, closed.
    issues.push_back(Issue::from_code(IssueCode::OUTPUT_DICOM_PIXEL_REOPEN_FAILED, result.source_file_id, std::nullopt,
                                      Json::object(), failure_kind_name(std::current_exception())));
  }
  return issues;
}

class OpenedDicomOutput : public OpenedOutput {
 public:
  explicit OpenedDicomOutput(const fs::path& path) { open_output(path, file_); }
  void read_surfaces(const TextSurfaceSink& sink) override { read_loaded_surfaces(file_, sink); }
  std::vector<IssueCode> container_issues(const EntityTypeSet& selected_entity_types) override {
    return loaded_container_issues(file_, selected_entity_types);
  }
  std::vector<Issue> visual_issues(PixelInspector* inspector, ArtifactResult& result) override {
    return loaded_visual_issues(file_, inspector, result);
  }

 private:
  DcmFileFormat file_;
};

}  // namespace

void DicomOutputReader::read_surfaces(const fs::path& path, const TextSurfaceSink& sink) const {
  OpenedDicomOutput(path).read_surfaces(sink);
}

std::vector<IssueCode> DicomOutputReader::container_issues(const fs::path& path,
                                                           const EntityTypeSet& selected_entity_types) const {
  return OpenedDicomOutput(path).container_issues(selected_entity_types);
}

std::vector<Issue> DicomOutputReader::visual_issues(const fs::path& path, PixelInspector* inspector,
                                                    ArtifactResult& result) const {
  return OpenedDicomOutput(path).visual_issues(inspector, result);
}

std::unique_ptr<OpenedOutput> DicomOutputReader::open(const fs::path& path) const {
  return std::make_unique<OpenedDicomOutput>(path);
}

}  // namespace larkspan
