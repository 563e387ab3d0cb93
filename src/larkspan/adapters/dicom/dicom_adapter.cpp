/*
 * Turns one DICOM Part 10 file into a de-identified copy plus a text sidecar.
 * DicomAdapter::process starts a fresh DicomInstanceRun, whose run method reads strictly, removes
 * unwanted elements, lets DicomDatasetSanitizer rewrite the values, treats the pixels and writes
 * both outputs. The steps share one ArtifactSession, which gathers issues, traces and outputs, and
 * two flags that the pixel steps set and the final steps read. Order matters: the case key and the
 * instance trace come from original values, before the sanitizer replaces them.
 */
#include "larkspan/adapters/dicom/dicom_adapter.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/oflog/oflog.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "larkspan/adapters/dicom/dicom_attribute_rules.hpp"
#include "larkspan/adapters/dicom/dicom_dataset_sanitizer.hpp"
#include "larkspan/adapters/dicom/dicom_pixel_data.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/base/unicode_text.hpp"
#include "larkspan/detect/selection_filter.hpp"
#include "larkspan/dicom/dicom_character_sets.hpp"
#include "larkspan/dicom/dicom_frames.hpp"
#include "larkspan/dicom/dicom_identity_marks.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> HEAD_TOKENS = {"HEAD", "BRAIN", "FACE"};

// DCMTK's diagnostics name tags and sometimes values; nothing of a source may reach a console.
void silence_dcmtk_logging() {
  static std::once_flag once;
  std::call_once(once, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
}

// A Part 10 file has a 128-byte preamble followed by DICM. A file that cannot be opened or is
// shorter than 132 bytes fails the read and gives false.
bool has_part10_signature(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[132] = {};
  return in.read(head, sizeof head) && std::string_view(head + 128, 4) == "DICM";
}

std::string text_of(DcmItem& item, const DcmTagKey& key) {
  OFString value;
  if (item.findAndGetOFStringArray(key, value).bad()) return "";
  return std::string(value.c_str(), value.length());
}

// Refuses nesting past the bound and text that is not UTF-8 after conversion, before any unit is
// traced, so that a refused instance leaves no half-made traces behind.
void check_walkable(DcmItem& item, int depth) {
  // The dataset is depth 0 and the items of its own sequences are depth 1, so items at depth 32
  // pass and those at 33 throw. This also bounds the later recursion in remove_elements and
  // sanitize_dataset.
  if (depth > MAX_DICOM_SEQUENCE_DEPTH) throw ParserSafetyError("sequence nesting too deep");
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    if (element->ident() == EVR_SQ) {
      auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
      for (unsigned long j = 0; j < sequence.card(); ++j) check_walkable(*sequence.getItem(j), depth + 1);
    } else if (element->isAffectedBySpecificCharacterSet()) {
      OFString value;
      if (element->getOFStringArray(value).bad() || !is_valid_utf8(std::string_view(value.c_str(), value.length()))) {
        throw ParserSafetyError("text value not decodable by its character set");
      }
    }
  }
}

// Reads the instance strictly: PS3.10 signature, every value loaded now (so a length that
// overruns the file fails here), text decoded into UTF-8 by its Specific Character Set.
void read_instance(const fs::path& path, DcmFileFormat& file) {
  if (!has_part10_signature(path)) throw ParserSafetyError("no DICOM PS3.10 signature");
  // EXS_Unknown lets DCMTK take the transfer syntax from the file itself. loadFile may leave long
  // values on disk, so the second call is what brings them all in.
  if (file.loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly).bad() ||
      file.loadAllDataIntoMemory().bad()) {
    throw ParserSafetyError("DICOM dataset unreadable");
  }
  // Conversion must precede check_walkable, whose UTF-8 test would otherwise refuse valid text in
  // other character sets, such as Latin-1.
  convert_dicom_text_to_utf8(*file.getDataset());
  check_walkable(*file.getDataset(), 0);
  check_walkable(*file.getMetaInfo(), 0);
}

// Private elements at every level; overlay and curve groups too.
std::int64_t remove_elements(DcmItem& item, bool (*doomed)(const DcmTagKey&)) {
  // Counts removed elements, not their contents: a doomed sequence holding five elements goes as a
  // whole and adds 1.
  std::int64_t removed = 0;
  // Walking from the last index down keeps the indices still to visit valid after a removal.
  for (unsigned long i = item.card(); i-- > 0;) {
    DcmElement* element = item.getElement(i);
    if (doomed(element->getTag())) {
      delete item.remove(element);
      ++removed;
    } else if (element->ident() == EVR_SQ) {
      auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
      for (unsigned long j = 0; j < sequence.card(); ++j) removed += remove_elements(*sequence.getItem(j), doomed);
    }
  }
  return removed;
}

