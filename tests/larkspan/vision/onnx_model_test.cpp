/*
 * Checks the ONNX reader and writer against the pinned models and against small hand-written
 * buffers. Intact models must survive parsing and serializing byte for byte, while malformed ones
 * must end in OnnxFormatError. Float tensors have a third outcome: well-formed data that cannot be
 * used as floats decodes to an empty optional instead of throwing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "larkspan/base/file_io.hpp"
#include "larkspan/vision/ocr_models.hpp"
#include "larkspan/vision/onnx_model.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

std::string pinned_model_bytes(std::string_view file_name) {
  return read_file_bytes(fs::path(LARKSPAN_OCR_MODEL_DIR) / file_name);
}

TEST(OnnxModel, PinnedModelsReadAndWrittenBackUnchangedAreTheSameBytes) {
  for (const PinnedOcrModel& pinned : OCR_MODEL_HASHES) {
    // The pinned list also holds the character list, which is not a model.
    if (!pinned.file_name.ends_with(".onnx")) continue;
    SCOPED_TRACE(pinned.file_name);
    const std::string bytes = pinned_model_bytes(pinned.file_name);
    const OnnxModel model = parse_onnx_model(bytes);
    // A lower bound on the nodes shows that the graph was really parsed and not just carried along
    // as raw bytes.
    EXPECT_GT(model.graph.nodes.size(), 100U);
    EXPECT_EQ(model.graph.output_names.size(), 1U);
    EXPECT_GE(model.default_opset, 9);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole models.
    EXPECT_TRUE(serialize_onnx_model(model) == bytes);
  }
}

TEST(OnnxModel, MalformedBuffersAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Lengths are given explicitly because several buffers contain zero bytes, at which a plain
  // literal would end. In "graph longer than the buffer", for example, the second byte claims 16
  // bytes where two follow.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no graph, only an IR version", std::string("\x08\x08", 2)},
      {"number cut short", std::string("\x08\x88", 2)},
      {"number longer than ten bytes", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11)},
      {"graph longer than the buffer", std::string("\x3a\x10\x0a\x00", 4)},
      {"group wire type", std::string("\x3b\x3c", 2)},
      {"field number zero", std::string("\x02\x00", 2)},
      {"two graphs", std::string("\x3a\x00\x3a\x00", 4)},
      {"graph that is a number", std::string("\x38\x01", 2)},
      {"node input that is a number", std::string("\x3a\x04\x0a\x02\x08\x01", 6)},
      {"attribute float cut short", std::string("\x3a\x08\x0a\x06\x2a\x04\x15\x00\x00\x00", 10)},
  };
  for (const Case& broken : cases) {
    SCOPED_TRACE(broken.what);
    EXPECT_THROW(parse_onnx_model(broken.bytes), OnnxFormatError);
  }
}

// A real model cut short, or with one byte changed anywhere inside its graph, is refused or read
// within its bytes; nothing reads past the buffer or allocates beyond it (the sanitizer build
// checks).
TEST(OnnxModel, DamagedModelIsRefusedOrReadWithinItsBytes) {
  const std::string bytes = pinned_model_bytes("ch_ppocr_mobile_v2.0_cls_infer.onnx");
  int refused = 0;
  // Samples about 97 positions spread over the file instead of trying each byte. The model must be
  // at least 97 bytes long, or the step would be zero.
  for (std::size_t at = 7; at < bytes.size(); at += bytes.size() / 97) {
    SCOPED_TRACE(at);
    std::string damaged = bytes;
    // XOR with a non-zero value changes whatever byte is there, so no round tests an undamaged
    // model.
    damaged[at] = static_cast<char>(damaged[at] ^ 0xa5);
    try {
      const OnnxModel model = parse_onnx_model(damaged);
      EXPECT_LE(serialize_onnx_model(model).size(), damaged.size() + 16);
    } catch (const OnnxFormatError&) {
      ++refused;
    }
  }
  // Damage to weight values can still parse, so not every round has to be refused, but some must
  // be.
  EXPECT_GT(refused, 0);
  EXPECT_THROW(parse_onnx_model(std::string_view(bytes).substr(0, bytes.size() - 1)), OnnxFormatError);
  EXPECT_THROW(parse_onnx_model(std::string_view(bytes).substr(0, bytes.size() / 2)), OnnxFormatError);
}

TEST(OnnxModel, FloatTensorsDecodeOnlyWhenTheirDataMatchesTheirShape) {
  // The dims multiply to 2, matching the two values. Both are exact in binary, so the round trip
  // can be compared without a tolerance.
  const OnnxFloatTensor tensor{{2, 1}, {1.5F, -2.0F}};
  const std::optional<OnnxFloatTensor> decoded = decode_float_tensor(encode_float_tensor(tensor, "w"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->dims, tensor.dims);
  EXPECT_EQ(decoded->values, tensor.values);

  // dims 2 (packed), float type, float_data with two values (packed).
  const std::string listed("\x0a\x01\x02\x10\x01\x22\x08\x00\x00\xc0\x3f\x00\x00\x00\xc0", 15);
  ASSERT_TRUE(decode_float_tensor(listed));
  EXPECT_EQ(decode_float_tensor(listed)->values, (std::vector<float>{1.5F, -2.0F}));

  // The same bytes as above but with a dimension of 3, so two values no longer fill the shape.
  const std::string three_dims_two_values("\x0a\x01\x03\x10\x01\x22\x08\x00\x00\xc0\x3f\x00\x00\x00\xc0", 15);
  const std::string int64_tensor("\x0a\x01\x01\x10\x07\x4a\x08\x01\x00\x00\x00\x00\x00\x00\x00", 15);
  const std::string external_data("\x0a\x01\x01\x10\x01\x70\x01", 7);
  EXPECT_FALSE(decode_float_tensor(three_dims_two_values));
  EXPECT_FALSE(decode_float_tensor(int64_tensor));
  EXPECT_FALSE(decode_float_tensor(external_data));
  // Here the encoding itself is broken: five bytes are declared and one follows. That throws,
  // unlike the three readable tensors above.
  EXPECT_THROW(decode_float_tensor(std::string("\x0a\x05\x01", 3)), OnnxFormatError);
}

}  // namespace
}  // namespace larkspan
