// Image files read as 8-bit RGB frames, with their declared size checked before any pixel is
// decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/settings.hpp"

namespace larkspan {

// A frame declaring more pixels than the program-wide image limit is refused unread.
inline constexpr std::uint64_t MAX_IMAGE_FRAME_PIXELS = MAX_IMAGE_PIXELS;
// A TIFF file with more frames than this is refused unread.
inline constexpr std::size_t MAX_IMAGE_FRAMES = 256;

// The two header refusals a caller reports apart from a damaged file. Both are
// ParserSafetyErrors and keep that kind name, so records show them as before.
class ImageFrameLimitError : public ParserSafetyError {
 public:
  using ParserSafetyError::ParserSafetyError;
};
class ImagePixelLimitError : public ParserSafetyError {
 public:
  using ParserSafetyError::ParserSafetyError;
};

enum class ImageFormat { PNG, JPEG, BMP, TIFF };

std::string_view to_string(ImageFormat format);

// What a file's header declares, read without decoding: its format (from its signature, never
// its name) and each frame's size (one frame except for TIFF).
struct ImageLayout {
  ImageFormat format = ImageFormat::PNG;
  std::vector<cv::Size> frames;
};

// Reads and checks the headers only. Throws
//   UnsupportedFormatError  the content is not PNG, JPEG, BMP or classic TIFF;
//   ImagePixelLimitError    a frame declares more than MAX_IMAGE_FRAME_PIXELS;
//   ImageFrameLimitError    a TIFF file has more than MAX_IMAGE_FRAMES frames;
//   ParserSafetyError       otherwise when the header is truncated or inconsistent, a frame
//                           declares no pixels, a TIFF file has no frames, a JPEG stream ends
//                           before its end marker, or the file cannot be read.
ImageLayout read_image_layout(const std::filesystem::path& path);

// Frame `index` of a file whose layout was read, decoded to 8-bit RGB (rgb_image.hpp): a JPEG
// turned upright by its EXIF orientation, 16-bit samples reduced, grey and palette images
// expanded, CMYK converted, transparency laid over white. Throws ParserSafetyError when the
// codec fails or yields nothing, std::out_of_range for an index past the layout's frames.
cv::Mat load_image_frame(const std::filesystem::path& path, const ImageLayout& layout, std::size_t index);

// Every frame of the file, in order: read_image_layout, then load_image_frame for each, with
// their failures.
std::vector<cv::Mat> load_image_frames(const std::filesystem::path& path);

}  // namespace larkspan
