/*
 * Builds small image files byte by byte or with OpenCV's encoders and checks what the image loader
 * accepts, refuses and returns. read_image_layout gives the format and frame sizes,
 * load_image_frames the decoded pixels as 8-bit RGB. The helpers up to gradient_bgr make headers
 * and pictures with known sizes and colours. Since OpenCV encodes from BGR, a colour written as
 * (b, g, r) is expected back as (r, g, b).
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "larkspan/vision/image_loader.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

using testing::TemporaryFolder;
using testing::write_file;

std::string big_endian32(std::uint32_t value) {
  // The braces build the string from four separate chars, so zero bytes are kept; a C string would
  // end at the first one.
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string little_endian16(std::uint16_t value) { return {static_cast<char>(value), static_cast<char>(value >> 8)}; }

std::string little_endian32(std::uint32_t value) {
  return little_endian16(static_cast<std::uint16_t>(value)) + little_endian16(static_cast<std::uint16_t>(value >> 16));
}

// A PNG signature and header chunk declaring width x height, and nothing else.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  // 13 is the length of the header data: four bytes each for width and height and five more.
  // Strings with zero bytes need an explicit length. The final four bytes take the place of the
  // checksum and are zero whatever the sizes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian32(13) + "IHDR" + big_endian32(width) + big_endian32(height) +
         std::string("\x08\x02\x00\x00\x00", 5) + big_endian32(0);
}

// A little-endian TIFF of `count` directories, each declaring a 10 x 10 frame and linking to the
// next (the last to none), or with `loop` each to itself.
std::string tiff_with_directories(std::size_t count, std::uint32_t first_offset, bool loop = false) {
  std::string bytes = std::string("II*\0", 4) + little_endian32(first_offset);
  // A directory has a two-byte entry count, two entries of twelve bytes and a four-byte link, 30
  // bytes in all. After the eight-byte file header they start at 8, 38, 68 and so on, so
  // first_offset must be 8 to reach the first of them.
  constexpr std::uint32_t directory_size = 2 + 2 * 12 + 4;
  for (std::size_t i = 0; i < count; ++i) {
    const auto offset = static_cast<std::uint32_t>(8 + i * directory_size);
    // A link of 0 ends the list. With `loop` the link is the directory's own offset, so following
    // it never ends unless the reader notices the repeat.
    const std::uint32_t next = loop ? offset : (i + 1 == count ? 0 : offset + directory_size);
    bytes += little_endian16(2);
    // Width is stored as a 16-bit value (type 3), padded with two bytes to fill the four-byte
    // value field. Height below uses the 32-bit type 4, so a reader must handle both.
    bytes += little_endian16(256) + little_endian16(3) + little_endian32(1) + little_endian16(10) + little_endian16(0);
    bytes += little_endian16(257) + little_endian16(4) + little_endian32(1) + little_endian32(10);
    bytes += little_endian32(next);
  }
  return bytes;
}

std::string encoded(const std::string& extension, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(extension, image, bytes);
  return {bytes.begin(), bytes.end()};
}

// A JPEG of `image` carrying an EXIF block whose orientation tag is `orientation`.
std::string jpeg_with_orientation(const cv::Mat& image, std::uint16_t orientation) {
  const std::string jpeg = encoded(".jpg", image);
  // A minimal TIFF holding one directory at offset 8 with a single entry, the orientation tag
  // 0x0112.
  const std::string tiff = std::string("II*\0", 4) + little_endian32(8) + little_endian16(1) + little_endian16(0x0112) +
                           little_endian16(3) + little_endian32(1) + little_endian16(orientation) + little_endian16(0) +
                           little_endian32(0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker. The payload is 6 + 26 = 32
  // bytes, so 34 is stored, high byte first, unlike the little-endian TIFF inside.
  const auto length = static_cast<std::uint16_t>(payload.size() + 2);
  const std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length) + payload;
  // The segment goes directly behind the two-byte start marker, ahead of the segments the encoder
  // wrote.
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

cv::Mat gradient_bgr(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    // Green grows by 3 per column and red by 3 per row, so a pixel's colour tells its position.
    // The values wrap past 255 from index 86 on; the pictures here stay below that.
    for (int x = 0; x < width; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(40, static_cast<uchar>(x * 3), static_cast<uchar>(y * 3));
  }
  return image;
}

struct BadImage {
  const char* name;
  std::string bytes;
  const char* kind;
  const char* message;
};

TEST(ImageLoader, RefusesBadInputsWithANamedError) {
  const std::string jpeg = encoded(".jpg", gradient_bgr(64, 64));
  // The PNG cut to 20 bytes ends right after the width, before the height. The dangling offset
  // 4096 lies far beyond the eight-byte file. The frame-limit case has one directory more than
  // allowed. notes.png shows that the content decides the format, not the suffix, and "+" in place
  // of "*" is what marks a BigTIFF.
  const std::vector<BadImage> cases = {
      {"bomb.png", png_header(100000, 100000), "ParserSafetyError",
       "image declares 100000 x 100000 pixels, more than the limit of 200000000"},
      {"empty.png", png_header(0, 10), "ParserSafetyError", "image declares no pixels"},
      {"cut.png", png_header(10, 10).substr(0, 20), "ParserSafetyError", "PNG image header is truncated"},
      {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), "ParserSafetyError", "JPEG image is truncated"},
      {"no-frames.tif", std::string("II*\0", 4) + little_endian32(0), "ParserSafetyError", "TIFF image has no frames"},
      {"many-frames.tif", tiff_with_directories(MAX_IMAGE_FRAMES + 1, 8), "ParserSafetyError",
       "TIFF image has more than 256 frames"},
      {"loop.tif", tiff_with_directories(1, 8, true), "ParserSafetyError", "TIFF image's frame list loops"},
      {"dangling.tif", std::string("II*\0", 4) + little_endian32(4096), "ParserSafetyError", "TIFF image header is truncated"},
      {"notes.png", "Patient notes, not a picture.\n", "UnsupportedFormatError", "not a PNG, JPEG, BMP or TIFF image"},
      {"big.tif", std::string("II+\0", 4) + std::string(12, '\0'), "UnsupportedFormatError", "BigTIFF images are not supported"},
  };
  TemporaryFolder folder;
  for (const BadImage& bad : cases) {
    SCOPED_TRACE(bad.name);
    const auto path = folder.path() / bad.name;
    write_file(path, bad.bytes);
    try {
      load_image_frames(path);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const LarkSpanError& error) {
      EXPECT_STREQ(error.kind_name(), bad.kind);
      EXPECT_STREQ(error.what(), bad.message);
    }
  }
}

TEST(ImageLoader, UndecodablePixelsBehindAValidHeaderFail) {
  TemporaryFolder folder;
  const auto path = folder.path() / "header-only.png";
  write_file(path, png_header(10, 10));
  // The layout comes from the header alone, so it succeeds; the error has to come from decoding,
  // as no pixel data follows.
  EXPECT_EQ(read_image_layout(path).frames, std::vector<cv::Size>{cv::Size(10, 10)});
  EXPECT_THROW(load_image_frames(path), ParserSafetyError);
}

TEST(ImageLoader, SixteenBitGreyAndTransparentPngsLoadAsEightBitRgb) {
  TemporaryFolder folder;
  // 32896 is 128 × 257 and 65535 is 255 × 257, so scaled to eight bits they become 128 and 255,
  // and the pixel reads (255, 128, 0) in RGB.
  cv::Mat deep(2, 2, CV_16UC3, cv::Scalar(0, 32896, 65535));  // BGR: full red, half green
  write_file(folder.path() / "deep.png", encoded(".png", deep));
  cv::Mat grey(2, 3, CV_8UC1, cv::Scalar(77));
  write_file(folder.path() / "grey.png", encoded(".png", grey));
  // The first pixel is black but fully transparent and must come out white: the picture is laid
  // over white, where simply dropping alpha would give black.
  cv::Mat transparent(1, 2, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  transparent.at<cv::Vec4b>(0, 1) = cv::Vec4b(255, 0, 0, 255);  // opaque blue
  write_file(folder.path() / "alpha.png", encoded(".png", transparent));

  const std::vector<cv::Mat> deep_frames = load_image_frames(folder.path() / "deep.png");
  ASSERT_EQ(deep_frames.size(), 1u);
  EXPECT_EQ(deep_frames[0].type(), CV_8UC3);
  EXPECT_EQ(deep_frames[0].at<cv::Vec3b>(1, 1), cv::Vec3b(255, 128, 0));

  const cv::Mat grey_frame = load_image_frames(folder.path() / "grey.png").at(0);
  EXPECT_EQ(grey_frame.type(), CV_8UC3);
  // The matrix was made with 2 rows and 3 columns, while cv::Size puts width first.
  EXPECT_EQ(grey_frame.size(), cv::Size(3, 2));
  EXPECT_EQ(grey_frame.at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));

  const cv::Mat alpha_frame = load_image_frames(folder.path() / "alpha.png").at(0);
  EXPECT_EQ(alpha_frame.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(alpha_frame.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 255));
}

TEST(ImageLoader, PalettedAndBilevelCorpusImagesLoadAsRgb) {
  const auto folder = testing::corpus_path() / "img_tesseract_ocr" / "testing";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "corpus not present: " << folder;
  for (const char* name : {"phototest-rotated-180.png", "phototest.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<cv::Mat> frames = load_image_frames(folder / name);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type(), CV_8UC3);
    EXPECT_EQ(frames[0].size(), cv::Size(640, 480));
    double low = 0;
    double high = 0;
    // minMaxLoc takes one channel, so the three are laid side by side first. Reaching both 0 and
    // 255 shows that stored values were expanded to full colour; a bilevel page left at 0 and 1
    // would fail.
    cv::minMaxLoc(frames[0].reshape(1), &low, &high);
    EXPECT_EQ(low, 0.0);
    EXPECT_EQ(high, 255.0);
  }
}

TEST(ImageLoader, JpegIsTurnedUprightByItsExifOrientation) {
  TemporaryFolder folder;
  write_file(folder.path() / "plain.jpg", jpeg_with_orientation(gradient_bgr(40, 20), 1));
  // Orientation 6 calls for a quarter turn, so the stored 40 x 20 picture must load as 20 x 40,
  // while orientation 1 leaves it as stored.
  write_file(folder.path() / "rotated.jpg", jpeg_with_orientation(gradient_bgr(40, 20), 6));
  EXPECT_EQ(read_image_layout(folder.path() / "rotated.jpg").format, ImageFormat::JPEG);
  EXPECT_EQ(load_image_frames(folder.path() / "plain.jpg").at(0).size(), cv::Size(40, 20));
  EXPECT_EQ(load_image_frames(folder.path() / "rotated.jpg").at(0).size(), cv::Size(20, 40));
}

TEST(ImageLoader, MultiPageTiffLoadsEveryFrameInOrderAndBmpLoads) {
  TemporaryFolder folder;
  std::vector<cv::Mat> pages;
  // Heights of 8, 9 and 10 and different colours make a swapped or repeated page show up. Page 2
  // is written as BGR (20, 40, 60) and must return as RGB (60, 40, 20).
  for (int i = 0; i < 3; ++i) pages.emplace_back(8 + i, 16, CV_8UC3, cv::Scalar(10 * i, 20 * i, 30 * i));
  ASSERT_TRUE(cv::imwritemulti((folder.path() / "pages.tif").string(), pages));
  const ImageLayout layout = read_image_layout(folder.path() / "pages.tif");
  EXPECT_EQ(layout.format, ImageFormat::TIFF);
  ASSERT_EQ(layout.frames.size(), 3u);
  const std::vector<cv::Mat> frames = load_image_frames(folder.path() / "pages.tif");
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].size(), cv::Size(16, 8 + i));
    EXPECT_EQ(frames[i].at<cv::Vec3b>(0, 0), cv::Vec3b(30 * i, 20 * i, 10 * i));
  }

  write_file(folder.path() / "picture.bmp", encoded(".bmp", gradient_bgr(12, 7)));
  EXPECT_EQ(read_image_layout(folder.path() / "picture.bmp").format, ImageFormat::BMP);
  const cv::Mat bmp = load_image_frames(folder.path() / "picture.bmp").at(0);
  EXPECT_EQ(bmp.size(), cv::Size(12, 7));
  // at() takes row before column, so this is x = 3, y = 2: green 3 × 3 = 9, red 2 × 3 = 6 and the
  // constant blue 40.
  EXPECT_EQ(bmp.at<cv::Vec3b>(2, 3), cv::Vec3b(6, 9, 40));
}

}  // namespace
}  // namespace larkspan
