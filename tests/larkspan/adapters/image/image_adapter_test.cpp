/*
 * Runs ImageAdapter over small images built on the spot and checks the staged picture, its text
 * companion and the reported status. Each test makes encoded bytes, passes them to run_image with
 * a fresh TestProject, then inspects the returned ImageRun and the project's staging folder.
 * OpenCV encodes the ordinary inputs, while byte-level edits supply what an encoder would not
 * write, such as a huge declared size or a broken page offset. Refusal shows up in two ways: a
 * BLOCKED result, or a ParserSafetyError that leaves process().
 */
#include "larkspan/adapters/image/image_adapter.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>

#include "support/image_fixture.hpp"
#include "larkspan/vision/image_loader.hpp"
#include "support/project_fixture.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::LiteralDetector;
using testing::TestProject;

// PNG stores its integers most significant byte first. The braces build a string of exactly four
// characters, so zero bytes are kept: 13 becomes 00 00 00 0D.
std::string big_endian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string encoded(const std::string& extension, const cv::Mat& bgr) {
  std::vector<uchar> bytes;
  cv::imencode(extension, bgr, bytes);
  return {bytes.begin(), bytes.end()};
}

// A PNG whose header is followed by a text chunk, as cameras and scanners write them.
std::string png_with_text_chunk(const cv::Mat& bgr, const std::string& keyword, const std::string& text) {
  const std::string png = encoded(".png", bgr);
  // The CRC covers the chunk type as well as the data, so both are joined here. The separator
  // needs the counted constructor, because appending "\0" as a C string would add nothing.
  const std::string body = "tEXt" + keyword + std::string(1, '\0') + text;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  // The length field counts data only, hence minus the four type bytes: "Author", a NUL and
  // "Patient Zhang Wei" give 6 + 1 + 17 = 24.
  const std::string chunk = big_endian32(static_cast<std::uint32_t>(body.size() - 4)) + body + big_endian32(crc);
  return png.substr(0, 33) + chunk + png.substr(33);  // signature (8) + IHDR (25)
}

// Goes through a file because imwritemulti writes to a path. The name is fixed, so a second call
// with the same scratch folder overwrites the first file.
std::string multi_frame_tiff(const fs::path& scratch, std::size_t count, cv::Size size) {
  std::vector<cv::Mat> frames;
  for (std::size_t i = 0; i < count; ++i) frames.push_back(cv::Mat(size, CV_8UC3, cv::Scalar::all(40.0 * (i % 5))));
  const fs::path path = scratch / "frames.tiff";
  cv::imwritemulti(path.string(), frames);
  return testing::read_file(path);
}

struct ImageRun {
  ArtifactResult result;
  std::string text;
};

// The detector knows one literal, "Zhang Wei", so that is the name the tests look for. The project
// belongs to the caller, which keeps the staged files available for inspection after this returns.
// Exceptions from process() pass straight through.
ImageRun run_image(TestProject& project, const std::string& name, const std::string& bytes) {
  LiteralDetector detector({{"Zhang Wei", EntityType::PERSON}});
  AdapterContext context = project.context(detector);
  const InventoryItem item = project.source(name, bytes, FileKind::IMAGE);
  ImageAdapter adapter(testing::shared_sanitizer());
  ImageRun run{adapter.process(context, item), ""};
  // The picture comes first and the text second. Any other number of staged paths, as in a blocked
  // run, leaves text empty.
  if (run.result.staged_paths.size() == 2) run.text = testing::read_file(run.result.staged_paths[1]);
  return run;
}

// An empty result means every page lacks the five tags and uses Adobe deflate. Findings from all
// pages are pooled, so a tag present on two pages is listed twice. A file that cannot be opened
// yields an entry, so it cannot pass for a tag-free one.
std::vector<std::string> tiff_text_tags(const fs::path& path) {
  std::vector<std::string> found;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return {"unreadable"};
  do {
    for (const auto& [tag, name] : std::vector<std::pair<ttag_t, const char*>>{{TIFFTAG_IMAGEDESCRIPTION, "description"},
                                                                             {TIFFTAG_SOFTWARE, "software"},
                                                                             {TIFFTAG_ARTIST, "artist"},
                                                                             {TIFFTAG_DATETIME, "datetime"},
                                                                             {TIFFTAG_DOCUMENTNAME, "document"}}) {
      // The string stays owned by the TIFF handle and must not be freed; only the tag's presence
      // matters here.
      char* value = nullptr;
      if (TIFFGetField(tiff, tag, &value) == 1) found.emplace_back(name);
    }
    std::uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_ADOBE_DEFLATE) found.emplace_back("compression " + std::to_string(compression));
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return found;
}

