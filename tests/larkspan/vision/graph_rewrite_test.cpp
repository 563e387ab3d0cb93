/*
 * Builds small ONNX models in memory, applies rewrite_elementwise_chains and checks the result by
 * the operators left and, in two tests, by the numbers ONNX Runtime computes before and after.
 * block_nodes supplies the chain that the tests alter or extend, model_of wraps it in hand-encoded
 * protocol buffer fields, and run serializes and executes it. Nodes are linked by value name, so a
 * name such as a4 or w2 in a test must match the one in block_nodes. The rewrite changes its
 * argument in place, so tests that compare outputs keep the original aside.
 */
#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "larkspan/base/onnx_environment.hpp"
#include "larkspan/vision/graph_rewrite.hpp"
#include "larkspan/vision/onnx_model.hpp"

namespace larkspan {
namespace {

// The 1x1 convolutions and the 3x3 one with padding 1 keep the side ((5 + 2 - 3) + 1 = 5), so
// value_info can describe the input and the outputs with one shape.
constexpr std::int64_t CHANNELS = 8;
constexpr std::int64_t SIDE = 5;

// Protocol buffer fields for the few messages the tests build around the nodes.
void varint(std::string& out, std::uint64_t value) {
  // Low seven bits go first, with the top bit set on each byte but the last: 300 becomes AC 02.
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
}
void bytes_field(std::string& out, int number, std::string_view bytes) {
  // The key is the field number shifted left by three plus wire type 2, so field 2 gives 0x12. The
  // length precedes the content, so a nested message has to be complete before it is added to its
  // parent.
  varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  varint(out, bytes.size());
  out.append(bytes);
}
void int_field(std::string& out, int number, std::int64_t value) {
  // Wire type 0 marks a varint: field 1 gives the key 0x08, field 20 the two bytes A0 01.
  varint(out, static_cast<std::uint64_t>(number) << 3);
  varint(out, static_cast<std::uint64_t>(value));
}

// A float tensor value of shape 1 x CHANNELS x SIDE x SIDE.
std::string value_info(std::string_view name) {
  std::string shape;
  for (const std::int64_t dim : {std::int64_t{1}, CHANNELS, SIDE, SIDE}) {
    std::string dimension;
    int_field(dimension, 1, dim);
    bytes_field(shape, 1, dimension);
  }
  std::string tensor_type;
  int_field(tensor_type, 1, 1);
  bytes_field(tensor_type, 2, shape);
  std::string type;
  bytes_field(type, 1, tensor_type);
  std::string info;
  bytes_field(info, 1, name);
  bytes_field(info, 2, type);
  return info;
}

OnnxNode node(std::string op_type, std::vector<std::string> inputs, std::string output,
              std::vector<OnnxAttribute> attributes = {}) {
  OnnxNode made;
  made.inputs = std::move(inputs);
  made.outputs = {output};
  made.name = output;
  made.op_type = std::move(op_type);
  made.attributes = std::move(attributes);
  return made;
}

OnnxNode constant(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> values) {
  return node("Constant", {}, name, {tensor_attribute("value", encode_float_tensor({std::move(dims), std::move(values)}))});
}

// Both hold one number but broadcast differently: adding a constant of shape {1} to a rank 0 value
// raises it to rank 1, while a rank 0 constant leaves the rank alone. The hard-swish cases depend
// on this.
OnnxNode scalar(const std::string& name, float value) { return constant(name, {1}, {value}); }
OnnxNode rank_zero(const std::string& name, float value) { return constant(name, {}, {value}); }

// (i * 7) % 11 runs through 0 to 10 in mixed order, so values lie between start and start + 10 *
// step: ramp(3, -0.5, 0.1) gives -0.5, 0.2, -0.2.
std::vector<float> ramp(std::size_t count, float start, float step) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = start + step * static_cast<float>((i * 7) % 11);
  return values;
}

// Conv -> scale and shift -> hard-swish -> scale and shift -> 1x1 Conv -> scale and shift ->
// Relu -> scale and shift -> padded depthwise 3x3 Conv: every pattern, as the OCR models' blocks
// have them.
std::vector<OnnxNode> block_nodes(int opset) {
  const auto c = static_cast<std::size_t>(CHANNELS);
  // Nodes stand in topological order, as ONNX requires. The constant comes first in some Mul and
  // Add nodes and second in others, so the rewrite has to recognise either order.
  std::vector<OnnxNode> nodes = {
      constant("w1", {CHANNELS, CHANNELS, 1, 1}, ramp(c * c, -0.5F, 0.1F)),
      constant("b1", {CHANNELS}, ramp(c, -0.2F, 0.05F)),
      node("Conv", {"x", "w1", "b1"}, "c1"),
      scalar("s1", 1.5F),
      node("Mul", {"s1", "c1"}, "m1"),
      scalar("t1", 0.25F),
      node("Add", {"m1", "t1"}, "a1"),
      rank_zero("three", 3.0F),
      node("Add", {"a1", "three"}, "h1"),
  };
  // Clip took its bounds as attributes until opset 11 made them inputs, which have to be rank 0.
  if (opset < 11) {
    nodes.push_back(node("Clip", {"h1"}, "h2", {float_attribute("min", 0.0F), float_attribute("max", 6.0F)}));
  } else {
    nodes.push_back(rank_zero("low", 0.0F));
    nodes.push_back(rank_zero("high", 6.0F));
    nodes.push_back(node("Clip", {"h1", "low", "high"}, "h2"));
  }
  // The second convolution has no bias and a scale and shift on both sides. To keep the values,
  // folding must multiply its weights by 0.5 * 2 = 1 and give it a bias holding both shifts: the
  // first eight weights of w2 sum to -0.54, so output channel 0 gets 2 * (-0.1 * -0.54) + 0.3 =
  // 0.408.
  const std::vector<OnnxNode> rest = {
      node("Mul", {"a1", "h2"}, "h3"),
      rank_zero("six", 6.0F),
      node("Div", {"h3", "six"}, "hs"),
      scalar("s2", 0.5F),
      node("Mul", {"s2", "hs"}, "m2"),
      scalar("t2", -0.1F),
      node("Add", {"m2", "t2"}, "a2"),
      constant("w2", {CHANNELS, CHANNELS, 1, 1}, ramp(c * c, 0.3F, -0.07F)),
      node("Conv", {"a2", "w2"}, "c2"),
      scalar("s3", 2.0F),
      node("Mul", {"c2", "s3"}, "m3"),
      scalar("t3", 0.3F),
      node("Add", {"m3", "t3"}, "a3"),
      node("Relu", {"a3"}, "r3"),
      scalar("s4", 0.75F),
      node("Mul", {"r3", "s4"}, "m4"),
      scalar("t4", -0.2F),
      node("Add", {"t4", "m4"}, "a4"),
      constant("w3", {CHANNELS, 1, 3, 3}, ramp(c * 9, -0.4F, 0.09F)),
      constant("b3", {CHANNELS}, ramp(c, 0.1F, 0.02F)),
      node("Conv", {"a4", "w3", "b3"}, "y",
           {int_attribute("group", CHANNELS), ints_attribute("pads", {1, 1, 1, 1}), ints_attribute("kernel_shape", {3, 3})}),
  };
  nodes.insert(nodes.end(), rest.begin(), rest.end());
  return nodes;
}

// Field numbers are those of the ONNX schema. The opset goes into the encoded import, which ONNX
// Runtime reads, and into default_opset; the two must agree, so both come from the same argument.
OnnxModel model_of(std::vector<OnnxNode> nodes, int opset, std::vector<std::string> outputs = {"y"}) {
  OnnxModel model;
  int_field(model.fields_before_graph, 1, 7);  // IR version
  std::string opset_import;
  bytes_field(opset_import, 1, "");
  int_field(opset_import, 2, opset);
  bytes_field(model.fields_after_graph, 8, opset_import);
  model.default_opset = opset;
  model.graph.nodes = std::move(nodes);
  bytes_field(model.graph.other_fields, 2, "block");
  bytes_field(model.graph.other_fields, 11, value_info("x"));
  for (const std::string& output : outputs) bytes_field(model.graph.other_fields, 12, value_info(output));
  model.graph.output_names = std::move(outputs);
  return model;
}

std::vector<std::string> operators(const OnnxModel& model) {
  std::vector<std::string> ops;
  for (const OnnxNode& each : model.graph.nodes) {
    if (each.op_type != "Constant") ops.push_back(each.op_type);
  }
  return ops;
}

// The model's first output for a fixed input.
std::vector<float> run(const OnnxModel& model) {
  const std::string bytes = serialize_onnx_model(model);
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(onnx_environment(), bytes.data(), bytes.size(), options);
  std::vector<float> input = ramp(static_cast<std::size_t>(CHANNELS * SIDE * SIDE), -4.0F, 0.8F);
  const std::array<std::int64_t, 4> shape = {1, CHANNELS, SIDE, SIDE};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  // The tensor borrows the memory of input without copying it, so the vector has to outlive
  // session.Run.
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  const char* input_names[] = {"x"};
  const std::string output_name = model.graph.output_names.front();
  const char* output_names[] = {output_name.c_str()};
  std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
  const float* data = outputs.front().GetTensorData<float>();
  // Two pointers select the range constructor, which copies the floats before outputs, their
  // owner, is destroyed.
  return {data, data + outputs.front().GetTensorTypeAndShapeInfo().GetElementCount()};
}

TEST(GraphRewrite, BlockChainsBecomeConvolutionsAndOneHardSigmoidComputingTheSameValues) {
  for (const int opset : {9, 11}) {
    SCOPED_TRACE(opset);
    const OnnxModel original = model_of(block_nodes(opset), opset);
    OnnxModel rewritten = original;
    const GraphRewriteCounts counts = rewrite_elementwise_chains(rewritten);
    // s1 and t1 go into the first convolution, s3 and t3 into the second. For channel 0 of the
    // first, the bias -0.2 has to become -0.2 * 1.5 + 0.25 = -0.05.
    EXPECT_EQ(counts.scales_into_convolution, 2);
    // x * clip(x + 3, 0, 6) / 6 equals x times a HardSigmoid of slope 1/6 and offset 0.5; for x =
    // 1 both give 4/6. The Mul in the list below is that product.
    EXPECT_EQ(counts.hard_swish, 1);
    EXPECT_EQ(counts.scales_into_next_convolution, 1);
    // t4 cannot simply move into the bias of the padded convolution: padding adds its zeros after
    // the shift, so a border output sums fewer shifted inputs than an inner one. Scale and shift
    // become a convolution of their own instead.
    EXPECT_EQ(counts.scales_as_channel_convolution, 1);
    EXPECT_EQ(operators(rewritten), (std::vector<std::string>{"Conv", "HardSigmoid", "Mul", "Conv", "Relu", "Conv", "Conv"}));
    // The constants left: three weights, three biases (one new), the channel scale and shift.
    EXPECT_EQ(rewritten.graph.nodes.size(), 7U + 8U);

    const std::vector<float> expected = run(original);
    const std::vector<float> actual = run(rewritten);
    ASSERT_EQ(actual.size(), expected.size());
    float largest = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      largest = std::max(largest, std::abs(expected[i]));
      // The tolerance is relative for expected values above 1 in size and absolute below, where a
      // relative one would shrink towards nothing.
      EXPECT_NEAR(actual[i], expected[i], 1e-5F * std::max(1.0F, std::abs(expected[i]))) << "at " << i;
    }
    EXPECT_GT(largest, 1.0F);  // the check is not on an all-zero output
    // Rewriting a second copy must give the same bytes, so names and order of new nodes may not
    // vary between calls.
    EXPECT_EQ(serialize_onnx_model(rewritten), [&] {
      OnnxModel again = original;
      rewrite_elementwise_chains(again);
      return serialize_onnx_model(again);
    }());
  }
}

