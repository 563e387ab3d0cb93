/*
 * Decodes one JPEG 2000 frame from memory into interleaved little-endian samples of the size the
 * dataset declares. The signature picks the codec, OpenJPEG then pulls bytes through three
 * callbacks that share one `MemoryReader`, and the header is compared with the geometry before any
 * samples are decoded. Decoded values are finally clamped to the declared range and packed into
 * bytes. OpenJPEG objects are held by owning pointers, so a throw at any step releases them.
 */
#include "larkspan/adapters/dicom/jpeg2000_frame.hpp"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

constexpr std::uint8_t J2K_SIGNATURE[] = {0xFF, 0x4F, 0xFF, 0x51};
constexpr std::uint8_t JP2_SIGNATURE[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};

// Read position over borrowed bytes. The callbacks keep `offset` at or below `data.size()`, which
// is why their subtractions cannot wrap around.
struct MemoryReader {
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;
};

// OpenJPEG expects -1, not 0, as the sign of the end of the stream. Near the end a read is
// shortened: with 10 bytes left, a request for 64 returns 10.
OPJ_SIZE_T read_memory(void* buffer, OPJ_SIZE_T bytes, void* user) {
  auto& reader = *static_cast<MemoryReader*>(user);
  const std::size_t left = reader.data.size() - reader.offset;
  if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
  const std::size_t count = std::min<std::size_t>(bytes, left);
  std::memcpy(buffer, reader.data.data() + reader.offset, count);
  reader.offset += count;
  return count;
}

// Skips forward only. A skip past the end stops at the end and returns the distance really moved.
OPJ_OFF_T skip_memory(OPJ_OFF_T bytes, void* user) {
  auto& reader = *static_cast<MemoryReader*>(user);
  if (bytes < 0) return -1;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(bytes), reader.data.size() - reader.offset);
  reader.offset += count;
  return static_cast<OPJ_OFF_T>(count);
}

// The position is absolute. One equal to the data size is accepted and means the end; a refused
// seek leaves the offset unchanged.
OPJ_BOOL seek_memory(OPJ_OFF_T position, void* user) {
  auto& reader = *static_cast<MemoryReader*>(user);
  if (position < 0 || static_cast<std::size_t>(position) > reader.data.size()) return OPJ_FALSE;
  reader.offset = static_cast<std::size_t>(position);
  return OPJ_TRUE;
}

// The library's messages can quote stream contents; none is shown.
void quiet(const char*, void*) {}

// These deleters let `unique_ptr` call OpenJPEG's own destroy functions, as the objects are not
// allocated with `new`.
struct CodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

}  // namespace

