/*
 * Converts a dataset's pixel data in place, along one of two routes chosen by its original
 * transfer syntax. JPEG 2000 is taken apart into frames, decoded one frame at a time and stored
 * back as native samples. The other syntaxes go through DCMTK's own conversion, after which the
 * buffer is measured against the geometry and only then corrected in place for word order and
 * colour planes. That order matters, because the corrections write through a raw pointer and trust
 * the computed size. Failures surface as ParserSafetyError.
 */
#include "larkspan/adapters/dicom/dicom_pixel_data.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/adapters/dicom/jpeg2000_frame.hpp"
#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

// DCMTK keeps its codecs in a process-wide registry, so registration must come before the first
// conversion and is done once. The once flag also makes a second thread wait until the first has
// finished registering.
void register_decoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
  });
}

// Colour-by-plane frames become colour-by-pixel, which is the form inspection and painting use.
void interleave_planes(Uint8* data, const DicomSampleLayout& geometry, std::size_t bytes_per_sample) {
  // Sample s of pixel p moves from position s * pixels + p to p * samples + s. With two RGB
  // pixels, RRGGBB becomes RGBRGB: the first G (s 1, p 0) goes from position 2 to position 1. Each
  // frame is assembled in a scratch buffer, since writing straight into the source would overwrite
  // samples still to be read.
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

// Big-endian OW data is byte-swapped as 16-bit words when read, which leaves each 32-bit
// sample with its halves in the wrong order.
void swap_word_halves(Uint8* data, std::size_t length) {
  // The 32-bit value 0x11223344 is stored big-endian as 11 22 33 44, arrives after the 16-bit swap
  // as 22 11 44 33, and leaves here as 44 33 22 11, which is little-endian. A tail shorter than
  // four bytes stays untouched.
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    std::swap(data[i], data[i + 2]);
    std::swap(data[i + 1], data[i + 3]);
  }
}

bool is_jpeg2000(E_TransferSyntax syntax) {
  return syntax == EXS_JPEG2000LosslessOnly || syntax == EXS_JPEG2000;
}

// The bytes of frame `index`: its fragments joined, located one per frame, through the offset
// table, or all of them for a single frame.
std::vector<Uint8> encoded_frame(DcmPixelSequence& sequence, std::size_t index, std::size_t frames) {
  // Item 0 of a pixel sequence is the offset table and the fragments start at item 1, so fewer
  // than two items means there is no image data. The range [first, end) is half open: with four
  // items, a single frame takes items 1 to 3.
  const auto fragments = static_cast<Uint32>(sequence.card());
  if (fragments < 2) throw ParserSafetyError("encapsulated pixel data without fragments");
  Uint32 first = 1;
  Uint32 end = fragments;
  if (frames > 1) {
    if (DcmCodec::determineStartFragment(static_cast<Uint32>(index), static_cast<Sint32>(frames), &sequence, first)
            .bad()) {
      throw ParserSafetyError("frame fragments cannot be located");
    }
    // A frame ends where the next one starts. The last frame has no successor and keeps the end
    // set above, the item count.
    if (index + 1 < frames &&
        DcmCodec::determineStartFragment(static_cast<Uint32>(index + 1), static_cast<Sint32>(frames), &sequence, end)
            .bad()) {
      throw ParserSafetyError("frame fragments cannot be located");
    }
    // The loop below relies on this check: a start of 0 would take the offset table for image
    // data, and an end past the count would ask for items that do not exist.
    if (first < 1 || end <= first || end > fragments) throw ParserSafetyError("frame fragments out of order");
  }
  std::vector<Uint8> bytes;
  for (Uint32 i = first; i < end; ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (sequence.getItem(item, i).bad() || item == nullptr) throw ParserSafetyError("fragment unreadable");
    const Uint32 length = item->getLength();
    // Skipped ahead of the null check, so an empty fragment adds nothing instead of being refused
    // as unreadable.
    if (length == 0) continue;
    if (item->getUint8Array(data).bad() || data == nullptr) throw ParserSafetyError("fragment unreadable");
    bytes.insert(bytes.end(), data, data + length);
  }
  return bytes;
}

