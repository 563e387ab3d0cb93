// Small DICOM instances made with DCMTK for adapter, scanner and driver tests, so that no binary
// fixture needs committing.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

namespace larkspan::testing {

// One CT-like instance of a study with identifying attributes, a private element inside a
// sequence item, an overlay group and no pixel data, changed by `edit` and saved as a PS3.10
// file in `transfer_syntax`.
inline void write_dicom(const std::filesystem::path& path, const std::function<void(DcmDataset&)>& edit = {},
                        E_TransferSyntax transfer_syntax = EXS_LittleEndianExplicit) {
  std::filesystem::create_directories(path.parent_path());
  DcmFileFormat file;
  DcmDataset& data = *file.getDataset();
  data.putAndInsertString(DCM_SOPClassUID, UID_EnhancedSRStorage);
  data.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.1001");
  data.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.8.498.1");
  data.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.8.498.2");
  data.putAndInsertString(DCM_InstanceNumber, "1");
  data.putAndInsertString(DCM_Modality, "SR");
  data.putAndInsertString(DCM_PatientName, "Wexler^Ottilie");
  data.putAndInsertString(DCM_PatientID, "MRN7723401");
  data.putAndInsertString(DCM_PatientBirthDate, "19480302");
  data.putAndInsertString(DCM_PatientAge, "095Y");
  data.putAndInsertString(DCM_StudyDate, "20200115");
  data.putAndInsertString(DCM_InstitutionName, "Fernbrook Valley Hospital");
  data.putAndInsertString(DCM_ReferringPhysicianName, "Quillan^Brask");
  data.putAndInsertString(DCM_StationName, "FVHCT02");
  DcmItem* reference = nullptr;
  data.findOrCreateSequenceItem(DCM_ReferencedImageSequence, reference, -2);
  reference->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
  reference->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.8.498.9001");
  reference->putAndInsertString(DcmTag(0x0029, 0x0010, EVR_LO), "ACME PRIVATE");
  reference->putAndInsertString(DcmTag(0x0029, 0x1001, EVR_LO), "Wexler private note");
  data.putAndInsertUint16(DcmTag(0x6000, 0x0010, EVR_US), 8);
  data.putAndInsertString(DcmTag(0x6000, 0x0022, EVR_LO), "overlay by Wexler");
  if (edit) edit(data);
  if (file.saveFile(path.c_str(), transfer_syntax).bad()) throw std::runtime_error("fixture not written");
}

// Adds a small uncompressed 8-bit MONOCHROME2 image of `frames` frames.
inline void add_pixels(DcmDataset& data, int frames = 1, Uint16 rows = 4, Uint16 columns = 4) {
  data.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  data.putAndInsertString(DCM_Modality, "OT");
  data.putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  data.putAndInsertUint16(DCM_Rows, rows);
  data.putAndInsertUint16(DCM_Columns, columns);
  data.putAndInsertUint16(DCM_BitsAllocated, 8);
  data.putAndInsertUint16(DCM_BitsStored, 8);
  data.putAndInsertUint16(DCM_HighBit, 7);
  data.putAndInsertUint16(DCM_PixelRepresentation, 0);
  if (frames > 1) data.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
  std::string pixels(static_cast<std::size_t>(rows) * columns * frames, '\x40');
  data.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(pixels.data()), pixels.size());
}

inline bool dciodvfy_available() { return std::system("command -v dciodvfy >/dev/null 2>&1") == 0; }

// The errors Debian's dciodvfy (dicom3tools) reports for a file, with values and UIDs written
// alike so that an input's error and the same error in its output compare equal. Left out, with
// the reason: a value too long for its VR because a pseudonym is in it (SH holds 16 characters,
// every pseudonym has more; the restore needs the whole token, so it is never cut) and the
// summary line dciodvfy adds to such an error.
inline std::set<std::string> dciodvfy_errors(const std::filesystem::path& file, const std::filesystem::path& scratch,
                                             bool tolerate_pseudonym_lengths) {
  const std::filesystem::path report = scratch / "dciodvfy.txt";
  std::system(("dciodvfy '" + file.string() + "' >'" + report.string() + "' 2>&1").c_str());
  static const std::regex length_invalid(R"(Length invalid for this VR)");
  static const std::regex pseudonym_value(R"(<[^>]*LK_[A-Z_]+_[A-Z2-7]{10}[^>]*>)");
  static const std::regex value(R"(<[^>]*>)");
  static const std::regex uid(R"(UID [0-9]+(\.[0-9]+)*\b|\b[0-9]+(\.[0-9]+)+\b)");
  std::set<std::string> errors;
  std::ifstream lines(report);
  bool tolerated = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Error")) continue;
    if (tolerate_pseudonym_lengths && std::regex_search(line, length_invalid) &&
        std::regex_search(line, pseudonym_value)) {
      tolerated = true;
      continue;
    }
    errors.insert(std::regex_replace(std::regex_replace(line, value, "<value>"), uid, "<uid>"));
  }
  if (tolerated) errors.erase("Error - Dicom dataset contains invalid data values for Value Representations");
  return errors;
}

}  // namespace larkspan::testing
