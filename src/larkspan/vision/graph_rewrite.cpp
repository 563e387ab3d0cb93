#include "larkspan/vision/graph_rewrite.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace larkspan {
namespace {

constexpr std::int64_t ATTRIBUTE_GRAPH = 5;
constexpr std::int64_t ATTRIBUTE_GRAPHS = 10;
// Mul and Add broadcast numpy-style from opset 7, HardSigmoid exists from 6.
constexpr std::int64_t MINIMUM_OPSET = 7;
// Clip takes its bounds as inputs from opset 11, as attributes before.
constexpr std::int64_t CLIP_BOUNDS_AS_INPUTS = 11;
// The runtime's blocked convolution layout packs 8 or 16 channels; a channel convolution keeps
// a chain in that layout only when its channels fill whole blocks.
constexpr std::int64_t CHANNEL_BLOCK = 8;

bool is_op(const OnnxNode& node, std::string_view op_type) {
  return node.op_type == op_type && (node.domain.empty() || node.domain == "ai.onnx");
}

// Where each value comes from and goes to; rebuilt after every rewrite, which keeps each match
// simple to check against the graph as it is.
struct GraphIndex {
  std::unordered_map<std::string, std::size_t> producer;
  std::unordered_map<std::string, std::vector<std::size_t>> consumers;  // one entry per use
  std::unordered_set<std::string> graph_outputs;
  std::unordered_set<std::string> names;

  explicit GraphIndex(const OnnxGraph& graph) {
    graph_outputs.insert(graph.output_names.begin(), graph.output_names.end());
    for (std::size_t index = 0; index < graph.nodes.size(); ++index) {
      const OnnxNode& node = graph.nodes[index];
      for (const std::string& output : node.outputs) {
        producer.emplace(output, index);
        names.insert(output);
      }
      for (const std::string& input : node.inputs) {
        if (input.empty()) continue;
        consumers[input].push_back(index);
        names.insert(input);
      }
    }
  }

  std::size_t uses(const std::string& name) const {
    const auto found = consumers.find(name);
    return found == consumers.end() ? 0 : found->second.size();
  }

  // The node that alone reads `name` (once), when it is of `op_type` and `name` is no graph output.
  std::optional<std::size_t> sole_consumer(const OnnxGraph& graph, const std::string& name, std::string_view op_type) const {
    if (graph_outputs.contains(name) || uses(name) != 1) return std::nullopt;
    const std::size_t index = consumers.at(name).front();
    if (!is_op(graph.nodes[index], op_type)) return std::nullopt;
    return index;
  }
};

class Rewriter {
 public:
  explicit Rewriter(OnnxModel& model) : model_(model), graph_(model.graph) {}

  GraphRewriteCounts run() {
    GraphRewriteCounts counts;
    if (model_.default_opset < MINIMUM_OPSET || has_subgraphs()) return counts;
    counts.scales_into_convolution = apply([this](std::size_t index) { return fold_scale_into_convolution(index); });
    counts.hard_swish = apply([this](std::size_t index) { return rewrite_hard_swish(index); });
    counts.scales_into_next_convolution = apply([this](std::size_t index) { return fold_scale_into_next(index); });
    counts.scales_as_channel_convolution = apply([this](std::size_t index) { return scale_as_channel_convolution(index); });
    counts.unused_constants_removed = remove_unused_constants();
    return counts;
  }

 private:
  struct Constant {
    std::size_t node;
    OnnxFloatTensor tensor;
  };

  bool has_subgraphs() const {
    for (const OnnxNode& node : graph_.nodes) {
      for (const OnnxAttribute& attribute : node.attributes) {
        if (attribute.has_graph || attribute.type == ATTRIBUTE_GRAPH || attribute.type == ATTRIBUTE_GRAPHS) return true;
      }
    }
    return false;
  }

  // Tries `rewrite` at every node in order, again at a node where it succeeded; each success
  // rebuilds the index. Every success removes one instance of the pattern, so this ends.
  int apply(const std::function<bool(std::size_t)>& rewrite) {
    int count = 0;
    index_.emplace(graph_);
    for (std::size_t index = 0; index < graph_.nodes.size();) {
      if (rewrite(index)) {
        ++count;
        index_.emplace(graph_);
      } else {
        ++index;
      }
    }
    return count;
  }

  // Node indexes after `inserted` nodes were inserted at `position`.
  static void shift_after_insert(std::vector<std::size_t>& indexes, std::size_t position, std::size_t inserted) {
    for (std::size_t& index : indexes) {
      if (index >= position) index += inserted;
    }
  }

