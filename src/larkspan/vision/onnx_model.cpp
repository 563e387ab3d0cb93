/*
 * Turns the protobuf encoding of an ONNX model into a small editable graph and back, without a
 * protobuf library. A field reader splits each message, and the parsers decode the fields that
 * graph edits need while keeping the others as encoded bytes, so that they survive the round trip.
 * Writing reassembles nodes from their decoded members, but attributes from their stored encoding.
 * The tensor and attribute helpers build or read the encoded pieces that an edit replaces.
 * Malformed input raises OnnxFormatError.
 */
#include "larkspan/vision/onnx_model.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace larkspan {
namespace {

// Floats are copied to and from tensor bytes with memcpy and no byte swapping, which is right only
// on such a machine.
static_assert(std::endian::native == std::endian::little, "tensor data is little-endian");

// Wire types 3 and 4, protobuf's old groups, are left out, and the reader rejects them.
enum WireType : std::uint32_t { VARINT = 0, FIXED64 = 1, LENGTH_DELIMITED = 2, FIXED32 = 5 };

constexpr std::int64_t ATTRIBUTE_FLOAT = 1;
constexpr std::int64_t ATTRIBUTE_INT = 2;
constexpr std::int64_t ATTRIBUTE_TENSOR = 4;
constexpr std::int64_t ATTRIBUTE_INTS = 7;
// This numbers a tensor's element type, a different enumeration from the attribute types above,
// although both use 1 for float.
constexpr std::int64_t TENSOR_FLOAT = 1;

// One field as it appears in the buffer: its number, wire type, value and its whole encoding.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire_type = 0;
  std::uint64_t varint = 0;    // VARINT
  std::string_view bytes;      // LENGTH_DELIMITED payload, or the 4 or 8 bytes of a fixed field
  std::string_view encoding;   // tag and value, to keep the field verbatim
};

// Reads the fields of one message in order; every length is checked against what is left.
class FieldReader {
 public:
  // The reader does not own the message: the views it hands out stay valid only as long as the
  // caller's buffer.
  explicit FieldReader(std::string_view message) : rest_(message) {}

  // Returns false only at a clean end of the message; one that stops inside a field throws.
  // `field` is reused between calls, and only the members belonging to its wire type are
  // refreshed.
  bool next(Field& field) {
    if (rest_.empty()) return false;
    const char* start = rest_.data();
    const std::uint64_t tag = read_varint();
    // A tag holds the field number above three bits of wire type: 58 is 7 * 8 + 2, field 7 with a
    // length-delimited value.
    field.number = static_cast<std::uint32_t>(tag >> 3);
    field.wire_type = static_cast<std::uint32_t>(tag & 7);
    // The range is tested on the full tag, because the cast above could cut a huge number down to
    // a valid one. Protobuf numbers fit in 29 bits.
    if (field.number == 0 || (tag >> 3) > 0x1fffffff) throw OnnxFormatError("ONNX field with an invalid number");
    switch (field.wire_type) {
      case VARINT:
        field.varint = read_varint();
        break;
      case FIXED64:
        field.bytes = take(8);
        break;
      case FIXED32:
        field.bytes = take(4);
        break;
      case LENGTH_DELIMITED: {
        const std::uint64_t length = read_varint();
        // Compared as 64-bit values before the cast to size_t, so an enormous length cannot wrap
        // into a small one.
        if (length > rest_.size()) throw OnnxFormatError("ONNX field longer than its message");
        field.bytes = take(static_cast<std::size_t>(length));
        break;
      }
      default:
        throw OnnxFormatError("ONNX field with an unsupported wire type");
    }
    field.encoding = std::string_view(start, static_cast<std::size_t>(rest_.data() - start));
    return true;
  }

