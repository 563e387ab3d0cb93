// One JPEG 2000 frame of encapsulated DICOM pixel data decoded with OpenJPEG, which DCMTK as
// Debian ships it cannot decode. The decoded samples must match what the dataset declares;
// anything else is refused rather than reinterpreted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "larkspan/adapters/dicom/dicom_pixel_data.hpp"

namespace larkspan {

// The frame's samples in native form: little-endian, colour by pixel, `bits_allocated / 8` bytes
// each (8 or 16 bits), signed when the layout's samples are. Colour frames coded with a component
// transform come back as RGB. Throws ParserSafetyError when the data is not a JPEG 2000
// codestream or JP2 file, fails to decode, or its size, component count or precision differs
// from the geometry.
std::vector<std::uint8_t> decode_jpeg2000_frame(std::span<const std::uint8_t> encoded, const DicomSampleLayout& geometry);

}  // namespace larkspan