bool is_private(const DcmTagKey& key) { return key.getGroup() % 2 == 1; }
bool is_overlay_or_curve(const DcmTagKey& key) { return is_overlay_or_curve_group(key.getGroup()); }

// With FACE alone selected, a CT instance gives false and a CR instance true; a signature, barcode
// or textual type gives true for either.
bool pixel_inspection_wanted(const AdapterContext& context, std::string_view modality) {
  for (EntityType type : context.selected_entity_types) {
    if (TEXTUAL_ENTITY_TYPES.contains(type)) return true;
  }
  return context.is_selected(EntityType::SIGNATURE) || context.is_selected(EntityType::BARCODE) ||
         (context.is_selected(EntityType::FACE) && !is_volumetric_modality(modality));
}

class DicomInstanceRun {
 public:
  DicomInstanceRun(AdapterContext& context, const InventoryItem& item, const DicomFrameInspector& inspector)
      : session_(context, item), inspector_(inspector) {}

  ArtifactResult run();

 private:
  void sanitize_pixels(DcmDataset& dataset);
  // Inspects every decoded frame's preview and paints its boxes into the pixel data.
  void inspect_frames(DcmDataset& dataset, const DicomSampleLayout& geometry, bool volumetric);
  void write_instance(DcmFileFormat& file);
  void write_sidecar(const std::vector<std::string>& lines);

  ArtifactSession session_;
  const DicomFrameInspector& inspector_;
  // Starts true so that an instance without Pixel Data is still written. The pixel steps clear it
  // when the layout, frame count or decoding is refused; run then skips the DICOM output but still
  // writes the sidecar.
  bool pixel_data_written_ = true;
  // Set once inspect_frames has stored the frames, even if the inspector returned no boxes to
  // paint.
  bool pixels_rewritten_ = false;
};

ArtifactResult DicomInstanceRun::run() {
  const InventoryItem& item = session_.item();
  AdapterContext& context = session_.context();
  // A DICOMDIR is an index of other files and is itself a Part 10 file, so the signature check
  // would let it through. The UTF-8 test comes first so that upper_case is not given undecodable
  // bytes.
  if (is_valid_utf8(item.source_path.filename().string()) && upper_case(item.source_path.filename().string()) == "DICOMDIR") {
    session_.add_issue(IssueCode::DICOMDIR_REQUIRES_SERIES_FOLDER);
    return session_.finish();
  }
  DcmFileFormat file;
  try {
    read_instance(item.source_path, file);
  } catch (const std::exception&) {
    session_.add_issue(IssueCode::DICOM_PARSE_FAILED, std::nullopt, Json::object(),
                       failure_kind_name(std::current_exception()));
    return session_.finish();
  }
  DcmDataset& dataset = *file.getDataset();
  // Must be read before sanitizing, which can replace Patient ID and Patient's Name. A blank ID
  // with a filled name keys the case by the name.
  const std::string case_key =
      dicom_case_key(text_of(dataset, DCM_PatientID), text_of(dataset, DCM_PatientName), item.source_file_id);

  const std::int64_t private_removed = remove_elements(dataset, &is_private);
  const std::int64_t overlay_removed = remove_elements(dataset, &is_overlay_or_curve);
  std::int64_t sequences_removed = 0;
  // Covers the top level alone, where it counts sequences and reports bulk data. The same kinds
  // inside nested items are left to sanitize_dataset, which blocks the instance on nested bulk
  // data.
  for (unsigned long i = dataset.card(); i-- > 0;) {
    DcmElement* element = dataset.getElement(i);
    const std::string keyword = dicom_element_keyword(*element);
    if (is_removed_sequence_keyword(keyword)) {
      delete dataset.remove(element);
      ++sequences_removed;
    } else if (is_unsupported_bulk_keyword(keyword)) {
      session_.add_issue(IssueCode::DICOM_UNSUPPORTED_EMBEDDED_BULK_DATA, std::nullopt, Json{{"keyword", keyword}});
      delete dataset.remove(element);
    }
  }

  // Records the original SOP Instance UID, so it has to run before remap_uids can change it.
  const std::string trace_id = session_.make_trace(
      TraceKind::DICOM_INSTANCE, "dicom_instance",
      Json{{"sop_instance_uid", text_of(dataset, DCM_SOPInstanceUID)},
           {"instance_number", text_of(dataset, DCM_InstanceNumber)}},
      case_key);
  DicomDatasetSanitizer sanitizer(session_, case_key);
  sanitizer.sidecar_lines().push_back(trace_label(trace_id) + "DICOM instance " + item.source_file_id);
  sanitizer.sanitize_dataset(dataset);
  // The meta header repeats the SOP Instance UID; the same sanitizer gives it the same new value
  // as in the dataset.
  sanitizer.sanitize_elements(*file.getMetaInfo());

  const bool pixels_present = dataset.tagExists(DCM_PixelData);
  if (pixels_present) sanitize_pixels(dataset);

  const bool complete = context.selection_complete();
  // Set after the sanitizer has run, so that these statements are not themselves taken as text to
  // transform.
  dataset.putAndInsertString(DCM_PatientIdentityRemoved,
                             complete ? IDENTITY_REMOVED_COMPLETE.data() : IDENTITY_REMOVED_SELECTED.data());
  dataset.putAndInsertString(DCM_DeidentificationMethod, complete ? DEIDENTIFICATION_METHOD_COMPLETE.data()
                                                                  : DEIDENTIFICATION_METHOD_SELECTED.data());
  if (pixels_rewritten_ && session_.result().status != SafetyStatus::BLOCKED) {
    dataset.putAndInsertString(DCM_BurnedInAnnotation, "NO");
  }
  if (pixel_data_written_) write_instance(file);
  write_sidecar(sanitizer.sidecar_lines());

  Json& metadata = session_.result().metadata;
  metadata["private_elements_removed"] = private_removed;
  metadata["overlay_curve_elements_removed"] = overlay_removed;
  metadata["unsafe_sequences_removed"] = sequences_removed;
  metadata["pixel_data_present"] = pixels_present;
  metadata["pixel_redacted"] = pixels_rewritten_;
  metadata["uid_remapping"] = "project-scoped 2.25 UID";
  return session_.finish();
}

