/*
 * Works out an image's format and frame sizes from its header bytes, then has OpenCV decode it to
 * RGB. read_image_layout matches the file's signature and hands a HeaderReader to the size parser
 * for that format; each parser passes the declared width and height through checked_size, so an
 * empty or oversized frame throws before a pixel is decoded. load_image_frame takes that layout as
 * given, which is why the layout must be read first, and sends the codec's output through
 * decoded_to_rgb. Refused content is reported as ParserSafetyError, its limit subclasses or
 * UnsupportedFormatError.
 */
#include "larkspan/vision/image_loader.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "larkspan/base/errors.hpp"
#include "larkspan/vision/rgb_image.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// Random-access reads of a file's header bytes; a read past the end is a truncated header.
class HeaderReader {
 public:
  explicit HeaderReader(const fs::path& path) : stream_(path, std::ios::binary) {
    if (!stream_) throw ParserSafetyError("image file cannot be read");
    stream_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(stream_.tellg());
  }

  std::uint64_t size() const { return size_; }

  // `count` bytes at `offset`, or fewer when the file ends first.
  std::string peek(std::uint64_t offset, std::size_t count) {
    if (offset >= size_) return {};
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    std::string bytes(count, '\0');
    // An earlier scan that ran to the end of the file leaves the end-of-file and fail bits set,
    // and reads would keep failing until they are cleared.
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset));
    stream_.read(bytes.data(), static_cast<std::streamsize>(count));
    if (static_cast<std::size_t>(stream_.gcount()) != count) throw ParserSafetyError("image file cannot be read");
    return bytes;
  }

  std::string read(std::uint64_t offset, std::size_t count, std::string_view what) {
    std::string bytes = peek(offset, count);
    if (bytes.size() != count) throw ParserSafetyError(std::string(what) + " image header is truncated");
    return bytes;
  }

  // Whether the two bytes `first`, `second` occur in order at or after `offset`.
  bool contains_pair_from(std::uint64_t offset, unsigned char first, unsigned char second) {
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset));
    std::array<char, 65536> buffer{};
    // Kept outside the read loop so that a pair split across two 65536-byte blocks is still found.
    bool previous_first = false;
    while (stream_) {
      stream_.read(buffer.data(), buffer.size());
      const std::streamsize got = stream_.gcount();
      for (std::streamsize i = 0; i < got; ++i) {
        const auto byte = static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
        if (previous_first && byte == second) return true;
        // In FF FF D9 the second FF sets this again, so the pair FF D9 still matches.
        previous_first = byte == first;
      }
    }
    return false;
  }

 private:
  std::ifstream stream_;
  std::uint64_t size_ = 0;
};

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  // The cast stops a signed char such as 0xFF from filling the upper bits with ones; bytes 01 2C
  // give 1 * 256 + 44 = 300.
  for (char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) value = (value << 8) | static_cast<unsigned char>(*it);
  return value;
}

