// DICOM outputs (.dcm, .dicom), read as PS3.10 files without forcing: one surface per text
// value, numbered over every element in depth-first order, file meta group first, except the
// marks the program writes into every instance (writer version, identity flag and method); the
// container checks look for private elements anywhere, the identity flag the selection calls
// for; the pixel checks look at every frame.
#pragma once

#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class DicomOutputReader : public OutputReader {
 public:
  // Surfaces named "dicom-metadata:" + element number. Throws ParserSafetyError for a file that
  // is not a readable PS3.10 file, UnsupportedFormatError for text that is not UTF-8 after
  // decoding by its character set.
  void read_surfaces(const std::filesystem::path& path, const TextSurfaceSink& sink) const override;
  bool text_only() const override { return false; }
  // DICOM_PRIVATE_TAG_REMAINS, DICOM_IDENTITY_FLAG_MISSING ("YES" for the complete selection,
  // else "NO").
  std::vector<IssueCode> container_issues(const std::filesystem::path& path,
                                          const EntityTypeSet& selected_entity_types) const override;
  // Every frame of the pixel data, as the adapter previews it, through the pixel checks (faces
  // not in CT, MR or PET frames, signatures never). A frame that cannot be read or inspected, or
  // no inspector, ends the check with OUTPUT_DICOM_PIXEL_REOPEN_FAILED.
  std::vector<Issue> visual_issues(const std::filesystem::path& path, PixelInspector* inspector,
                                   ArtifactResult& result) const override;
  // Reads and decodes the file once for the three checks; throws as read_surfaces does.
  std::unique_ptr<OpenedOutput> open(const std::filesystem::path& path) const override;
};

}  // namespace larkspan