// y2 repeats the last convolution on the same input and weights. One channel convolution has to
// serve both readers of a4, hence the count of 1. y2 is listed first among the outputs, so it is
// the one run() compares.
TEST(GraphRewrite, ScaleReadByTwoConvolutionsSharingWeightsBecomesOneChannelConvolution) {
  std::vector<OnnxNode> nodes = block_nodes(9);
  nodes.push_back(node("Conv", {"a4", "w3", "b3"}, "y2",
                       {int_attribute("group", CHANNELS), ints_attribute("pads", {1, 1, 1, 1}), ints_attribute("kernel_shape", {3, 3})}));
  const OnnxModel original = model_of(std::move(nodes), 9, {"y2", "y"});
  OnnxModel rewritten = original;
  EXPECT_EQ(rewrite_elementwise_chains(rewritten).scales_as_channel_convolution, 1);
  EXPECT_EQ(operators(rewritten), (std::vector<std::string>{"Conv", "HardSigmoid", "Mul", "Conv", "Relu", "Conv", "Conv", "Conv"}));
  const std::vector<float> expected = run(original);
  const std::vector<float> actual = run(rewritten);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-5F * std::max(1.0F, std::abs(expected[i]))) << "at " << i;
  }
}

TEST(GraphRewrite, ChainsThatAreNotExactlyThePatternStayAsTheyAre) {
  struct Case {
    const char* what;
    std::function<void(std::vector<OnnxNode>&)> change;
    std::vector<std::string> outputs;
    std::vector<std::string> expected_ops;
  };
  const auto replace_constant = [](std::vector<OnnxNode>& nodes, const std::string& name, OnnxNode replacement) {
    // The replacement takes the old node's position, so it still stands before the nodes that read
    // it.
    std::replace_if(nodes.begin(), nodes.end(), [&](const OnnxNode& each) { return each.outputs.front() == name; }, replacement);
  };
  // A case spoils part of the block and leaves the rest, so its expected list shows both what must
  // stay and what must still fold. With the clip at 5, Add, Clip, Mul and Div of the hard-swish
  // remain while the scales around it vanish.
  const std::vector<Case> cases = {
      {"the first scale is per channel",
       [&](std::vector<OnnxNode>& nodes) { replace_constant(nodes, "s1", constant("s1", {1, CHANNELS, 1, 1}, ramp(8, 1, 0.1F))); },
       {"y"},
       {"Conv", "Mul", "Add", "HardSigmoid", "Mul", "Conv", "Relu", "Conv", "Conv"}},
      {"the hard-swish's constants have rank 1 and its input, from an Add, may have rank 0",
       [&](std::vector<OnnxNode>& nodes) {
         // The per-channel scale keeps the first Mul and Add in place, so the hard-swish reads an
         // Add of uncertain rank instead of a convolution. With "three" of shape {1}, a rank 0
         // input would come out as rank 1, but HardSigmoid would keep rank 0, so the two are not
         // interchangeable.
         replace_constant(nodes, "s1", constant("s1", {1, CHANNELS, 1, 1}, ramp(8, 1, 0.1F)));
         replace_constant(nodes, "three", scalar("three", 3.0F));
       },
       {"y"},
       {"Conv", "Mul", "Add", "Add", "Clip", "Mul", "Div", "Conv", "Relu", "Conv", "Conv"}},
      {"the hard-swish clips at 5",
       [&](std::vector<OnnxNode>& nodes) {
         std::replace_if(nodes.begin(), nodes.end(), [](const OnnxNode& each) { return each.op_type == "Clip"; },
                         node("Clip", {"h1"}, "h2", {float_attribute("min", 0.0F), float_attribute("max", 5.0F)}));
       },
       {"y"},
       {"Conv", "Add", "Clip", "Mul", "Div", "Conv", "Relu", "Conv", "Conv"}},
      {"the hard-swish divides by 3",
       [&](std::vector<OnnxNode>& nodes) { replace_constant(nodes, "six", rank_zero("six", 3.0F)); },
       {"y"},
       {"Conv", "Add", "Clip", "Mul", "Div", "Conv", "Relu", "Conv", "Conv"}},
      {"a scaled value is also a graph output", [](std::vector<OnnxNode>&) {}, {"y", "m2"},
       {"Conv", "HardSigmoid", "Mul", "Mul", "Add", "Conv", "Relu", "Conv", "Conv"}},
      {"the second convolution's weights are read twice",
       [](std::vector<OnnxNode>& nodes) { nodes.push_back(node("Mul", {"w2", "w2"}, "w2_squared")); },
       {"y"},
       // Not folded into it; the scale and shift before it still become a channel convolution.
       {"Conv", "HardSigmoid", "Mul", "Conv", "Conv", "Mul", "Add", "Relu", "Conv", "Conv", "Mul"}},
  };
  // The last two cases protect values with another reader: m2 must still exist to be fetched as an
  // output, and scaling w2 in place would change its square.
  for (const Case& kept : cases) {
    SCOPED_TRACE(kept.what);
    std::vector<OnnxNode> nodes = block_nodes(9);
    kept.change(nodes);
    OnnxModel model = model_of(std::move(nodes), 9, kept.outputs);
    rewrite_elementwise_chains(model);
    EXPECT_EQ(operators(model), kept.expected_ops);
  }
}

