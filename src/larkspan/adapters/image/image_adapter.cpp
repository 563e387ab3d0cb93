/*
 * Reads an image's layout, loads its frames one at a time, passes them through the sanitizer and
 * writes the painted pixels plus a text file of their lines. A layout that cannot be used ends as
 * an issue before an output path is requested. A single frame goes through encode_png(), which
 * checks its own output with png_chunk_types(); several go to one TiffFrameWriter, whose append()
 * calls must come before its finish(). The session carries issues, outputs and metadata through
 * the run.
 */
#include "larkspan/adapters/image/image_adapter.hpp"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/vision/image_loader.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// The only chunks a written PNG may hold: everything else (text, time, EXIF, colour profiles)
// is metadata a recipient could read.
const std::set<std::string, std::less<>> PIXEL_CHUNKS = {"IHDR", "IDAT", "IEND"};

// Folds the bytes in from the most significant on, so 00 00 01 02 gives 258. The cast to unsigned
// char matters where char is signed: 0x89 would otherwise extend to 0xFFFFFF89 and spoil the
// higher bytes.
std::uint32_t big_endian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// A multi-page TIFF written frame by frame into a private temporary beside its target and renamed
// over it once complete, so that only one frame is ever held in memory. The temporary is removed
// unless finish() succeeded. Staged, not flushed (see WriteDurability).
class TiffFrameWriter {
 public:
  // Sharing the target's directory keeps the later rename within one file system, where it
  // replaces the target in one step. O_NOFOLLOW makes the open fail if the temporary's name is a
  // symbolic link, and O_TRUNC empties a leftover of an earlier run.
  explicit TiffFrameWriter(fs::path target)
      : target_(std::move(target)), temporary_(target_.parent_path() / ("." + target_.filename().string() + ".larkspan-tmp")) {
    const int fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create TIFF");
    tiff_ = TIFFFdOpen(fd, "image", "w");
    // A constructor that throws runs no destructor, so the descriptor and the file are cleaned up
    // here. Once TIFFFdOpen succeeds, the descriptor belongs to the handle and TIFFClose closes
    // it.
    if (tiff_ == nullptr) {
      ::close(fd);
      remove_temporary();
      throw std::system_error(std::make_error_code(std::errc::io_error), "cannot start TIFF");
    }
  }
  TiffFrameWriter(const TiffFrameWriter&) = delete;
  TiffFrameWriter& operator=(const TiffFrameWriter&) = delete;
  ~TiffFrameWriter() {
    // The handle is still set when the writer is abandoned early, for example because a later
    // frame threw. After finish() it is null, so it is not closed twice.
    if (tiff_ != nullptr) TIFFClose(tiff_);
    if (!finished_) remove_temporary();
  }

  // Writes one page. TIFFWriteDirectory ends the current directory and starts an empty one, so the
  // tags are set again for each frame and pages may differ in size. The frame must be 8-bit with
  // three channels in RGB order, because the tags declare that and the rows are handed over as
  // they lie.
  void append(const cv::Mat& frame) {
    const cv::Mat rgb = frame.isContinuous() ? frame : frame.clone();
    TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(rgb.cols));
    TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rgb.rows));
    TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // The default strip size is worked out from the width, samples and bit depth, so those tags
    // have to be set first.
    TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
    bool written = true;
    for (int row = 0; row < rgb.rows && written; ++row) {
      written = TIFFWriteScanline(tiff_, const_cast<uchar*>(rgb.ptr<uchar>(row)), static_cast<std::uint32_t>(row), 0) == 1;
    }
    if (!written || TIFFWriteDirectory(tiff_) != 1) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "cannot encode TIFF frame");
    }
  }

  void finish() {
    // Clearing tiff_ first keeps the destructor from closing the handle again if the rename
    // throws. finished_ is set last, so a failed rename still gets its temporary removed.
    TIFF* tiff = std::exchange(tiff_, nullptr);
    TIFFClose(tiff);
    fs::rename(temporary_, target_);
    finished_ = true;
  }

 private:
  void remove_temporary() {
    // The non-throwing form is needed because this runs in the destructor and just before another
    // error is raised.
    std::error_code ignored;
    fs::remove(temporary_, ignored);
  }

  fs::path target_;
  fs::path temporary_;
  TIFF* tiff_ = nullptr;
  bool finished_ = false;
};

}  // namespace

