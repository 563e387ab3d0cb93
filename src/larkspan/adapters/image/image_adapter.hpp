// De-identifies image files (.png, .jpg, .jpeg, .bmp, .tif, .tiff): every frame is sanitised and
// written, metadata-free, as data/image/image_<token>.png (one frame) or .tiff (several, one
// Deflate-compressed page each, appended as each frame is painted so that one frame at a time is
// held in memory), with the frames' de-identified text lines in data/image/image_<token>_ocr.txt.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/adapters/format_adapter.hpp"
#include "larkspan/adapters/image/image_sanitizer.hpp"

namespace larkspan {

class ImageAdapter : public FormatAdapter {
 public:
  // nullptr: makes its own sanitizer (and vision engine).
  explicit ImageAdapter(std::shared_ptr<ImageSanitizer> sanitizer = nullptr);

  // The header is checked before any pixel is decoded: a file that is not a PNG, JPEG, BMP or
  // classic TIFF, or whose header is damaged, gives IMAGE_DECODE_FAILED; more than
  // MAX_IMAGE_FRAMES frames IMAGE_FRAME_LIMIT_EXCEEDED; a frame declaring more than the pixel
  // limit IMAGE_PIXEL_LIMIT_EXCEEDED; all three blocked and without output. A frame that fails to
  // decode behind a valid header propagates (ParserSafetyError), as do write failures
  // (std::system_error, the temporary removed) and the session's errors.
  ArtifactResult process(AdapterContext& context, const InventoryItem& item) override;

 private:
  std::shared_ptr<ImageSanitizer> sanitizer_;
};

// The PNG encoding of one 8-bit RGB frame, maximally compressed, holding only the chunks that
// carry pixels (IHDR, IDAT, IEND). Throws IntegrityError if the encoder wrote anything else.
std::string encode_png(const cv::Mat& rgb);

// The chunk types of a PNG stream in order; throws ParserSafetyError for a malformed stream.
std::vector<std::string> png_chunk_types(std::string_view png);


}  // namespace larkspan