TEST(GraphRewrite, ModelsWithSubgraphsOrBelowOpsetSevenAreLeftUntouched) {
  // The nodes are those of opset 9 under a model that declares 6, which is compared as bytes and
  // not run. Before opset 7, Add and Mul broadcast by attribute, so the same nodes would not mean
  // the same.
  OnnxModel old_opset = model_of(block_nodes(9), 6);
  const std::string before = serialize_onnx_model(old_opset);
  EXPECT_EQ(rewrite_elementwise_chains(old_opset).total(), 0);
  EXPECT_EQ(serialize_onnx_model(old_opset), before);

  std::vector<OnnxNode> nodes = block_nodes(9);
  std::string graph_attribute;
  bytes_field(graph_attribute, 1, "then_branch");
  int_field(graph_attribute, 20, 5);
  OnnxAttribute branch;
  branch.name = "then_branch";
  branch.type = 5;
  branch.encoded = graph_attribute;
  // A subgraph may read outer values by name, so removing one could break it. The If has no link
  // to y, yet it must stop all folding in the model.
  nodes.push_back(node("If", {"x"}, "branch", {branch}));
  // nodes is copied here because it is used again below with its last node swapped.
  OnnxModel with_subgraph = model_of(nodes, 9);
  EXPECT_EQ(rewrite_elementwise_chains(with_subgraph).total(), 0);

  // A graph attribute read from bytes that do not say its type.
  std::string untyped;
  bytes_field(untyped, 1, "body");
  // Field 6 of an attribute holds a graph. The type, field 20, is left out, so the filled field
  // alone tells what the attribute is.
  bytes_field(untyped, 6, "");
  std::string node_bytes;
  bytes_field(node_bytes, 1, "x");
  bytes_field(node_bytes, 2, "looped");
  bytes_field(node_bytes, 4, "Loop");
  bytes_field(node_bytes, 5, untyped);
  std::string graph_bytes;
  bytes_field(graph_bytes, 1, node_bytes);
  std::string model_bytes;
  bytes_field(model_bytes, 7, graph_bytes);
  // The parsed Loop takes the place of the If, so it is the sole obstacle to the rewrite in this
  // model.
  nodes.back() = parse_onnx_model(model_bytes).graph.nodes.front();
  OnnxModel with_untyped_subgraph = model_of(std::move(nodes), 9);
  EXPECT_EQ(rewrite_elementwise_chains(with_untyped_subgraph).total(), 0);
}

}  // namespace
}  // namespace larkspan
