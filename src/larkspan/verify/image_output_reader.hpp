// Image outputs (.png, .tif, .tiff, .jpg, .jpeg, .bmp): no text surfaces; every frame, a
// multi-page TIFF's pages included, is read back as 8-bit RGB and inspected for text, barcodes,
// faces and signature-like strokes.
#pragma once

#include "larkspan/verify/output_reader.hpp"

namespace larkspan {

class ImageOutputReader : public OutputReader {
 public:
  // Hands out nothing: what an image shows is checked by visual_issues.
  void read_surfaces(const std::filesystem::path& path, const TextSurfaceSink& sink) const override;
  bool text_only() const override { return false; }
  // Locators {"surface": "image", "frame": n}, frames counted from 1, faces and signatures
  // checked. Throws UnsupportedFormatError without an inspector, and the image loader's errors
  // for a file it refuses or cannot decode.
  std::vector<Issue> visual_issues(const std::filesystem::path& path, PixelInspector* inspector,
                                   ArtifactResult& result) const override;
};

}  // namespace larkspan