 private:
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow. Bytes
  // 0xAC 0x02 give 44 + (2 << 7) = 300.
  std::uint64_t read_varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) throw OnnxFormatError("ONNX message truncated inside a number");
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      // Nine bytes supply 63 bits, so the tenth may add only the last one.
      if (shift == 63 && byte > 1) throw OnnxFormatError("ONNX number out of range");
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw OnnxFormatError("ONNX number out of range");
  }

  std::string_view take(std::size_t count) {
    if (count > rest_.size()) throw OnnxFormatError("ONNX message truncated");
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

  std::string_view rest_;
};

// Call this before using a field's value: after a field of another type, `varint` or `bytes` may
// still hold what an earlier field left there.
void expect_wire_type(const Field& field, std::uint32_t wire_type) {
  if (field.wire_type != wire_type) throw OnnxFormatError("ONNX field with an unexpected wire type");
}

std::string text_of(const Field& field) {
  expect_wire_type(field, LENGTH_DELIMITED);
  return std::string(field.bytes);
}

float float_of(const Field& field) {
  expect_wire_type(field, FIXED32);
  float value = 0;
  std::memcpy(&value, field.bytes.data(), 4);
  return value;
}

// A repeated int64 field, packed or not.
void append_int64s(const Field& field, std::vector<std::int64_t>& values) {
  // An unpacked list arrives as one field per value and a packed one as a single payload. Both
  // append, so a list split over several fields is joined in order.
  if (field.wire_type == VARINT) {
    values.push_back(static_cast<std::int64_t>(field.varint));
    return;
  }
  expect_wire_type(field, LENGTH_DELIMITED);
  // Each packed value takes at least one byte, so the count is bounded by the payload.
  std::string_view rest = field.bytes;
  while (!rest.empty()) {
    std::uint64_t value = 0;
    int shift = 0;
    for (;; shift += 7) {
      if (rest.empty() || shift > 63) throw OnnxFormatError("ONNX packed number malformed");
      const auto byte = static_cast<unsigned char>(rest.front());
      rest.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    values.push_back(static_cast<std::int64_t>(value));
  }
}

void write_varint(std::string& out, std::uint64_t value) {
  // The inverse of read_varint: 300 is written as 0xAC 0x02, and zero still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void write_tag(std::string& out, std::uint32_t number, std::uint32_t wire_type) {
  write_varint(out, (static_cast<std::uint64_t>(number) << 3) | wire_type);
}

void write_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
  write_tag(out, number, LENGTH_DELIMITED);
  write_varint(out, bytes.size());
  out.append(bytes);
}

void write_int(std::string& out, std::uint32_t number, std::int64_t value) {
  write_tag(out, number, VARINT);
  // A negative value is written as its 64-bit two's complement, as protobuf does for int64, so -1
  // takes ten bytes.
  write_varint(out, static_cast<std::uint64_t>(value));
}

void write_float(std::string& out, std::uint32_t number, float value) {
  write_tag(out, number, FIXED32);
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Shifting sends the lowest byte first, the order that a fixed field requires.
  for (int byte = 0; byte < 4; ++byte) out.push_back(static_cast<char>((bits >> (8 * byte)) & 0xff));
}

OnnxAttribute parse_attribute(std::string_view message) {
  OnnxAttribute attribute;
  // The whole message is kept because serialize_node writes this copy. Changing a decoded member
  // such as `f` or `ints` therefore has no effect on the output; an edit has to build a new
  // attribute.
  attribute.encoded = std::string(message);
  FieldReader reader(message);
  Field field;
  while (reader.next(field)) {
    switch (field.number) {
      case 1: attribute.name = text_of(field); break;
      case 2: attribute.f = float_of(field); break;
      case 3: expect_wire_type(field, VARINT); attribute.i = static_cast<std::int64_t>(field.varint); break;
      case 4: attribute.s = text_of(field); break;
      case 5:
        expect_wire_type(field, LENGTH_DELIMITED);
        attribute.has_tensor = true;
        // The tensor is remembered as an offset, not a view: `encoded` holds the same bytes at the
        // same positions, and an offset stays right when the attribute is copied or moved.
        attribute.tensor_offset = static_cast<std::size_t>(field.bytes.data() - message.data());
        attribute.tensor_size = field.bytes.size();
        break;
      case 8: append_int64s(field, attribute.ints); break;
      case 6: case 11: attribute.has_graph = true; break;  // kept in `encoded`
      case 20: expect_wire_type(field, VARINT); attribute.type = static_cast<std::int64_t>(field.varint); break;
      default: break;  // kept in `encoded`
    }
  }
  return attribute;
}