std::vector<std::string> png_chunk_types(std::string_view png) {
  if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) throw ParserSafetyError("not a PNG stream");
  std::vector<std::string> types;
  // The signature takes 8 bytes, and a chunk adds 12 bytes of length, type and CRC to its data. An
  // IHDR with 13 data bytes starts at 8, so the next chunk starts at 8 + 12 + 13 = 33. A stream
  // that ends after the signature gives an empty list.
  std::size_t at = 8;
  while (at < png.size()) {
    if (png.size() - at < 12) throw ParserSafetyError("PNG chunk is truncated");
    const std::uint64_t length = big_endian32(png.substr(at, 4));
    // Compares with the bytes left instead of adding to the position, so a huge declared length
    // cannot wrap. The check above keeps this subtraction from going below zero.
    if (png.size() - at - 12 < length) throw ParserSafetyError("PNG chunk is truncated");
    types.emplace_back(png.substr(at + 4, 4));
    at += 12 + length;
  }
  return types;
}

std::string encode_png(const cv::Mat& rgb) {
  cv::Mat bgr;
  // imencode expects BGR order; without the swap, red and blue would trade places in the file.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<uchar> encoded;
  if (!cv::imencode(".png", bgr, encoded, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot encode PNG");
  }
  std::string bytes(encoded.begin(), encoded.end());
  for (const std::string& type : png_chunk_types(bytes)) {
    if (!PIXEL_CHUNKS.contains(type)) throw IntegrityError("PNG encoder wrote a chunk that is not pixel data");
  }
  return bytes;
}


ImageAdapter::ImageAdapter(std::shared_ptr<ImageSanitizer> sanitizer)
    : sanitizer_(sanitizer ? std::move(sanitizer) : std::make_shared<ImageSanitizer>()) {}

ArtifactResult ImageAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  ImageLayout layout;
  try {
    // The two limit errors are caught ahead of the general handler so that they keep their own
    // issue codes.
    layout = read_image_layout(item.source_path);
  } catch (const ImageFrameLimitError&) {
    session.add_issue(IssueCode::IMAGE_FRAME_LIMIT_EXCEEDED);
    return session.finish();
  } catch (const ImagePixelLimitError&) {
    session.add_issue(IssueCode::IMAGE_PIXEL_LIMIT_EXCEEDED);
    return session.finish();
  } catch (const std::exception&) {
    session.add_issue(IssueCode::IMAGE_DECODE_FAILED, std::nullopt, Json::object(),
                      failure_kind_name(std::current_exception()));
    return session.finish();
  }

  const std::size_t count = layout.frames.size();
  if (count == 0) {
    session.add_issue(IssueCode::IMAGE_HAS_NO_FRAMES);
    return session.finish();
  }
  // One frame becomes a PNG; several are appended to the TIFF as each is painted, so that a long
  // scan never sits in memory whole.
  const fs::path image_path = session.output_path(count == 1 ? ".png" : ".tiff", "image");
  // Stays empty for a single frame. If a frame throws inside the loop, the writer's destructor
  // discards the pages written so far and the target is left untouched.
  std::optional<TiffFrameWriter> tiff;
  if (count > 1) tiff.emplace(image_path);
  std::vector<std::string> lines;
  for (std::size_t index = 0; index < count; ++index) {
    // Frames count from 1 in progress, traces and headings, but from 0 in load_image_frame(). With
    // four frames, index 1 is reported as number 2 at progress 0.5.
    const auto number = static_cast<std::int64_t>(index + 1);
    context.notify("Inspecting image pixels", static_cast<double>(number) / static_cast<double>(count));
    ProcessedFrame frame = sanitizer_->process_frame(session, load_image_frame(item.source_path, layout, index), number);
    if (tiff) {
      tiff->append(frame.image);
    } else {
      atomic_write_bytes(image_path, encode_png(frame.image), 0600, WriteDurability::STAGED);
    }
    lines.push_back("## Frame " + std::to_string(number));
    if (frame.safe_text_lines.empty()) lines.emplace_back("[No OCR text detected]");
    lines.insert(lines.end(), frame.safe_text_lines.begin(), frame.safe_text_lines.end());
  }
  // The image gets its final name in this call, so it is registered as an output afterwards.
  if (tiff) tiff->finish();
  session.add_output(image_path);

  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  const fs::path text_path = session.output_path("_ocr.txt", "image");
  atomic_write_text(text_path, text, 0600, WriteDurability::STAGED);
  session.add_output(text_path);

  ArtifactResult& result = session.result();
  result.metadata["frame_count"] = static_cast<std::int64_t>(count);
  result.metadata["metadata_stripped"] = true;
  result.metadata["pixel_redaction_permanent"] = true;
  return session.finish();
}

}  // namespace larkspan