  std::optional<Constant> constant(const std::string& name) const {
    const auto found = index_->producer.find(name);
    if (found == index_->producer.end()) return std::nullopt;
    const OnnxNode& node = graph_.nodes[found->second];
    if (!is_op(node, "Constant") || node.inputs.size() != 0 || node.outputs.size() != 1 || node.attributes.size() != 1) {
      return std::nullopt;
    }
    const OnnxAttribute& value = node.attributes.front();
    const std::optional<std::string_view> encoded = value.tensor();
    if (value.name != "value" || !encoded) return std::nullopt;
    std::optional<OnnxFloatTensor> tensor = decode_float_tensor(*encoded);
    if (!tensor) return std::nullopt;
    return Constant{found->second, std::move(*tensor)};
  }

  // A single finite value of rank 0 or 1, which broadcasts to an operand of rank 1 or more
  // without changing its shape (a convolution's input or output has rank 3 or more); with
  // `rank_zero`, only of rank 0, which changes no operand's shape.
  std::optional<float> scalar(const std::string& name, bool rank_zero = false) const {
    const std::optional<Constant> found = constant(name);
    if (!found || found->tensor.values.size() != 1 || found->tensor.dims.size() > (rank_zero ? 0U : 1U)) {
      return std::nullopt;
    }
    if (!std::isfinite(found->tensor.values.front())) return std::nullopt;
    return found->tensor.values.front();
  }

  // The other input of a two-input node when `known` is one of them.
  static std::optional<std::string> other_input(const OnnxNode& node, const std::string& known) {
    if (node.inputs.size() != 2 || node.outputs.size() != 1) return std::nullopt;
    if (node.inputs[0] == known && node.inputs[1] != known) return node.inputs[1];
    if (node.inputs[1] == known && node.inputs[0] != known) return node.inputs[0];
    return std::nullopt;
  }

  // A constant only this convolution reads.
  std::optional<Constant> private_constant(const std::string& name) const {
    if (index_->uses(name) != 1 || index_->graph_outputs.contains(name)) return std::nullopt;
    return constant(name);
  }

  std::string unused_name(const std::string& base) const {
    for (int suffix = 0;; ++suffix) {
      std::string candidate = base;
      candidate.append("/folded");
      if (suffix > 0) candidate.append(".").append(std::to_string(suffix));
      if (!index_->names.contains(candidate)) return candidate;
    }
  }

  static OnnxNode constant_node(const std::string& name, const OnnxFloatTensor& tensor) {
    OnnxNode node;
    node.outputs = {name};
    node.name = name;
    node.op_type = "Constant";
    node.attributes = {tensor_attribute("value", encode_float_tensor(tensor))};
    return node;
  }

  void set_constant(const Constant& target, const OnnxFloatTensor& tensor) {
    graph_.nodes[target.node].attributes = {tensor_attribute("value", encode_float_tensor(tensor))};
  }

  // A convolution's weights and bias when only it reads them; a missing bias becomes zeros in a
  // new constant placed before the convolution. The convolution's index may move by one.
  struct ConvolutionParameters {
    Constant weights;
    std::optional<Constant> bias;
    OnnxFloatTensor bias_values;
  };

  std::optional<ConvolutionParameters> convolution_parameters(const OnnxNode& conv) const {
    if (conv.inputs.size() < 2 || conv.inputs.size() > 3 || conv.outputs.size() != 1) return std::nullopt;
    std::optional<Constant> weights = private_constant(conv.inputs[1]);
    if (!weights || weights->tensor.dims.size() < 3 || weights->tensor.dims[0] <= 0) return std::nullopt;
    const std::int64_t output_channels = weights->tensor.dims[0];
    ConvolutionParameters parameters{std::move(*weights), std::nullopt, {}};
    if (conv.inputs.size() == 3 && !conv.inputs[2].empty()) {
      parameters.bias = private_constant(conv.inputs[2]);
      if (!parameters.bias || parameters.bias->tensor.dims != std::vector<std::int64_t>{output_channels}) return std::nullopt;
      parameters.bias_values = parameters.bias->tensor;
    } else {
      parameters.bias_values.dims = {output_channels};
      parameters.bias_values.values.assign(static_cast<std::size_t>(output_channels), 0.0F);
    }
    return parameters;
  }

