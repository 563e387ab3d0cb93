#include "larkspan/adapters/image/image_adapter.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <set>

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

std::uint32_t big_endian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// A TIFF stream held in memory, so that the finished file goes through the shared atomic writer.
struct MemoryTiff {
  std::string bytes;
  toff_t position = 0;
};

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto& file = *static_cast<MemoryTiff*>(handle);
  if (file.position >= file.bytes.size()) return 0;
  const auto count = std::min<toff_t>(static_cast<toff_t>(size), file.bytes.size() - file.position);
  std::memcpy(buffer, file.bytes.data() + file.position, count);
  file.position += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t size) {
  auto& file = *static_cast<MemoryTiff*>(handle);
  const auto count = static_cast<toff_t>(size);
  if (file.bytes.size() < file.position + count) file.bytes.resize(file.position + count);
  std::memcpy(file.bytes.data() + file.position, buffer, count);
  file.position += count;
  return size;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  auto& file = *static_cast<MemoryTiff*>(handle);
  const toff_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.bytes.size() : 0;
  file.position = base + offset;
  return file.position;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryTiff*>(handle)->bytes.size(); }
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

std::string tiff_bytes(const std::vector<cv::Mat>& frames) {
  MemoryTiff file;
  TIFF* tiff = TIFFClientOpen("image", "w", &file, memory_read, memory_write, memory_seek, memory_close, memory_size,
                              memory_map, memory_unmap);
  if (tiff == nullptr) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot start TIFF");
  bool written = true;
  for (const cv::Mat& frame : frames) {
    const cv::Mat rgb = frame.isContinuous() ? frame : frame.clone();
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(rgb.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rgb.rows));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    for (int row = 0; row < rgb.rows && written; ++row) {
      written = TIFFWriteScanline(tiff, const_cast<uchar*>(rgb.ptr<uchar>(row)), static_cast<std::uint32_t>(row), 0) == 1;
    }
    written = written && TIFFWriteDirectory(tiff) == 1;
    if (!written) break;
  }
  TIFFClose(tiff);
  if (!written) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot encode TIFF frame");
  return std::move(file.bytes);
}

}  // namespace

std::vector<std::string> png_chunk_types(std::string_view png) {
  if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) throw ParserSafetyError("not a PNG stream");
  std::vector<std::string> types;
  std::size_t at = 8;
  while (at < png.size()) {
    if (png.size() - at < 12) throw ParserSafetyError("PNG chunk is truncated");
    const std::uint64_t length = big_endian32(png.substr(at, 4));
    if (png.size() - at - 12 < length) throw ParserSafetyError("PNG chunk is truncated");
    types.emplace_back(png.substr(at + 4, 4));
    at += 12 + length;
  }
  return types;
}

std::string encode_png(const cv::Mat& rgb) {
  cv::Mat bgr;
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

void write_multipage_tiff(const fs::path& path, const std::vector<cv::Mat>& frames) {
  atomic_write_bytes(path, tiff_bytes(frames));
}

ImageAdapter::ImageAdapter(std::shared_ptr<ImageSanitizer> sanitizer)
    : sanitizer_(sanitizer ? std::move(sanitizer) : std::make_shared<ImageSanitizer>()) {}

ArtifactResult ImageAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  ImageLayout layout;
  try {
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
  std::vector<cv::Mat> painted;
  std::vector<std::string> lines;
  for (std::size_t index = 0; index < count; ++index) {
    const auto number = static_cast<std::int64_t>(index + 1);
    context.notify("Inspecting image pixels", static_cast<double>(number) / static_cast<double>(count));
    ProcessedFrame frame = sanitizer_->process_frame(session, load_image_frame(item.source_path, layout, index), number);
    painted.push_back(std::move(frame.image));
    lines.push_back("## Frame " + std::to_string(number));
    if (frame.safe_text_lines.empty()) lines.emplace_back("[No OCR text detected]");
    lines.insert(lines.end(), frame.safe_text_lines.begin(), frame.safe_text_lines.end());
  }
  if (painted.empty()) {
    session.add_issue(IssueCode::IMAGE_HAS_NO_FRAMES);
    return session.finish();
  }

  const fs::path image_path = session.output_path(painted.size() == 1 ? ".png" : ".tiff", "image");
  if (painted.size() == 1) {
    atomic_write_bytes(image_path, encode_png(painted.front()));
  } else {
    write_multipage_tiff(image_path, painted);
  }
  session.add_output(image_path);

  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  const fs::path text_path = session.output_path("_ocr.txt", "image");
  atomic_write_text(text_path, text);
  session.add_output(text_path);

  ArtifactResult& result = session.result();
  result.metadata["frame_count"] = static_cast<std::int64_t>(painted.size());
  result.metadata["metadata_stripped"] = true;
  result.metadata["pixel_redaction_permanent"] = true;
  return session.finish();
}

}  // namespace larkspan
