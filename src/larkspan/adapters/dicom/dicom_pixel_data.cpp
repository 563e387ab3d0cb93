#include "larkspan/adapters/dicom/dicom_pixel_data.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

void register_decoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
  });
}

std::uint16_t required_us(DcmDataset& dataset, const DcmTagKey& key) {
  Uint16 value = 0;
  if (dataset.findAndGetUint16(key, value).bad() || value == 0) {
    throw ParserSafetyError("pixel geometry attribute missing or zero");
  }
  return value;
}

// Colour-by-plane frames become colour-by-pixel, which is the form inspection and painting use.
void interleave_planes(Uint8* data, const PixelGeometry& geometry, std::size_t bytes_per_sample) {
  const std::size_t pixels = static_cast<std::size_t>(geometry.rows) * geometry.columns;
  const std::size_t samples = geometry.samples_per_pixel;
  const std::size_t frame_bytes = pixels * samples * bytes_per_sample;
  std::vector<Uint8> frame(frame_bytes);
  for (std::size_t f = 0; f < geometry.frames; ++f) {
    Uint8* source = data + f * frame_bytes;
    for (std::size_t s = 0; s < samples; ++s) {
      for (std::size_t p = 0; p < pixels; ++p) {
        const Uint8* from = source + (s * pixels + p) * bytes_per_sample;
        std::copy(from, from + bytes_per_sample, frame.data() + (p * samples + s) * bytes_per_sample);
      }
    }
    std::copy(frame.begin(), frame.end(), source);
  }
}

}  // namespace

PixelGeometry declared_pixel_geometry(DcmDataset& dataset) {
  PixelGeometry geometry;
  geometry.rows = required_us(dataset, DCM_Rows);
  geometry.columns = required_us(dataset, DCM_Columns);
  geometry.bits_allocated = required_us(dataset, DCM_BitsAllocated);
  Uint16 samples = 1;
  if (dataset.tagExists(DCM_SamplesPerPixel)) samples = required_us(dataset, DCM_SamplesPerPixel);
  geometry.samples_per_pixel = samples;
  OFString frames;
  if (dataset.findAndGetOFString(DCM_NumberOfFrames, frames).good() && !frames.empty()) {
    char* end = nullptr;
    const long long count = std::strtoll(frames.c_str(), &end, 10);
    if (end == frames.c_str() || *end != '\0' || count < 1) throw ParserSafetyError("malformed number of frames");
    geometry.frames = static_cast<std::size_t>(count);
  }
  return geometry;
}

void decode_pixel_data(DcmDataset& dataset, const PixelGeometry& geometry) {
  register_decoders();
  if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
      !dataset.canWriteXfer(EXS_LittleEndianExplicit)) {
    throw ParserSafetyError("no decoder for the pixel data's transfer syntax");
  }
  DcmElement* element = nullptr;
  Uint8* data = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element->getUint8Array(data).bad() ||
      data == nullptr) {
    throw ParserSafetyError("decoded pixel data unreadable");
  }
  const std::size_t bits = static_cast<std::size_t>(geometry.rows) * geometry.columns *
                           geometry.samples_per_pixel * geometry.bits_allocated * geometry.frames;
  if (element->getLength() < (bits + 7) / 8) throw ParserSafetyError("pixel data shorter than its geometry");

  Uint16 planar = 0;
  if (geometry.samples_per_pixel > 1 && dataset.findAndGetUint16(DCM_PlanarConfiguration, planar).good() &&
      planar == 1) {
    if (geometry.bits_allocated % 8 != 0) throw ParserSafetyError("planar pixel data of sub-byte samples");
    interleave_planes(data, geometry, geometry.bits_allocated / 8);
  }
  if (geometry.samples_per_pixel > 1) dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
}

}  // namespace larkspan