// DCMTK as packaged decodes no JPEG 2000: each frame goes through OpenJPEG and the native
// samples replace the encapsulated ones.
void decode_jpeg2000(DcmDataset& dataset, const DicomSampleLayout& geometry) {
  DcmElement* element = nullptr;
  // The element's kind is tested here because the static_cast below is valid only for a
  // DcmPixelData object.
  if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element->ident() != EVR_PixelData) {
    throw ParserSafetyError("pixel data unreadable");
  }
  DcmPixelSequence* sequence = nullptr;
  if (static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(dataset.getOriginalXfer(), nullptr, sequence)
          .bad() ||
      sequence == nullptr) {
    throw ParserSafetyError("encapsulated pixel data unreadable");
  }
  // All frames are decoded before anything is stored. The sequence belongs to the element that the
  // store replaces, so it must not be used afterwards, and a frame that fails leaves the
  // encapsulated data in place.
  std::vector<Uint8> native;
  for (std::size_t f = 0; f < geometry.frames; ++f) {
    const std::vector<Uint8> encoded = encoded_frame(*sequence, f, geometry.frames);
    const std::vector<std::uint8_t> frame = decode_jpeg2000_frame(encoded, geometry);
    native.insert(native.end(), frame.begin(), frame.end());
  }
  // The 16-bit call counts words, not bytes: a 512 x 512 frame with one sample per pixel has
  // 524288 bytes and is passed as 262144 words.
  const OFCondition stored =
      geometry.bits_allocated == 8
          ? dataset.putAndInsertUint8Array(DCM_PixelData, native.data(), static_cast<unsigned long>(native.size()))
          : dataset.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(native.data()),
                                            static_cast<unsigned long>(native.size() / 2));
  if (stored.bad()) throw ParserSafetyError("decoded pixel data could not be stored");
  // OpenJPEG undoes the codestream's component transform: the samples are RGB now.
  OFString photometric;
  if (dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric).good() &&
      (photometric == "YBR_RCT" || photometric == "YBR_ICT")) {
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
  }
  if (geometry.samples_per_pixel > 1) dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
}

}  // namespace

void decode_pixel_data(DcmDataset& dataset, const DicomSampleLayout& geometry) {
  register_decoders();
  // This route returns early because its frames already come back little-endian and interleaved,
  // so none of the corrections below apply to them.
  if (is_jpeg2000(dataset.getOriginalXfer())) {
    decode_jpeg2000(dataset, geometry);
    return;
  }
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
  // The leading cast carries the whole product in std::size_t. The size is counted in bits and
  // rounded up to bytes for samples narrower than a byte: 10 x 10 one-bit samples need 100 bits,
  // hence 13 bytes.
  const std::size_t bits = static_cast<std::size_t>(geometry.rows) * geometry.columns *
                           geometry.samples_per_pixel * geometry.bits_allocated * geometry.frames;
  if (element->getLength() < (bits + 7) / 8) throw ParserSafetyError("pixel data shorter than its geometry");
  if (geometry.bits_allocated == 32 && element->getVR() == EVR_OW &&
      DcmXfer(dataset.getOriginalXfer()).isBigEndian()) {
    swap_word_halves(data, bits / 8);
  }

  // Stays 0 when the attribute is absent, so such data is taken as already interleaved.
  Uint16 planar = 0;
  if (geometry.samples_per_pixel > 1 && dataset.findAndGetUint16(DCM_PlanarConfiguration, planar).good() &&
      planar == 1) {
    // The interleaving moves whole bytes; one-bit samples would give it a sample size of 1 / 8 =
    // 0.
    if (geometry.bits_allocated % 8 != 0) throw ParserSafetyError("planar pixel data of sub-byte samples");
    interleave_planes(data, geometry, geometry.bits_allocated / 8);
  }
  if (geometry.samples_per_pixel > 1) dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
}

}  // namespace larkspan