OnnxNode parse_node(std::string_view message) {
  OnnxNode node;
  FieldReader reader(message);
  Field field;
  while (reader.next(field)) {
    switch (field.number) {
      // Inputs and outputs keep their order, since operators tell them apart by position. An empty
      // input name stands for an omitted optional input and keeps its place.
      case 1: node.inputs.push_back(text_of(field)); break;
      case 2: node.outputs.push_back(text_of(field)); break;
      case 3: node.name = text_of(field); break;
      case 4: node.op_type = text_of(field); break;
      case 5: expect_wire_type(field, LENGTH_DELIMITED); node.attributes.push_back(parse_attribute(field.bytes)); break;
      case 7: node.domain = text_of(field); break;
      default: node.other_fields.append(field.encoding); break;
    }
  }
  return node;
}

// Takes just the name from a graph output's description; its type and shape remain in the graph's
// verbatim fields.
std::string value_info_name(std::string_view message) {
  FieldReader reader(message);
  Field field;
  std::string name;
  while (reader.next(field)) {
    if (field.number == 1) name = text_of(field);
  }
  return name;
}

OnnxGraph parse_graph(std::string_view message) {
  OnnxGraph graph;
  FieldReader reader(message);
  Field field;
  while (reader.next(field)) {
    if (field.number == 1) {
      expect_wire_type(field, LENGTH_DELIMITED);
      graph.nodes.push_back(parse_node(field.bytes));
      continue;
    }
    if (field.number == 12) {
      expect_wire_type(field, LENGTH_DELIMITED);
      // There is no `continue` here: the output is also kept verbatim below. `output_names`
      // therefore only informs edits, and changing it does not rename an output in the written
      // model.
      graph.output_names.push_back(value_info_name(field.bytes));
    }
    graph.other_fields.append(field.encoding);
  }
  return graph;
}

// The version of the default domain ("" or "ai.onnx") in one OperatorSetIdProto.
std::optional<std::int64_t> default_domain_version(std::string_view message) {
  FieldReader reader(message);
  Field field;
  std::string domain;
  std::int64_t version = 0;
  while (reader.next(field)) {
    if (field.number == 1) domain = text_of(field);
    if (field.number == 2) {
      expect_wire_type(field, VARINT);
      version = static_cast<std::int64_t>(field.varint);
    }
  }
  // A domain field that is absent leaves `domain` empty, which also means the default domain.
  // Other domains give nullopt, so their versions do not replace it.
  if (domain.empty() || domain == "ai.onnx") return version;
  return std::nullopt;
}

// Fields are regrouped by kind, which protobuf allows as long as repeated fields keep their own
// order. Empty input names are written too, while an empty node name or domain is left out, as
// absent means the same.
std::string serialize_node(const OnnxNode& node) {
  std::string out;
  for (const std::string& input : node.inputs) write_bytes(out, 1, input);
  for (const std::string& output : node.outputs) write_bytes(out, 2, output);
  if (!node.name.empty()) write_bytes(out, 3, node.name);
  write_bytes(out, 4, node.op_type);
  for (const OnnxAttribute& attribute : node.attributes) write_bytes(out, 5, attribute.encoded);
  if (!node.domain.empty()) write_bytes(out, 7, node.domain);
  out.append(node.other_fields);
  return out;
}