cv::Size checked_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) throw ParserSafetyError("image declares no pixels");
  // Callers pass at most 32 bits a side, so the 64-bit product cannot overflow.
  if (width * height > MAX_IMAGE_FRAME_PIXELS) {
    throw ImagePixelLimitError("image declares " + std::to_string(width) + " x " + std::to_string(height) +
                               " pixels, more than the limit of " + std::to_string(MAX_IMAGE_FRAME_PIXELS));
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

// The 16 bytes after the signature are the chunk's length, its type at 4, the width at 8 and the
// height at 12.
cv::Size png_size(HeaderReader& file) {
  const std::string ihdr = file.read(8, 16, "PNG");
  if (ihdr.substr(4, 4) != "IHDR") throw ParserSafetyError("PNG image does not start with its header chunk");
  return checked_size(big_endian(ihdr.substr(8, 4)), big_endian(ihdr.substr(12, 4)));
}

// C4, C8 and CC lie within the frame range but do not start a frame; C4, for instance, defines
// Huffman tables.
bool is_start_of_frame(unsigned char marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments up to the first scan: the frame header gives the size, and the
// scan's data must reach the end-of-image marker (libjpeg pads a cut-off stream with grey
// instead of failing).
cv::Size jpeg_size(HeaderReader& file) {
  std::uint64_t offset = 2;
  std::optional<cv::Size> size;
  while (true) {
    const std::string marker = file.read(offset, 2, "JPEG");
    if (static_cast<unsigned char>(marker[0]) != 0xFF) throw ParserSafetyError("JPEG image has a malformed segment");
    const auto code = static_cast<unsigned char>(marker[1]);
    if (code == 0xFF) {
      ++offset;  // fill byte
      continue;
    }
    if (code == 0xD9) throw ParserSafetyError("JPEG image has no scan");
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
      offset += 2;
      continue;
    }
    const std::uint32_t length = big_endian(file.read(offset + 2, 2, "JPEG"));
    if (length < 2) throw ParserSafetyError("JPEG image has a malformed segment");
    if (is_start_of_frame(code)) {
      // One byte of sample precision comes first, then the height and then the width, two bytes
      // each.
      const std::string frame = file.read(offset + 4, 5, "JPEG");
      size = checked_size(big_endian(frame.substr(3, 2)), big_endian(frame.substr(1, 2)));
    }
    if (code == 0xDA) {
      if (!size) throw ParserSafetyError("JPEG image has no frame header before its scan");
      // Inside scan data a literal FF is followed by 00, so FF D9 there is a true marker. A scan
      // header at 600 with length 12 starts the search at 614.
      if (!file.contains_pair_from(offset + 2 + length, 0xFF, 0xD9)) throw ParserSafetyError("JPEG image is truncated");
      return *size;
    }
    // Jumping the whole segment keeps markers of a thumbnail embedded in EXIF data from being read
    // as the image's own. At offset 2, a length of 16 leads to 20.
    offset += 2 + length;
  }
}

cv::Size bmp_size(HeaderReader& file) {
  const std::string header = file.read(14, 12, "BMP");
  const std::uint32_t header_size = little_endian(header.substr(0, 4));
  // The 12-byte header stores its sides as unsigned 16-bit values, unlike the signed 32-bit ones
  // below.
  if (header_size == 12) {
    return checked_size(little_endian(header.substr(4, 2)), little_endian(header.substr(6, 2)));
  }
  const auto width = static_cast<std::int32_t>(little_endian(header.substr(4, 4)));
  const auto height = static_cast<std::int32_t>(little_endian(header.substr(8, 4)));
  if (width < 0) throw ParserSafetyError("BMP image declares a negative width");
  // A negative height marks rows stored top-down.
  const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
  // Widening before the negation matters for -2147483648, whose positive value does not fit in 32
  // signed bits.
  return checked_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(rows));
}

// Follows the chain of image file directories, one per frame, reading each one's width and
// length tags.
std::vector<cv::Size> tiff_sizes(HeaderReader& file, bool little) {
  const auto number = [little](std::string_view bytes) { return little ? little_endian(bytes) : big_endian(bytes); };
  std::uint64_t offset = number(file.read(4, 4, "TIFF"));
  if (offset == 0) throw ParserSafetyError("TIFF image has no frames");
  std::vector<cv::Size> frames;
  std::set<std::uint64_t> visited;
  while (offset != 0) {
    if (!visited.insert(offset).second) throw ParserSafetyError("TIFF image's frame list loops");
    // Checked before a further directory is read: 256 frames pass, a 257th throws.
    if (frames.size() == MAX_IMAGE_FRAMES) {
      throw ImageFrameLimitError("TIFF image has more than " + std::to_string(MAX_IMAGE_FRAMES) + " frames");
    }
    const std::uint32_t entries = number(file.read(offset, 2, "TIFF"));
    // Each entry takes 12 bytes and the last 4 hold the next directory's offset. The count is 16
    // bits, so the size peaks at 65535 * 12 + 4 = 786424.
    const std::string table = file.read(offset + 2, entries * 12 + 4, "TIFF");
    // Zero stands for a missing tag, which checked_size then refuses.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::string_view entry = std::string_view(table).substr(i * 12, 12);
      const std::uint32_t tag = number(entry.substr(0, 2));
      // Needed to read the value: a big-endian SHORT of 100 is stored as 00 64 00 00, which taken
      // as four bytes would give 6553600.
      const std::uint32_t type = number(entry.substr(2, 2));
      if (tag != 256 && tag != 257) continue;
      // SHORT values sit in the first two bytes of the value field, LONG values fill it.
      const std::uint32_t value = type == 3 ? number(entry.substr(8, 2)) : number(entry.substr(8, 4));
      (tag == 256 ? width : height) = value;
    }
    frames.push_back(checked_size(width, height));
    offset = number(std::string_view(table).substr(entries * 12, 4));
  }
  return frames;
}

