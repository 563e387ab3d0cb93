// Bringing an instance's pixel data into its native, uncompressed little-endian form, the form
// in which frames are inspected and written. Compressed syntaxes go through the decoders Debian's
// DCMTK ships (JPEG baseline, extended and lossless, JPEG-LS, RLE; deflated data is inflated
// while reading) and OpenJPEG for JPEG 2000 (lossless and lossy, Part 1 only); anything else
// (HTJ2K, JPEG 2000 Part 2, MPEG) is refused.
#pragma once

#include <cstddef>
#include <cstdint>

class DcmDataset;

namespace larkspan {

struct PixelGeometry {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t bits_allocated = 0;
  std::size_t frames = 1;  // Number of Frames, 1 when absent
};

// Rows, Columns, Samples per Pixel, Bits Allocated and Number of Frames as declared. Throws
// ParserSafetyError when one is missing, zero or malformed.
PixelGeometry declared_pixel_geometry(DcmDataset& dataset);

// Replaces the dataset's pixel data by its decoded native form, colour samples interleaved
// (Planar Configuration 0), ready to be written as Explicit VR Little Endian. Throws
// ParserSafetyError when no decoder here handles the transfer syntax or the decoded data is
// shorter than the geometry requires; the dataset may then hold partly converted data and must
// not be written.
void decode_pixel_data(DcmDataset& dataset, const PixelGeometry& geometry);

}  // namespace larkspan