// Building an attribute by parsing its encoding keeps the decoded members and `encoded` in
// agreement, since both come from the same bytes.
OnnxAttribute attribute_from(std::string encoded) { return parse_attribute(encoded); }

}  // namespace

// The view points into `encoded`, so it ends with the attribute or with any change to that string.
std::optional<std::string_view> OnnxAttribute::tensor() const {
  if (!has_tensor) return std::nullopt;
  return std::string_view(encoded).substr(tensor_offset, tensor_size);
}

// Returns the first match, or null when the node has none. The pointer is invalidated when
// `attributes` grows or is rearranged.
const OnnxAttribute* OnnxNode::attribute(std::string_view attribute_name) const {
  for (const OnnxAttribute& candidate : attributes) {
    if (candidate.name == attribute_name) return &candidate;
  }
  return nullptr;
}

OnnxModel parse_onnx_model(std::string_view bytes) {
  if (bytes.size() > ONNX_MODEL_MAX_BYTES) throw OnnxFormatError("ONNX model larger than accepted");
  OnnxModel model;
  bool graph_seen = false;
  FieldReader reader(bytes);
  Field field;
  while (reader.next(field)) {
    if (field.number == 7) {
      expect_wire_type(field, LENGTH_DELIMITED);
      // Protobuf would merge a repeated message; here a second graph is refused, because only one
      // position for it is remembered.
      if (graph_seen) throw OnnxFormatError("ONNX model with two main graphs");
      model.graph = parse_graph(field.bytes);
      graph_seen = true;
      continue;
    }
    if (field.number == 8) {
      expect_wire_type(field, LENGTH_DELIMITED);
      // The operator set is only looked at here; its field is also kept verbatim with the others.
      // If the default domain appears twice, the later version counts.
      if (const auto version = default_domain_version(field.bytes)) model.default_opset = *version;
    }
    (graph_seen ? model.fields_after_graph : model.fields_before_graph).append(field.encoding);
  }
  if (!graph_seen) throw OnnxFormatError("ONNX model without a graph");
  return model;
}

std::string serialize_onnx_model(const OnnxModel& model) {
  std::string graph;
  // Nodes are written in vector order. ONNX requires a node to come after those that produce its
  // inputs, so an edit has to keep that order.
  for (const OnnxNode& node : model.graph.nodes) write_bytes(graph, 1, serialize_node(node));
  graph.append(model.graph.other_fields);
  // The graph goes back between the fields that came before and after it, with its length computed
  // anew from the edited content.
  std::string out = model.fields_before_graph;
  write_bytes(out, 7, graph);
  out.append(model.fields_after_graph);
  return out;
}