std::vector<std::uint8_t> decode_jpeg2000_frame(std::span<const std::uint8_t> encoded, const DicomSampleLayout& geometry) {
  const bool signed_samples = geometry.signed_samples;
  OPJ_CODEC_FORMAT format;
  // The size is tested first because `std::equal` reads as many bytes from `encoded` as the
  // signature has. The format follows from the bytes, so both a raw codestream and a JP2 container
  // are accepted.
  if (encoded.size() >= sizeof J2K_SIGNATURE && std::equal(std::begin(J2K_SIGNATURE), std::end(J2K_SIGNATURE), encoded.begin())) {
    format = OPJ_CODEC_J2K;
  } else if (encoded.size() >= sizeof JP2_SIGNATURE &&
             std::equal(std::begin(JP2_SIGNATURE), std::end(JP2_SIGNATURE), encoded.begin())) {
    format = OPJ_CODEC_JP2;
  } else {
    throw ParserSafetyError("not a JPEG 2000 frame");
  }
  if (geometry.bits_allocated != 8 && geometry.bits_allocated != 16) {
    throw ParserSafetyError("JPEG 2000 frame of unsupported sample size");
  }
  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(format));
  if (!codec) throw ParserSafetyError("JPEG 2000 decoder unavailable");
  // The handlers are set before setup and header reading, so messages from those steps are
  // silenced as well.
  opj_set_error_handler(codec.get(), quiet, nullptr);
  opj_set_warning_handler(codec.get(), quiet, nullptr);
  opj_set_info_handler(codec.get(), quiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  // Strict mode makes a truncated codestream fail instead of giving a partly decoded image.
  if (!opj_setup_decoder(codec.get(), &parameters) || !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE)) {
    throw ParserSafetyError("JPEG 2000 decoder setup failed");
  }

  // Declared before the stream so that it outlives it: the stream holds a pointer to this local.
  MemoryReader reader{encoded};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(64 * 1024, OPJ_TRUE));
  if (!stream) throw ParserSafetyError("JPEG 2000 stream unavailable");
  // The null free function tells the library that it does not own the reader.
  opj_stream_set_user_data(stream.get(), &reader, nullptr);
  // The library cannot learn the total length from the callbacks, so it is given here.
  opj_stream_set_user_data_length(stream.get(), encoded.size());
  opj_stream_set_read_function(stream.get(), read_memory);
  opj_stream_set_skip_function(stream.get(), skip_memory);
  opj_stream_set_seek_function(stream.get(), seek_memory);

  opj_image_t* raw = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &raw)) throw ParserSafetyError("JPEG 2000 header unreadable");
  std::unique_ptr<opj_image_t, ImageDeleter> image(raw);
  // The declared size is checked before any tile is decoded, so a frame cannot claim more
  // memory than the dataset said it needs.
  const std::uint32_t width = image->x1 - image->x0;
  const std::uint32_t height = image->y1 - image->y0;
  if (width != geometry.columns || height != geometry.rows || image->numcomps != geometry.samples_per_pixel) {
    throw ParserSafetyError("JPEG 2000 frame differs from the declared geometry");
  }
  // Steps of 1 rule out subsampled components, so each one holds `width * height` values, the
  // count the copy loop reads. The precision limit makes sure the declared sample size can hold
  // the values.
  for (std::uint32_t c = 0; c < image->numcomps; ++c) {
    const opj_image_comp_t& component = image->comps[c];
    if (component.dx != 1 || component.dy != 1 || component.prec == 0 || component.prec > geometry.bits_allocated) {
      throw ParserSafetyError("JPEG 2000 component differs from the declared geometry");
    }
  }
  if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get())) {
    throw ParserSafetyError("JPEG 2000 frame failed to decode");
  }

  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  const std::size_t samples = image->numcomps;
  const std::size_t bytes_per_sample = geometry.bits_allocated / 8;
  std::vector<std::uint8_t> native(pixels * samples * bytes_per_sample);
  // The range follows the dataset's signedness, not the codestream's. Signed 8-bit samples span
  // -128 to 127, unsigned 16-bit ones 0 to 65535.
  const std::int64_t lowest = signed_samples ? -(std::int64_t{1} << (geometry.bits_allocated - 1)) : 0;
  const std::int64_t highest = signed_samples ? (std::int64_t{1} << (geometry.bits_allocated - 1)) - 1
                                              : (std::int64_t{1} << geometry.bits_allocated) - 1;
  for (std::size_t c = 0; c < samples; ++c) {
    const OPJ_INT32* values = image->comps[c].data;
    if (values == nullptr) throw ParserSafetyError("JPEG 2000 component without samples");
    for (std::size_t p = 0; p < pixels; ++p) {
      // Clamping keeps an out-of-range value from wrapping when cut to bytes: 300 in unsigned
      // 8-bit becomes 255, not 44. The cast keeps the two's complement pattern, so a signed 16-bit
      // -2 is written as FE FF.
      const auto value = static_cast<std::uint32_t>(std::clamp<std::int64_t>(values[p], lowest, highest));
      // Each component is stored as its own plane and is spread out here by pixel. With 3
      // components of 2 bytes, component 1 of pixel 2 lands at byte (2 * 3 + 1) * 2 = 14.
      std::uint8_t* out = native.data() + (p * samples + c) * bytes_per_sample;
      out[0] = static_cast<std::uint8_t>(value & 0xFF);
      // Low byte first, whatever the byte order of the host.
      if (bytes_per_sample == 2) out[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
  }
  return native;
}

}  // namespace larkspan
