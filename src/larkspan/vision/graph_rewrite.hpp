// Rewrites of a model's graph that compute the same function with fewer passes over memory.
// The OCR models are exported at opset 9, which has no hard-swish, so the exporter spelled it
// out as four element-wise nodes, and wrote each learnable scale and shift as a Mul and an Add
// by scalar constants. The runtime fuses none of these with the convolutions around them, and
// scalar Mul and Add cannot stay in its blocked convolution layout, so every block paid about
// ten passes over its activations instead of two.
#pragma once

#include "larkspan/vision/onnx_model.hpp"

namespace larkspan {

// How many of each rewrite were made.
struct GraphRewriteCounts {
  int scales_into_convolution = 0;  // Conv -> Mul(s) -> Add(t): folded into the weights and bias
  int hard_swish = 0;               // x * Clip(x + 3, 0, 6) / 6 -> x * HardSigmoid(x; 1/6, 1/2)
  int scales_into_next_convolution = 0;  // Mul(s) -> Add(t) -> unpadded Conv: folded into it
  int scales_as_channel_convolution = 0;  // Mul(s) -> Add(t) -> other Convs: one 1x1 depthwise Conv
  int unused_constants_removed = 0;

  int total() const {
    return scales_into_convolution + hard_swish + scales_into_next_convolution + scales_as_channel_convolution;
  }
};

// Rewrites `model`'s main graph in place; the result is the same for the same input. The
// rewritten function equals the original up to float rounding (the folded weights are rounded
// once instead of each product). A chain is rewritten only when it is exactly one of the
// patterns above: constants are Constant nodes holding plain float tensors, every intermediate
// value has a single consumer and is no graph output, the nodes are of the default domain, and
// the scalars are of rank 0 or 1 (rank 1 only where the other operand's rank is known to be 3 or
// more, so that no broadcast changes a shape).
// Graphs with sub-graphs (If, Loop, Scan) are left untouched.
GraphRewriteCounts rewrite_elementwise_chains(OnnxModel& model);

}  // namespace larkspan