// Malformed encoding throws, while a well-formed tensor that this reader does not handle, such as
// one of another element type, gives nullopt so the caller can leave it alone. Values may come as
// listed floats or as one raw block.
std::optional<OnnxFloatTensor> decode_float_tensor(std::string_view encoded) {
  OnnxFloatTensor tensor;
  std::int64_t data_type = 0;
  // Optional, because an empty raw block is valid for a tensor without elements and differs from
  // having no raw block.
  std::optional<std::string_view> raw;
  std::vector<float> listed;
  bool plain = true;
  FieldReader reader(encoded);
  Field field;
  while (reader.next(field)) {
    switch (field.number) {
      case 1: append_int64s(field, tensor.dims); break;
      case 2: expect_wire_type(field, VARINT); data_type = static_cast<std::int64_t>(field.varint); break;
      case 4:
        if (field.wire_type == FIXED32) {
          listed.push_back(float_of(field));
        } else {
          expect_wire_type(field, LENGTH_DELIMITED);
          if (field.bytes.size() % 4 != 0) throw OnnxFormatError("ONNX float data of a partial value");
          for (std::size_t at = 0; at < field.bytes.size(); at += 4) {
            float value = 0;
            std::memcpy(&value, field.bytes.data() + at, 4);
            listed.push_back(value);
          }
        }
        break;
      case 8: case 12: break;  // name, doc string
      case 9: expect_wire_type(field, LENGTH_DELIMITED); raw = field.bytes; break;
      default: plain = false; break;  // segments, external data, other data fields
    }
  }
  if (!plain || data_type != TENSOR_FLOAT || tensor.dims.size() > 8) return std::nullopt;
  // The product starts at 1, so a tensor without dimensions is a scalar of one value. Dimensions
  // {2, 3} give 6 values, and one zero dimension gives none.
  std::uint64_t count = 1;
  for (const std::int64_t dim : tensor.dims) {
    // Dividing the limit tests the product before multiplying. The count thus stays within 32
    // bits, and count * 4 below cannot overflow 64 bits.
    if (dim < 0 || (dim > 0 && count > std::numeric_limits<std::uint32_t>::max() / static_cast<std::uint64_t>(dim))) {
      return std::nullopt;
    }
    count *= static_cast<std::uint64_t>(dim);
  }
  if (raw) {
    // A tensor holding both forms is ambiguous and is not decoded. The raw size has to match
    // exactly: 6 values need 24 bytes.
    if (!listed.empty() || raw->size() != count * 4) return std::nullopt;
    tensor.values.resize(static_cast<std::size_t>(count));
    if (count > 0) std::memcpy(tensor.values.data(), raw->data(), raw->size());
  } else {
    if (listed.size() != count) return std::nullopt;
    tensor.values = std::move(listed);
  }
  return tensor;
}

// The number of values has to equal the product of `dims`; this is not checked here, and
// decode_float_tensor would return nullopt for a mismatch. Values are written as a raw block even
// if they were read as listed floats.
std::string encode_float_tensor(const OnnxFloatTensor& tensor, std::string_view name) {
  std::string out;
  for (const std::int64_t dim : tensor.dims) write_int(out, 1, dim);
  write_int(out, 2, TENSOR_FLOAT);
  if (!name.empty()) write_bytes(out, 8, name);
  std::string raw(tensor.values.size() * 4, '\0');
  if (!raw.empty()) std::memcpy(raw.data(), tensor.values.data(), raw.size());
  write_bytes(out, 9, raw);
  return out;
}

OnnxAttribute float_attribute(std::string_view name, float value) {
  std::string out;
  write_bytes(out, 1, name);
  write_float(out, 2, value);
  // The type is written beside the value because ONNX uses it to tell which value field is meant.
  write_int(out, 20, ATTRIBUTE_FLOAT);
  return attribute_from(std::move(out));
}

OnnxAttribute int_attribute(std::string_view name, std::int64_t value) {
  std::string out;
  write_bytes(out, 1, name);
  write_int(out, 3, value);
  write_int(out, 20, ATTRIBUTE_INT);
  return attribute_from(std::move(out));
}

OnnxAttribute ints_attribute(std::string_view name, const std::vector<std::int64_t>& values) {
  std::string out;
  write_bytes(out, 1, name);
  // Each value gets its own tag. An empty list writes none, and the type field alone still marks
  // the attribute as a list of integers.
  for (const std::int64_t value : values) write_int(out, 8, value);
  write_int(out, 20, ATTRIBUTE_INTS);
  return attribute_from(std::move(out));
}

// `encoded_tensor` is embedded as given, without being checked; it has to be a complete tensor
// message, such as encode_float_tensor returns. Parsing the result then records where the tensor
// lies, so tensor() works on it at once.
OnnxAttribute tensor_attribute(std::string_view name, std::string encoded_tensor) {
  std::string out;
  write_bytes(out, 1, name);
  write_bytes(out, 5, encoded_tensor);
  write_int(out, 20, ATTRIBUTE_TENSOR);
  return attribute_from(std::move(out));
}

}  // namespace larkspan