TEST(ImageAdapter, EveryInputKindBecomesAMetadataFreePngOrTiff) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string suffix;
    std::size_t frames;
  };
  testing::TemporaryFolder scratch;
  const cv::Mat page = testing::white_frame(160, 90);
  const std::vector<Case> cases = {
      {"scan.png", png_with_text_chunk(page, "Author", "Patient Zhang Wei"), ".png", 1},
      {"photo.JPG", encoded(".jpg", page), ".png", 1},
      {"scan.bmp", encoded(".bmp", page), ".png", 1},
      {"pages.tif", multi_frame_tiff(scratch.path(), 2, {120, 80}), ".tiff", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProject project;
    const ImageRun run = run_image(project, c.name, c.bytes);
    EXPECT_EQ(run.result.status, SafetyStatus::PASS);
    // This check is fatal because the lines below index into the staged paths.
    ASSERT_EQ(run.result.safe_relative_paths,
              (std::vector<std::string>{"data/image/image_ABCDEFGHIJKL" + c.suffix,
                                        "data/image/image_ABCDEFGHIJKL_ocr.txt"}));
    EXPECT_EQ(run.result.metadata["frame_count"], c.frames);
    EXPECT_EQ(run.result.metadata["metadata_stripped"], true);
    EXPECT_EQ(run.result.metadata["pixel_redaction_permanent"], true);

    const fs::path& image = run.result.staged_paths[0];
    const ImageLayout layout = read_image_layout(image);
    EXPECT_EQ(layout.frames.size(), c.frames);
    const std::string bytes = testing::read_file(image);
    // A tEXt chunk is stored uncompressed, so a copied author name would be visible in the raw
    // bytes.
    EXPECT_EQ(bytes.find("Zhang"), std::string::npos);
    if (c.frames == 1) {
      // The exact list makes any additional chunk fail, not just tEXt.
      EXPECT_EQ(png_chunk_types(bytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    } else {
      EXPECT_EQ(layout.format, ImageFormat::TIFF);
      EXPECT_EQ(tiff_text_tags(image), std::vector<std::string>{});
    }
    std::string expected_text;
    // A blank page still gets its heading, numbered from 1, and the placeholder line.
    for (std::size_t frame = 1; frame <= c.frames; ++frame) {
      expected_text += "## Frame " + std::to_string(frame) + "\n[No OCR text detected]\n";
    }
    EXPECT_EQ(run.text, expected_text);
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& entry : fs::directory_iterator(image.parent_path())) {
      EXPECT_EQ(entry.path().string().find(".larkspan-tmp"), std::string::npos) << entry.path();
    }
  }
}

TEST(ImageAdapter, PaintedFrameAndItsTextLinesAreWritten) {
  TestProject project;
  cv::Mat page = testing::white_frame(640, 120);
  testing::draw_text(page, "Name: Zhang Wei", {20, 80});
  // imencode expects BGR, so the RGB page is swapped first. The plain white pages in other tests
  // have equal channels and need no swap.
  cv::cvtColor(page, page, cv::COLOR_RGB2BGR);
  const ImageRun run = run_image(project, "label.png", encoded(".png", page));
  EXPECT_EQ(run.result.status, SafetyStatus::PASS) << run.result.issues.size();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.text.rfind("## Frame 1\n[TraceID:LK-", 0), 0u) << run.text;
  EXPECT_EQ(run.text.find("Zhang Wei"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find(project.trace_factory.pseudonym(EntityType::PERSON, "Zhang Wei")), std::string::npos);
  // Reads the written picture again, since a clean text file says nothing about what the pixels
  // still show.
  const std::vector<OcrBlock> blocks = testing::shared_sanitizer()->engine().ocr(load_image_frames(run.result.staged_paths[0]).at(0));
  for (const OcrBlock& block : blocks) EXPECT_EQ(block.text.find("Zhang"), std::string::npos) << block.text;
}

TEST(ImageAdapter, UnsafeInputsAreBlockedWithoutOutput) {
  struct Case {
    const char* name;
    std::string bytes;
    IssueCode code;
    // With nullopt the issue must carry no detail at all.
    std::optional<std::string> detail;
  };
  testing::TemporaryFolder scratch;
  const std::string jpeg = encoded(".jpg", testing::white_frame(64, 64));
  // The header claims 100000 x 100000, ten billion pixels, yet no pixel data follows. Expecting
  // the pixel limit code rather than a decode failure requires the size to be judged from the
  // header. Explicit lengths keep the NUL bytes in the literals.
  const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) + big_endian32(13) + "IHDR" + big_endian32(100000) +
                           big_endian32(100000) + std::string("\x08\x02\x00\x00\x00", 5) + big_endian32(0);
  // The 300 pages are 2 x 2, only 1200 pixels together, so the frame count is what trips. The last
  // case has a picture's extension but plain text content.
  const std::vector<Case> cases = {
      {"bomb.png", bomb, IssueCode::IMAGE_PIXEL_LIMIT_EXCEEDED, std::nullopt},
      {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), IssueCode::IMAGE_DECODE_FAILED, "ParserSafetyError"},
      {"stack.tif", multi_frame_tiff(scratch.path(), 300, {2, 2}), IssueCode::IMAGE_FRAME_LIMIT_EXCEEDED, std::nullopt},
      {"notes.png", "Patient notes, not a picture.\n", IssueCode::IMAGE_DECODE_FAILED, "UnsupportedFormatError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProject project;
    const ImageRun run = run_image(project, c.name, c.bytes);
    EXPECT_EQ(run.result.status, SafetyStatus::BLOCKED);
    ASSERT_EQ(run.result.issues.size(), 1u);
    EXPECT_EQ(run.result.issues[0].code, c.code);
    EXPECT_EQ(run.result.issues[0].severity, Severity::CRITICAL);
    EXPECT_EQ(run.result.issues[0].technical_detail, c.detail);
    EXPECT_TRUE(run.result.staged_paths.empty());
    // Even an empty output folder fails this check.
    EXPECT_FALSE(fs::exists(project.folder.path() / "stage" / "data" / "image"));
  }
}

