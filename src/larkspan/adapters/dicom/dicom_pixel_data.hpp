// Bringing an instance's pixel data into its native, uncompressed little-endian form, the form
// in which frames are inspected and written. Compressed syntaxes go through the decoders Debian's
// DCMTK ships (JPEG baseline, extended and lossless, JPEG-LS, RLE; deflated data is inflated
// while reading) and OpenJPEG for JPEG 2000 (lossless and lossy, core coding system); anything
// else (HTJ2K, multi-component JPEG 2000, MPEG) is refused.
#pragma once

#include "larkspan/dicom/dicom_frames.hpp"

class DcmDataset;

namespace larkspan {

// Replaces the dataset's pixel data by its decoded native form, colour samples interleaved
// (Planar Configuration 0), ready to be written as Explicit VR Little Endian. Throws
// ParserSafetyError when no decoder here handles the transfer syntax or the decoded data is
// shorter than the geometry requires; the dataset may then hold partly converted data and must
// not be written.
void decode_pixel_data(DcmDataset& dataset, const DicomSampleLayout& geometry);

}  // namespace larkspan
