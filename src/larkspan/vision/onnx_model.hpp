// A strict, bounded reader and writer for the part of an ONNX model that graph rewrites touch:
// the main graph's nodes, their attributes and float constants. Every other field (the model's
// metadata, opset list, the graph's inputs, outputs and initializers, a node's doc string) is
// kept as the bytes it was read as, so a model written back unchanged computes what it did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/base/errors.hpp"

namespace larkspan {

// The bytes are not a model this reader accepts: truncated or oversized, a malformed field, a
// wire type the format never uses, or a second main graph.
class OnnxFormatError : public LarkSpanError {
 public:
  using LarkSpanError::LarkSpanError;
  const char* kind_name() const noexcept override { return "OnnxFormatError"; }
};

// An AttributeProto. Only the fields rewrites read are decoded; `encoded` is what is written.
struct OnnxAttribute {
  std::string name;
  std::int64_t type = 0;  // AttributeProto.AttributeType: 1 float, 2 int, 3 string, 4 tensor, 7 ints, ...
  std::optional<float> f;
  std::optional<std::int64_t> i;
  std::optional<std::string> s;
  std::vector<std::int64_t> ints;
  bool has_graph = false;  // holds a sub-graph (g or graphs), whatever its type says
  std::string encoded;

  // The encoded TensorProto of a tensor attribute, inside `encoded` (weights are not copied
  // twice); valid while `encoded` is unchanged.
  std::optional<std::string_view> tensor() const;

  // Where tensor() finds it in `encoded`.
  std::size_t tensor_offset = 0;
  std::size_t tensor_size = 0;
  bool has_tensor = false;
};

// A NodeProto. `other_fields` holds every field not decoded here, verbatim.
struct OnnxNode {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<OnnxAttribute> attributes;
  std::string other_fields;

  // The attribute called `attribute_name`, or nullptr.
  const OnnxAttribute* attribute(std::string_view attribute_name) const;
};

// The model's main graph. `output_names` are read from the graph outputs, which stay in
// `other_fields` with the rest.
struct OnnxGraph {
  std::vector<OnnxNode> nodes;
  std::vector<std::string> output_names;
  std::string other_fields;
};

struct OnnxModel {
  std::string fields_before_graph;
  OnnxGraph graph;
  std::string fields_after_graph;
  // The version imported for the default operator domain; 0 when none is imported.
  std::int64_t default_opset = 0;
};

// A dense float tensor (TensorProto data type 1) held in the model itself.
struct OnnxFloatTensor {
  std::vector<std::int64_t> dims;
  std::vector<float> values;
};

// Larger inputs are refused before anything is decoded.
constexpr std::size_t ONNX_MODEL_MAX_BYTES = std::size_t{256} << 20;

// Throws OnnxFormatError (see above). Allocation is bounded by the input's size.
OnnxModel parse_onnx_model(std::string_view bytes);
std::string serialize_onnx_model(const OnnxModel& model);

// The tensor when it is a plain float tensor with its data inside it (raw or float data, sizes
// agreeing with its dimensions); nullopt for any other data type or layout. Throws
// OnnxFormatError when the bytes are not a TensorProto.
std::optional<OnnxFloatTensor> decode_float_tensor(std::string_view encoded);
std::string encode_float_tensor(const OnnxFloatTensor& tensor, std::string_view name = {});

OnnxAttribute float_attribute(std::string_view name, float value);
OnnxAttribute int_attribute(std::string_view name, std::int64_t value);
OnnxAttribute ints_attribute(std::string_view name, const std::vector<std::int64_t>& values);
OnnxAttribute tensor_attribute(std::string_view name, std::string encoded_tensor);

}  // namespace larkspan