// Pages of a TIFF are written as they are painted; a page that fails to decode behind a sound
// header stops the file, and neither the output nor its temporary is left in staging.
TEST(ImageAdapter, APageThatFailsToDecodeLeavesNoPartialTiff) {
  testing::TemporaryFolder scratch;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(cv::Mat(64, 64, CV_8UC3, cv::Scalar(30.0 * i, 90, 200)));
  const fs::path path = scratch.path() / "scan.tiff";
  ASSERT_TRUE(cv::imwritemulti(path.string(), frames, {cv::IMWRITE_TIFF_COMPRESSION, 8}));
  // The third page's strip now starts far past the end of the file (little-endian classic TIFF:
  // walk the directories to the third, then patch its StripOffsets entry).
  std::string bytes = testing::read_file(path);
  ASSERT_EQ(bytes.substr(0, 2), "II");
  // The casts to unsigned char stop bytes of 0x80 and above from being sign-extended into the
  // upper bits.
  const auto u16 = [&bytes](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::size_t directory = u32(4);
  // A directory is a 2-byte entry count, 12-byte entries, then the 4-byte offset of the next one.
  // With 10 entries that offset sits 122 bytes in; two hops lead from the first page to the third.
  for (int page = 0; page < 2; ++page) directory = u32(directory + 2 + 12 * u16(directory));
  bool patched = false;
  for (std::uint32_t entry = 0; entry < u16(directory); ++entry) {
    const std::size_t at = directory + 2 + 12 * entry;
    // Only 4-byte offsets are accepted, because the patch below writes four bytes for each.
    if (u16(at) != TIFFTAG_STRIPOFFSETS || u16(at + 2) != TIFF_LONG) continue;
    // One offset sits in the entry itself; several are an array elsewhere.
    const std::uint32_t count = u32(at + 4);
    const std::size_t first = count == 1 ? at + 8 : u32(at + 8);
    for (std::size_t i = 0; i < 4 * static_cast<std::size_t>(count); ++i) {
      // The fourth byte is the most significant, so every offset becomes 0x70000000, about 1.88
      // billion.
      bytes[first + i] = static_cast<char>(i % 4 == 3 ? 0x70 : 0x00);
    }
    patched = true;
  }
  // Without a patched offset the file would still be sound and the expected throw would prove
  // nothing.
  ASSERT_TRUE(patched);

  TestProject project;
  EXPECT_THROW(run_image(project, "scan.tiff", bytes), ParserSafetyError);
  const fs::path images = project.folder.path() / "stage" / "data" / "image";
  std::vector<std::string> left;
  // A missing folder is as good as an empty one, but directory_iterator would throw on it.
  if (fs::exists(images)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(images)) left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace larkspan