void DicomInstanceRun::sanitize_pixels(DcmDataset& dataset) {
  const AdapterContext& context = session_.context();
  const std::string modality = upper_case(text_of(dataset, DCM_Modality));
  const std::string head_text = upper_case(text_of(dataset, DCM_BodyPartExamined) + " " +
                                           text_of(dataset, DCM_StudyDescription));
  // A head volume can be rendered as a face in three dimensions, which painting single slices does
  // not prevent. The issue does not end the work: the pixels are still decoded below.
  if (context.is_selected(EntityType::FACE) && is_volumetric_modality(modality) &&
      std::any_of(HEAD_TOKENS.begin(), HEAD_TOKENS.end(),
                  [&](std::string_view token) { return head_text.find(token) != std::string::npos; })) {
    session_.add_issue(IssueCode::DICOM_HEAD_VOLUME_REQUIRES_DEFACING);
  }
  DicomSampleLayout geometry;
  try {
    geometry = declared_sample_layout(dataset);
  } catch (const std::exception&) {
    pixel_data_written_ = false;
    session_.add_issue(IssueCode::DICOM_PIXEL_DECODE_FAILED, std::nullopt, Json::object(),
                       failure_kind_name(std::current_exception()));
    return;
  }
  // Checked on the declared count, before decoding allocates every frame.
  if (geometry.frames > MAX_DICOM_PIXEL_FRAMES) {
    pixel_data_written_ = false;
    session_.add_issue(IssueCode::DICOM_FRAME_LIMIT_EXCEEDED);
    return;
  }
  try {
    // Needed even when the pixels will not be inspected: write_instance writes Explicit VR Little
    // Endian, which holds uncompressed samples, so compressed frames must be unpacked first.
    decode_pixel_data(dataset, geometry);
  } catch (const std::exception&) {
    pixel_data_written_ = false;
    session_.add_issue(IssueCode::DICOM_PIXEL_DECODE_FAILED, std::nullopt, Json::object(),
                       failure_kind_name(std::current_exception()));
    return;
  }
  // Here the decoded pixels are written unpainted, and since pixels_rewritten_ stays false, Burned
  // In Annotation is not set to "NO".
  if (!pixel_inspection_wanted(context, modality)) return;
  if (inspector_) {
    inspect_frames(dataset, geometry, is_volumetric_modality(modality));
    return;
  }
  // No vision engine given: every frame that needs looking at fails closed, as the sanitizer
  // does when its OCR cannot run.
  for (std::size_t frame = 1; frame <= geometry.frames; ++frame) {
    session_.context().notify("Inspecting DICOM pixels",
                              static_cast<double>(frame) / static_cast<double>(geometry.frames));
    const auto number = static_cast<std::int64_t>(frame);
    session_.add_issue(IssueCode::OCR_ENGINE_FAILED, std::nullopt, Json{{"dicom_frame", number}, {"frame", number}},
                       "VisionEngineUnavailable");
  }
}