// JPEG is decoded through the flags that apply its EXIF orientation (it has no transparency to
// keep); the other formats unchanged, so that transparency and 16-bit samples survive.
int decode_flags(ImageFormat format) {
  return format == ImageFormat::JPEG ? (cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR) : cv::IMREAD_UNCHANGED;
}

// OpenCV's colour decodes come out blue first, so the channels are swapped before to_rgb8; a
// fourth channel is kept for it, and other counts go to it unchanged.
cv::Mat decoded_to_rgb(const cv::Mat& decoded) {
  if (decoded.empty()) throw ParserSafetyError("image could not be decoded");
  cv::Mat rgb;
  switch (decoded.channels()) {
    case 3:
      cv::cvtColor(decoded, rgb, cv::COLOR_BGR2RGB);
      break;
    case 4:
      cv::cvtColor(decoded, rgb, cv::COLOR_BGRA2RGBA);
      break;
    default:
      rgb = decoded;
  }
  try {
    return to_rgb8(rgb);
  } catch (const std::invalid_argument& error) {
    throw ParserSafetyError(std::string("image could not be decoded: ") + error.what());
  }
}

}  // namespace

std::string_view to_string(ImageFormat format) {
  switch (format) {
    case ImageFormat::PNG: return "PNG";
    case ImageFormat::JPEG: return "JPEG";
    case ImageFormat::BMP: return "BMP";
    case ImageFormat::TIFF: return "TIFF";
  }
  return "unknown";
}

ImageLayout read_image_layout(const fs::path& path) {
  HeaderReader file(path);
  // Uses peek rather than read so that a file shorter than 8 bytes ends as an unsupported format,
  // unless a shorter signature matches.
  const std::string signature = file.peek(0, 8);
  ImageLayout layout;
  if (signature == std::string("\x89PNG\r\n\x1a\n", 8)) {
    layout.format = ImageFormat::PNG;
    layout.frames = {png_size(file)};
  } else if (signature.rfind("\xFF\xD8", 0) == 0) {
    layout.format = ImageFormat::JPEG;
    layout.frames = {jpeg_size(file)};
  } else if (signature.rfind("BM", 0) == 0) {
    layout.format = ImageFormat::BMP;
    layout.frames = {bmp_size(file)};
  } else if (signature.rfind(std::string("II*\0", 4), 0) == 0 || signature.rfind(std::string("MM\0*", 4), 0) == 0) {
    layout.format = ImageFormat::TIFF;
    // The first letter also fixes the byte order for every number: II is little-endian, MM
    // big-endian.
    layout.frames = tiff_sizes(file, signature[0] == 'I');
  } else if (signature.rfind(std::string("II+\0", 4), 0) == 0 || signature.rfind(std::string("MM\0+", 4), 0) == 0) {
    throw UnsupportedFormatError("BigTIFF images are not supported");
  } else {
    throw UnsupportedFormatError("not a PNG, JPEG, BMP or TIFF image");
  }
  return layout;
}

cv::Mat load_image_frame(const fs::path& path, const ImageLayout& layout, std::size_t index) {
  if (index >= layout.frames.size()) throw std::out_of_range("image frame index out of range");
  cv::Mat decoded;
  try {
    if (layout.format == ImageFormat::TIFF) {
      std::vector<cv::Mat> frames;
      // A failed or empty read leaves `decoded` empty, and decoded_to_rgb turns that into a
      // ParserSafetyError.
      if (cv::imreadmulti(path.string(), frames, static_cast<int>(index), 1, decode_flags(layout.format)) &&
          frames.size() == 1) {
        decoded = frames.front();
      }
    } else {
      decoded = cv::imread(path.string(), decode_flags(layout.format));
    }
  } catch (const cv::Exception&) {
    throw ParserSafetyError("image could not be decoded");
  }
  return decoded_to_rgb(decoded);
}

std::vector<cv::Mat> load_image_frames(const fs::path& path) {
  const ImageLayout layout = read_image_layout(path);
  std::vector<cv::Mat> frames;
  frames.reserve(layout.frames.size());
  for (std::size_t i = 0; i < layout.frames.size(); ++i) frames.push_back(load_image_frame(path, layout, i));
  return frames;
}

}  // namespace larkspan