  // Writes new weights and bias for the convolution at `conv_index`; returns its index after.
  std::size_t store_parameters(std::size_t conv_index, const ConvolutionParameters& parameters,
                               const OnnxFloatTensor& weights, const OnnxFloatTensor& bias) {
    set_constant(parameters.weights, weights);
    if (parameters.bias) {
      set_constant(*parameters.bias, bias);
      return conv_index;
    }
    const std::string name = unused_name(graph_.nodes[conv_index].inputs[1] + "/bias");
    graph_.nodes[conv_index].inputs.resize(3);
    graph_.nodes[conv_index].inputs[2] = name;
    graph_.nodes.insert(graph_.nodes.begin() + static_cast<std::ptrdiff_t>(conv_index), constant_node(name, bias));
    return conv_index + 1;
  }

  void erase_nodes(std::vector<std::size_t> indexes) {
    std::sort(indexes.rbegin(), indexes.rend());
    for (const std::size_t index : indexes) graph_.nodes.erase(graph_.nodes.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // A Mul by a scalar s reading `value`, then an Add of a scalar t, each the sole reader of what it follows.
  struct ScaleShift {
    std::size_t mul;
    std::size_t add;
    float scale;
    float shift;
  };

  std::optional<ScaleShift> scale_shift_after(const std::string& value) const {
    const std::optional<std::size_t> mul = index_->sole_consumer(graph_, value, "Mul");
    if (!mul) return std::nullopt;
    const std::optional<std::string> scale_name = other_input(graph_.nodes[*mul], value);
    const std::optional<float> scale = scale_name ? scalar(*scale_name) : std::nullopt;
    if (!scale) return std::nullopt;
    const std::string& scaled = graph_.nodes[*mul].outputs[0];
    const std::optional<std::size_t> add = index_->sole_consumer(graph_, scaled, "Add");
    if (!add) return std::nullopt;
    const std::optional<std::string> shift_name = other_input(graph_.nodes[*add], scaled);
    const std::optional<float> shift = shift_name ? scalar(*shift_name) : std::nullopt;
    if (!shift) return std::nullopt;
    return ScaleShift{*mul, *add, *scale, *shift};
  }

  // Conv(x, W, B) * s + t == Conv(x, W * s, B * s + t).
  bool fold_scale_into_convolution(std::size_t index) {
    const OnnxNode& conv = graph_.nodes[index];
    if (!is_op(conv, "Conv") || conv.outputs.size() != 1) return false;
    const std::optional<ScaleShift> affine = scale_shift_after(conv.outputs[0]);
    if (!affine) return false;
    const std::optional<ConvolutionParameters> parameters = convolution_parameters(conv);
    if (!parameters) return false;
    OnnxFloatTensor weights = parameters->weights.tensor;
    for (float& value : weights.values) value *= affine->scale;
    OnnxFloatTensor bias = parameters->bias_values;
    for (float& value : bias.values) value = value * affine->scale + affine->shift;
    const std::string output = graph_.nodes[affine->add].outputs[0];
    std::vector<std::size_t> chain = {affine->mul, affine->add};
    const std::size_t conv_index = store_parameters(index, *parameters, weights, bias);
    shift_after_insert(chain, index, conv_index - index);
    graph_.nodes[conv_index].outputs[0] = output;
    erase_nodes(chain);
    return true;
  }

  // x * Clip(x + 3, 0, 6) / 6 == x * HardSigmoid(x) with alpha 1/6 and beta 1/2.
  bool rewrite_hard_swish(std::size_t index) {
    const OnnxNode& add = graph_.nodes[index];
    if (!is_op(add, "Add") || add.inputs.size() != 2 || add.outputs.size() != 1) return false;
    // Rank-1 constants would give a rank-0 x a shape the rewritten chain does not have, so they
    // are accepted only when x comes from an operator whose output has rank 3 or more.
    const auto ranked = [&](const std::string& value) {
      const auto found = index_->producer.find(value);
      if (found == index_->producer.end()) return false;
      const OnnxNode& producer = graph_.nodes[found->second];
      return is_op(producer, "Conv") || is_op(producer, "BatchNormalization");
    };
    std::string x;
    if (scalar(add.inputs[1], !ranked(add.inputs[0])) == 3.0F) {
      x = add.inputs[0];
    } else if (scalar(add.inputs[0], !ranked(add.inputs[1])) == 3.0F) {
      x = add.inputs[1];
    } else {
      return false;
    }
    const bool rank_zero = !ranked(x);
    const std::optional<std::size_t> clip = index_->sole_consumer(graph_, add.outputs[0], "Clip");
    if (!clip || !clips_to_zero_six(graph_.nodes[*clip], rank_zero)) return false;
    const std::string clipped = graph_.nodes[*clip].outputs[0];
    const std::optional<std::size_t> mul = index_->sole_consumer(graph_, clipped, "Mul");
    if (!mul || other_input(graph_.nodes[*mul], clipped) != x) return false;
    const std::optional<std::size_t> div = index_->sole_consumer(graph_, graph_.nodes[*mul].outputs[0], "Div");
    if (!div) return false;
    const OnnxNode& divide = graph_.nodes[*div];
    if (divide.inputs.size() != 2 || divide.inputs[0] != graph_.nodes[*mul].outputs[0] || scalar(divide.inputs[1], rank_zero) != 6.0F) {
      return false;
    }

    OnnxNode gate;
    gate.inputs = {x};
    gate.outputs = {clipped};
    gate.name = graph_.nodes[*clip].name;
    gate.op_type = "HardSigmoid";
    gate.attributes = {float_attribute("alpha", 1.0F / 6.0F), float_attribute("beta", 0.5F)};
    OnnxNode product;
    product.inputs = {x, clipped};
    product.outputs = divide.outputs;
    product.name = divide.name;
    product.op_type = "Mul";
    graph_.nodes[index] = std::move(gate);
    graph_.nodes[*div] = std::move(product);
    erase_nodes({*clip, *mul});
    return true;
  }

  bool clips_to_zero_six(const OnnxNode& clip, bool rank_zero) const {
    if (clip.outputs.size() != 1) return false;
    if (model_.default_opset < CLIP_BOUNDS_AS_INPUTS) {
      const OnnxAttribute* low = clip.attribute("min");
      const OnnxAttribute* high = clip.attribute("max");
      return clip.inputs.size() == 1 && clip.attributes.size() == 2 && low != nullptr && high != nullptr && low->f == 0.0F &&
             high->f == 6.0F;
    }
    return clip.inputs.size() == 3 && clip.attributes.empty() && scalar(clip.inputs[1], rank_zero) == 0.0F &&
           scalar(clip.inputs[2], rank_zero) == 6.0F;
  }

  static bool pads_nothing(const OnnxNode& conv) {
    if (const OnnxAttribute* auto_pad = conv.attribute("auto_pad")) {
      if (!auto_pad->s || (*auto_pad->s != "NOTSET" && *auto_pad->s != "VALID")) return false;
    }
    if (const OnnxAttribute* pads = conv.attribute("pads")) {
      return std::all_of(pads->ints.begin(), pads->ints.end(), [](std::int64_t pad) { return pad == 0; });
    }
    return true;
  }

  // A scale and shift on a value that is not a constant, starting at the Mul at `index`.
  std::optional<std::pair<std::string, ScaleShift>> scaled_value(std::size_t index) const {
    const OnnxNode& mul = graph_.nodes[index];
    if (!is_op(mul, "Mul") || mul.inputs.size() != 2 || mul.outputs.size() != 1) return std::nullopt;
    const std::string value = mul.inputs[scalar(mul.inputs[0]) ? 1 : 0];
    if (constant(value)) return std::nullopt;
    const std::optional<ScaleShift> affine = scale_shift_after(value);
    if (!affine || affine->mul != index) return std::nullopt;
    return std::make_pair(value, *affine);
  }

  // Conv(h * s + t, W, B) == Conv(h, W * s, B + t * sum(W per output channel)) when the
  // convolution pads nothing (its padding would be zeros, not t) and reads h * s + t alone.
  bool fold_scale_into_next(std::size_t index) {
    const auto scaled = scaled_value(index);
    if (!scaled) return false;
    const auto& [value, affine] = *scaled;
    const std::string shifted = graph_.nodes[affine.add].outputs[0];
    const std::optional<std::size_t> conv_index = index_->sole_consumer(graph_, shifted, "Conv");
    if (!conv_index || graph_.nodes[*conv_index].inputs.front() != shifted) return false;
    const OnnxNode& conv = graph_.nodes[*conv_index];
    const std::optional<ConvolutionParameters> parameters = convolution_parameters(conv);
    if (!parameters || !pads_nothing(conv)) return false;

    const OnnxFloatTensor& original = parameters->weights.tensor;
    const std::size_t per_output = original.values.size() / static_cast<std::size_t>(original.dims[0]);
    OnnxFloatTensor weights = original;
    OnnxFloatTensor bias = parameters->bias_values;
    for (std::size_t output = 0; output < bias.values.size(); ++output) {
      double sum = 0;
      for (std::size_t at = output * per_output; at < (output + 1) * per_output; ++at) sum += original.values[at];
      bias.values[output] = static_cast<float>(bias.values[output] + static_cast<double>(affine.shift) * sum);
    }
    for (float& weight : weights.values) weight *= affine.scale;
    std::vector<std::size_t> chain = {affine.mul, affine.add};
    const std::size_t moved = store_parameters(*conv_index, *parameters, weights, bias);
    shift_after_insert(chain, *conv_index, moved - *conv_index);
    graph_.nodes[moved].inputs[0] = value;
    erase_nodes(chain);
    return true;
  }

  // The channels a convolution reads, from its weights' shape; nullopt when they are unknown.
  std::optional<std::int64_t> input_channels(const OnnxNode& conv) const {
    if (conv.inputs.size() < 2) return std::nullopt;
    const std::optional<Constant> weights = constant(conv.inputs[1]);
    if (!weights || weights->tensor.dims.size() != 4) return std::nullopt;
    const OnnxAttribute* group = conv.attribute("group");
    return weights->tensor.dims[1] * (group != nullptr && group->i ? *group->i : 1);
  }

  // h * s + t read only by convolutions (padded, or sharing their weights, so that it cannot be
  // folded into them) becomes one 1x1 depthwise Conv with weights s and bias t: the runtime keeps
  // that in its blocked layout, where a scalar Mul and Add each needed the tensor reordered out
  // and back.
  bool scale_as_channel_convolution(std::size_t index) {
    const auto scaled = scaled_value(index);
    if (!scaled) return false;
    const auto& [value, affine] = *scaled;
    const std::string shifted = graph_.nodes[affine.add].outputs[0];
    if (index_->graph_outputs.contains(shifted) || index_->uses(shifted) == 0) return false;
    std::optional<std::int64_t> channels;
    for (const std::size_t reader : index_->consumers.at(shifted)) {
      const OnnxNode& conv = graph_.nodes[reader];
      const std::optional<std::int64_t> read = is_op(conv, "Conv") && conv.inputs.front() == shifted ? input_channels(conv) : std::nullopt;
      if (!read || (channels && *channels != *read)) return false;
      channels = read;
    }
    if (*channels <= 0 || *channels % CHANNEL_BLOCK != 0) return false;
    const auto count = static_cast<std::size_t>(*channels);
    const std::string scale_name = unused_name(shifted + "/scale");
    const std::string shift_name = unused_name(shifted + "/shift");
    OnnxNode channel_conv;
    channel_conv.inputs = {value, scale_name, shift_name};
    channel_conv.outputs = {shifted};
    channel_conv.name = graph_.nodes[affine.add].name;
    channel_conv.op_type = "Conv";
    channel_conv.attributes = {int_attribute("group", *channels), ints_attribute("kernel_shape", {1, 1})};
    std::vector<std::size_t> chain = {affine.add};
    graph_.nodes[index] = std::move(channel_conv);
    const std::vector<OnnxNode> constants = {
        constant_node(scale_name, OnnxFloatTensor{{*channels, 1, 1, 1}, std::vector<float>(count, affine.scale)}),
        constant_node(shift_name, OnnxFloatTensor{{*channels}, std::vector<float>(count, affine.shift)})};
    graph_.nodes.insert(graph_.nodes.begin() + static_cast<std::ptrdiff_t>(index), constants.begin(), constants.end());
    shift_after_insert(chain, index, constants.size());
    erase_nodes(chain);
    return true;
  }

  // The runtime warns about every constant that nothing reads.
  int remove_unused_constants() {
    const GraphIndex index(graph_);
    std::vector<std::size_t> unused;
    for (std::size_t at = 0; at < graph_.nodes.size(); ++at) {
      const OnnxNode& node = graph_.nodes[at];
      if (!is_op(node, "Constant") || node.outputs.size() != 1) continue;
      if (index.uses(node.outputs[0]) == 0 && !index.graph_outputs.contains(node.outputs[0])) unused.push_back(at);
    }
    erase_nodes(unused);
    return static_cast<int>(unused.size());
  }

  OnnxModel& model_;
  OnnxGraph& graph_;
  std::optional<GraphIndex> index_;
};

}  // namespace

GraphRewriteCounts rewrite_elementwise_chains(OnnxModel& model) { return Rewriter(model).run(); }

}  // namespace larkspan
