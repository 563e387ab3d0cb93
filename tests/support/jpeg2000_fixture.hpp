// Lossless JPEG 2000 codestreams made with OpenJPEG's encoder, for DICOM fixtures: no binary
// fixture needs committing.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace larkspan::testing {

// A reversible (lossless) codestream of one grey component with `precision` bits; `samples` row
// by row, `width` × `height` of them.
inline std::vector<std::uint8_t> encode_jpeg2000(const std::vector<int>& samples, int width, int height,
                                                 int precision = 8, bool is_signed = false) {
  opj_image_cmptparm_t component{};
  component.dx = component.dy = 1;
  component.w = static_cast<OPJ_UINT32>(width);
  component.h = static_cast<OPJ_UINT32>(height);
  component.prec = static_cast<OPJ_UINT32>(precision);
  component.sgnd = is_signed ? 1 : 0;
  opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
  if (image == nullptr) throw std::runtime_error("image not created");
  // The image's extent on the reference grid is separate from the component's size and has to be
  // set as well.
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  // The component buffer has room for width × height values, so samples must hold exactly that
  // many.
  for (std::size_t i = 0; i < samples.size(); ++i) image->comps[0].data[i] = samples[i];

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // lossless
  parameters.cp_disto_alloc = 1;
  // Two resolutions mean a single halving, which suits fixtures only a few pixels wide.
  parameters.numresolution = 2;
  // J2K is the bare codestream without the JP2 file wrapper, the form that DICOM encapsulates.
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  std::vector<std::uint8_t> out;
  opj_stream_t* stream = opj_stream_create(4096, OPJ_FALSE);
  // The stream borrows the address of out and gets no function to free it, so out must stay in
  // place until the stream is destroyed.
  opj_stream_set_user_data(stream, &out, nullptr);
  opj_stream_set_write_function(stream, [](void* buffer, OPJ_SIZE_T bytes, void* user) -> OPJ_SIZE_T {
    auto& target = *static_cast<std::vector<std::uint8_t>*>(user);
    target.insert(target.end(), static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + bytes);
    return bytes;
  });
  // A skip moves forward by growing the vector with zero bytes, which keeps later writes at the
  // right offset.
  opj_stream_set_skip_function(stream, [](OPJ_OFF_T bytes, void* user) -> OPJ_OFF_T {
    auto& target = *static_cast<std::vector<std::uint8_t>*>(user);
    target.resize(target.size() + static_cast<std::size_t>(bytes));
    return bytes;
  });
  // Output can only be appended, so seeking is refused.
  opj_stream_set_seek_function(stream, [](OPJ_OFF_T, void*) -> OPJ_BOOL { return OPJ_FALSE; });
  // The steps must run in this order, and && stops at the first failure. The result is kept until
  // everything is released, so the throw below leaks nothing.
  const bool ok = opj_setup_encoder(codec, &parameters, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("JPEG 2000 encoding failed");
  return out;
}

}  // namespace larkspan::testing
