#include "larkspan/restore/dicom_restore.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "larkspan/dicom/dicom_character_sets.hpp"
#include "larkspan/dicom/dicom_values.hpp"
#include "larkspan/spreadsheet/cell_text.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// The string VRs; binary and numeric values (OB, OW, UN, US, FL, ...) are never rewritten.
constexpr std::array<std::string_view, 17> RESTORABLE_VRS = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT",
                                                             "PN", "SH", "ST", "TM", "UC", "UI", "UR", "UT"};

constexpr const char* UTF8_CHARACTER_SET = "ISO_IR 192";

void silence_dcmtk_logging() {
  static std::once_flag once;
  // DCMTK's diagnostics may quote values, which hold original identities once restored.
  std::call_once(once, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
}

void read_instance(const fs::path& path, DcmFileFormat& file) {
  std::ifstream in(path, std::ios::binary);
  char head[132] = {};
  if (!in.read(head, sizeof head) || std::string_view(head + 128, 4) != "DICM") {
    throw ParserSafetyError("no DICOM file preamble");
  }
  if (file.loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly).bad() ||
      file.loadAllDataIntoMemory().bad()) {
    throw ParserSafetyError("DICOM file unreadable");
  }
  convert_dicom_text_to_utf8(*file.getDataset());
}

bool is_restorable_vr(const DcmElement& element) {
  const std::string_view vr = DcmVR(element.ident()).getValidVRName();
  return std::find(RESTORABLE_VRS.begin(), RESTORABLE_VRS.end(), vr) != RESTORABLE_VRS.end();
}

// The dictionary keyword (private ones through their creator), else the tag as "(gggg,eeee)".
std::string keyword_of(const DcmElement& element) {
  DcmTag tag = element.getTag();
  const char* name = tag.getTagName();
  if (name == nullptr || std::string_view(name) == DcmTag_ERROR_TagName) return tag.toString().c_str();
  return name;
}

struct ElementChange {
  DcmElement* element;
  std::vector<std::string> values;
};

// Numbers every element depth first and collects the values the restorer changed; the data set
// itself is changed only once the whole walk has succeeded.
class InstanceRestorer {
 public:
  InstanceRestorer(TextRestorer& restorer, std::string_view relative_path)
      : restorer_(restorer), relative_path_(relative_path) {}

  void walk(DcmItem& item) {
    for (unsigned long i = 0; i < item.card(); ++i) {
      DcmElement& element = *item.getElement(i);
      ++number_;
      if (element.getTag() == DCM_SpecificCharacterSet) {
        // Names the encoding of the other values and is set by the writer, never restored.
        character_sets_.push_back(&element);
      } else if (element.ident() == EVR_SQ) {
        auto& sequence = static_cast<DcmSequenceOfItems&>(element);
        for (unsigned long j = 0; j < sequence.card(); ++j) walk(*sequence.getItem(j));
      } else if (element.getLength() > 0 && is_restorable_vr(element)) {
        restore_element(element);
      }
    }
  }

  bool changed() const { return !changes_.empty(); }

  // The changed values put in and every character set declared UTF-8, which they now are.
  // A restored original longer than its VR allows (a long name in SH) is written whole: the
  // restored copy is the user's local file, not an exchange.
  void apply(DcmDataset& dataset) {
    for (const ElementChange& change : changes_) put_dicom_element_values(*change.element, change.values);
    for (DcmElement* element : character_sets_) put_dicom_element_values(*element, {UTF8_CHARACTER_SET});
    if (dataset.putAndInsertString(DCM_SpecificCharacterSet, UTF8_CHARACTER_SET).bad()) {
      throw ParserSafetyError("DICOM character set could not be set");
    }
  }

 private:
  void restore_element(DcmElement& element) {
    const std::string prefix = "dicom:" + std::to_string(number_) + "/" + keyword_of(element) + "/value:";
    std::vector<std::string> values = dicom_element_values(element);
    bool changed = false;
    for (std::size_t k = 0; k < values.size(); ++k) {
      RestoredText restored =
          restorer_.restore_text(safe_cell_text(values[k]), relative_path_, prefix + std::to_string(k + 1));
      if (restored.restored == 0) continue;
      values[k] = std::move(restored.text);
      changed = true;
    }
    if (changed) changes_.push_back({&element, std::move(values)});
  }

  TextRestorer& restorer_;
  std::string_view relative_path_;
  std::size_t number_ = 0;  // elements met so far, sequences and empty ones included
  std::vector<ElementChange> changes_;
  std::vector<DcmElement*> character_sets_;
};

}  // namespace

void restore_dicom(const fs::path& input, const fs::path& output, std::string_view relative_path,
                   TextRestorer& restorer) {
  silence_dcmtk_logging();
  DcmFileFormat file;
  read_instance(input, file);
  DcmDataset& dataset = *file.getDataset();
  InstanceRestorer instance(restorer, relative_path);
  instance.walk(dataset);
  if (!instance.changed()) {
    // Nothing to put back: the instance as it came, in its own character set.
    std::error_code error;
    fs::copy_file(input, output, fs::copy_options::overwrite_existing, error);
    if (error) throw ParserSafetyError("DICOM file could not be copied");
    return;
  }
  instance.apply(dataset);
  // The input's transfer syntax, so pixel data is written as it was read, never recompressed.
  const OFCondition saved = file.saveFile(OFFilename(output.c_str()), dataset.getOriginalXfer(), EET_ExplicitLength,
                                          EGL_recalcGL, EPD_noChange, 0, 0, EWM_updateMeta);
  if (saved.bad()) {
    std::error_code ignored;
    fs::remove(output, ignored);
    throw ParserSafetyError("DICOM file could not be written");
  }
}

}  // namespace larkspan
