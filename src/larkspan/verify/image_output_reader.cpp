/*
 * Decodes an image output one frame at a time and passes each frame to the pixel inspector,
 * joining the issues in frame order; the text side hands out no surfaces.
 */
#include "larkspan/verify/image_output_reader.hpp"

#include "larkspan/base/errors.hpp"
#include "larkspan/verify/pixel_inspection.hpp"
#include "larkspan/vision/image_loader.hpp"

namespace larkspan {
namespace fs = std::filesystem;

void ImageOutputReader::read_surfaces(const fs::path& path, const TextSurfaceSink& sink) const {
  (void)path, (void)sink;
}

std::vector<Issue> ImageOutputReader::visual_issues(const fs::path& path, PixelInspector* inspector,
                                                    ArtifactResult& result) const {
  // Tested before the file is opened, so a missing engine is reported as such even when the image
  // itself could not be read.
  if (inspector == nullptr) throw UnsupportedFormatError("no vision engine to inspect image pixels");
  const ImageLayout layout = read_image_layout(path);
  std::vector<Issue> issues;
  for (std::size_t i = 0; i < layout.frames.size(); ++i) {
    const Json locator{{"surface", "image"}, {"frame", static_cast<std::int64_t>(i + 1)}};
    std::vector<Issue> found = inspector->inspect(load_image_frame(path, layout, i), locator, true, true, result);
    issues.insert(issues.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return issues;
}

}  // namespace larkspan