void DicomInstanceRun::inspect_frames(DcmDataset& dataset, const DicomSampleLayout& geometry, bool volumetric) {
  DcmElement* element = nullptr;
  Uint8* data = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element->getUint8Array(data).bad() ||
      data == nullptr) {
    throw ParserSafetyError("decoded pixel data unreadable");
  }
  // The frames are painted in place: each frame's preview is taken before its own painting, and
  // no frame's painting reaches another.
  std::optional<DicomFrames> decoded;
  try {
    decoded.emplace(data, element->getLength(), geometry);
  } catch (const ParserSafetyError&) {
    pixel_data_written_ = false;
    session_.add_issue(IssueCode::DICOM_PIXEL_DECODE_FAILED, std::nullopt, Json::object(),
                       failure_kind_name(std::current_exception()));
    return;
  }
  std::vector<cv::Mat>& frames = decoded->views();
  // DICOM pads code strings to an even length, so "MONOCHROME1" can arrive with a trailing space;
  // trimming lets comparisons match.
  const std::string photometric = upper_case(trim_whitespace(text_of(dataset, DCM_PhotometricInterpretation)));
  for (std::size_t index = 0; index < frames.size(); ++index) {
    const auto number = static_cast<std::int64_t>(index + 1);
    session_.context().notify("Inspecting DICOM pixels", static_cast<double>(number) / static_cast<double>(frames.size()));
    // The returned boxes go straight onto the stored frame without scaling, so the preview must
    // have the frame's width and height. Frame numbers start at 1.
    const std::vector<Rectangle> boxes =
        inspector_(session_, dicom_preview_image(frames[index], photometric), number, !volumetric);
    fill_dicom_frame_boxes(frames[index], boxes);
  }
  decoded->store();
  if (geometry.frames > 1) dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(geometry.frames).c_str());
  pixels_rewritten_ = true;
}

void DicomInstanceRun::write_instance(DcmFileFormat& file) {
  const fs::path target = session_.output_path(".dcm", "dicom");
  try {
    // DCMTK encodes into a bounded buffer that is drained into our writer: the temporary is
    // owner-only from its creation, and large pixel data is never held twice. Staged, not
    // flushed (see WriteDurability).
    AtomicFileWriter writer(target, 0600, std::nullopt, WriteDurability::STAGED);
    constexpr std::size_t BUFFER_SIZE = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);  // DCMTK fills what it hands back
    DcmOutputBufferStream stream(buffer.get(), static_cast<offile_off_t>(BUFFER_SIZE));
    DcmWriteCache cache;
    file.transferInit();
    OFCondition encoded;
    do {
      // EC_StreamNotifyClient means the buffer filled up before the end, and the next call
      // continues from there: 600 KiB of output takes at least three rounds with this 256 KiB
      // buffer. Group lengths are recalculated because values have changed, and EWM_updateMeta
      // brings the meta header in line with the dataset.
      encoded = file.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, &cache, EGL_recalcGL, EPD_noChange,
                           0, 0, 0, EWM_updateMeta);
      void* bytes = nullptr;
      offile_off_t length = 0;
      // Hands out the filled bytes and frees the buffer for reuse, so they must be written before
      // the next round.
      stream.flushBuffer(bytes, length);
      if (length > 0) writer.write(std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    } while (encoded == EC_StreamNotifyClient);
    file.transferEnd();
    if (encoded.bad()) throw IntegrityError("DICOM output could not be written");
    writer.commit();
  } catch (const std::exception&) {
    session_.add_issue(IssueCode::DICOM_WRITE_FAILED, std::nullopt, Json::object(),
                       failure_kind_name(std::current_exception()));
    return;
  }
  session_.add_output(target);
}

// Has no catch, so a failed write leaves run as an exception, whereas write_instance turns its
// failures into an issue.
void DicomInstanceRun::write_sidecar(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  const fs::path path = session_.output_path("_trace.txt", "dicom");
  atomic_write_text(path, text, 0600, WriteDurability::STAGED);
  session_.add_output(path);
}

}  // namespace

ArtifactResult DicomAdapter::process(AdapterContext& context, const InventoryItem& item) {
  silence_dcmtk_logging();
  if (!dcmDataDict.isDictionaryLoaded()) {
    // Without keywords no direct identifier would be recognised: refuse rather than guess.
    throw UnsupportedFormatError("DICOM data dictionary is not available");
  }
  // The run borrows inspector_ by reference, which holds because the temporary ends with this
  // statement.
  return DicomInstanceRun(context, item, inspector_).run();
}

}  // namespace larkspan
