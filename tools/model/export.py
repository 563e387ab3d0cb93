"""Exports the trained checkpoint as the model pack.

    /usr/bin/python3 tools/model/export.py --run DIR --pack assets/models/pii_multilingual

Writes model_quantized.onnx (opset 13 with ONNX Runtime's com.microsoft operators, inputs
"input_ids" and "attention_mask", output "logits"; every weight product int8 with per-column
symmetric weights and activations quantised at run time: see pack_graph), config.json,
tokenizer.json and larkspan_model_manifest.json with the three SHA-256 digests. A run folder of
recover.py (pack.pt) exports the shipped weights again:

    /usr/bin/python3 tools/model/export.py --run DIR --checkpoint pack.pt --pack PACK
"""

import argparse
import hashlib
import json
import os
import shutil

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper, TensorProto

VERSION = "larkspan-multilingual-pii-int8-2027.01.2"
OPSET = 13
MS_DOMAIN = "com.microsoft"  # ONNX Runtime's contrib operators


def word_pool_tables(labels):
    """The word pooling's label tables: `merge[i, j]` is 1 when labels i and j share an entity type
    (or are both O), `inside[j]` is 0 for B- labels and 1 for the rest."""
    base = [lab.split("-", 1)[1] if "-" in lab else "O" for lab in labels]
    merge = np.array([[1.0 if base[i] == base[j] else 0.0 for j in range(len(labels))] for i in range(len(labels))],
                     dtype=np.float32)
    inside = np.array([0.0 if lab.startswith("B-") else 1.0 for lab in labels], dtype=np.float32)
    return merge, inside


def continuation_table(tokenizer_path, vocab_size):
    with open(tokenizer_path, encoding="utf-8") as handle:
        model = json.load(handle)["model"]
    prefix = model.get("continuing_subword_prefix", "##")
    table = np.zeros(vocab_size, dtype=np.float32)
    for piece, index in model["vocab"].items():
        if piece.startswith(prefix) and len(piece) > len(prefix):
            table[index] = 1.0
    return table


def quantize_columns(weight):
    """Per-column symmetric int8 of a [in, out] weight: (values, scales)."""
    scale = np.maximum(np.abs(weight).max(axis=0), 1e-8) / 127.0
    return np.clip(np.round(weight / scale), -127, 127).astype(np.int8), scale.astype(np.float32)


def pack_graph(state, config, labels, continuation=None, eps=1e-5):
    """The network (network.TokenClassifier) as ONNX Runtime's fused CPU kernels: one
    EmbedLayerNormalization, per layer a QAttention (the qkv projection in int8, the attention in
    float), SkipLayerNormalization for each residual with its bias, the erf Gelu after the first
    feed-forward product, and DynamicQuantizeMatMul for every other weight product. Weights are
    per-column symmetric int8, activations quantised at run time, one scale per tensor, as in the
    earlier packs. From the generic graph the runtime fused only part of this: the residual adds
    stayed apart from their layer normalisations and the attention a chain of reshapes,
    transposes and products, about three times the nodes.

    With `continuation` (1.0 for a "##" piece, by token id) the graph decides once per word: the
    entity-or-O probabilities of a word's pieces are averaged; the first piece keeps its own B/I
    split of that probability, continuation pieces take the inside label. WordPiece splits rare
    names into pieces ("Debora", "##h"), and a piece the network is unsure about would otherwise
    leave part of a name outside the finding. The averaging stays in float: int8 activations would
    round probabilities to steps of 1/255."""
    weights = {name: value.detach().cpu().numpy().astype(np.float32) for name, value in state.items()}
    nodes, initializers = [], []
    quantized = 0

    def const(name, value):
        initializers.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def node(op, inputs, outputs, microsoft=False, **attrs):
        nodes.append(helper.make_node(op, inputs, outputs, name=f"{outputs[0]}/{op}",
                                      domain=MS_DOMAIN if microsoft else None, **attrs))
        return outputs[0] if len(outputs) == 1 else outputs

    def int8_weight(layer):
        nonlocal quantized
        quantized += 1
        values, scales = quantize_columns(weights[f"{layer}.weight"].T)
        return [const(f"{layer}.weight_quantized", values), const(f"{layer}.weight_scale", scales),
                const(f"{layer}.weight_zero_point", np.zeros(values.shape[1], dtype=np.int8))]

    def product(x, layer, out, bias=True):
        extra = [const(f"{layer}.bias", weights[f"{layer}.bias"])] if bias else []
        return node("DynamicQuantizeMatMul", [x] + int8_weight(layer) + extra, [out], microsoft=True)

    # The attention mask as given, so that padding is masked exactly as in training.
    mask = node("Cast", ["attention_mask"], ["mask_int32"], to=TensorProto.INT32)
    ids = node("Cast", ["input_ids"], ["ids_int32"], to=TensorProto.INT32)
    x, _ = node("EmbedLayerNormalization",
                [ids, "", const("tok.weight", weights["tok.weight"]), const("pos.weight", weights["pos.weight"]), "",
                 const("norm.weight", weights["norm.weight"]), const("norm.bias", weights["norm.bias"])],
                ["embedded", "embedded_mask_index"], microsoft=True, epsilon=eps)
    for i in range(config["layers"]):
        p = f"layers.{i}"
        xq, xs, xz = node("DynamicQuantizeLinear", [x], [f"{p}.input_quantized", f"{p}.input_scale", f"{p}.input_zero_point"])
        qkv, qkv_scale, qkv_zero = int8_weight(f"{p}.qkv")
        context = node("QAttention", [xq, qkv, const(f"{p}.qkv.bias", weights[f"{p}.qkv.bias"]), xs, qkv_scale, mask,
                                      xz, qkv_zero],
                       [f"{p}.context"], microsoft=True, num_heads=config["heads"])
        attended = product(context, f"{p}.out", f"{p}.attended", bias=False)
        x1 = node("SkipLayerNormalization", [attended, x, const(f"{p}.norm1.weight", weights[f"{p}.norm1.weight"]),
                                             const(f"{p}.norm1.bias", weights[f"{p}.norm1.bias"]),
                                             const(f"{p}.out.bias", weights[f"{p}.out.bias"])],
                  [f"{p}.normed"], microsoft=True, epsilon=eps)
        # The bias inside the product: a separate BiasGelu gives the same values, 1 % slower.
        hidden = node("Gelu", [product(x1, f"{p}.ff1", f"{p}.expanded")], [f"{p}.activated"], microsoft=True)
        x = node("SkipLayerNormalization", [product(hidden, f"{p}.ff2", f"{p}.contracted", bias=False), x1,
                                            const(f"{p}.norm2.weight", weights[f"{p}.norm2.weight"]),
                                            const(f"{p}.norm2.bias", weights[f"{p}.norm2.bias"]),
                                            const(f"{p}.ff2.bias", weights[f"{p}.ff2.bias"])],
                 [f"{p}.output"], microsoft=True, epsilon=eps)
    logits = product(x, "classifier", "token_logits" if continuation is not None else "logits")

    if continuation is not None:
        merge, inside = word_pool_tables(labels)
        probs = node("Softmax", [logits], ["probs"], axis=-1)
        # Looked up by token id: 1.0 where a token starts a word, and whether it continues one.
        starts = node("Gather", [const("word_start", (1.0 - continuation).astype(np.float32)), "input_ids"], ["starts"])
        piece = node("Gather", [const("word_piece", continuation > 0.5), "input_ids"], ["is_piece"])
        word = node("CumSum", [starts, const("token_axis", np.int64(1))], ["word"])
        column = node("Unsqueeze", [word, const("axis_2", np.array([2], dtype=np.int64))], ["word_column"])
        row = node("Unsqueeze", [word, const("axis_1", np.array([1], dtype=np.int64))], ["word_row"])
        same = node("Cast", [node("Equal", [column, row], ["same_word"])], ["same"], to=TensorProto.FLOAT)
        share = node("Div", [same, node("ReduceSum", [same, const("axis_last", np.array([-1], dtype=np.int64))],
                                        ["pieces"], keepdims=1)], ["share"])
        # merge = collapse to entity types, then expand back to their labels, in one product.
        own = node("MatMul", [probs, const("merge", merge)], ["own"])
        pooled = node("MatMul", [node("MatMul", [share, probs], ["word_probs"]), "merge"], ["pooled"])
        first = node("Div", [node("Mul", [pooled, probs], ["pooled_split"]),
                             node("Add", [own, const("epsilon", np.float32(1e-12))], ["own_nonzero"])], ["first"])
        rest = node("Mul", [pooled, const("inside", inside)], ["rest"])
        piece = node("Unsqueeze", [piece, "axis_2"], ["is_piece_column"])
        node("Log", [node("Add", [node("Where", [piece, rest, first], ["chosen"]), const("floor", np.float32(1e-9))],
                          ["chosen_nonzero"])], ["logits"])

    graph = helper.make_graph(
        nodes, "larkspan_token_classifier",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "tokens"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "tokens", len(labels)])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET), helper.make_opsetid(MS_DOMAIN, 1)],
                              producer_name="larkspan-export")
    model.ir_version = 8
    return model, quantized


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", required=True, help="training output folder (best.pt, tokenizer.json, labels.json)")
    ap.add_argument("--checkpoint", default="best.pt", help="checkpoint file in --run (best.pt or last.pt)")
    ap.add_argument("--pack", required=True)
    ap.add_argument("--o-bias", type=float, default=0.0, help="lower the O logit by this much (calibrate.py)")
    ap.add_argument("--no-word-pool", dest="word_pool", action="store_false",
                    help="one decision per token instead of per word")
    args = ap.parse_args()
    os.makedirs(args.pack, exist_ok=True)
    with open(os.path.join(args.run, "labels.json"), encoding="utf-8") as handle:
        labels = json.load(handle)
    tokenizer_source = os.path.join(args.run, "tokenizer.json")
    state = torch.load(os.path.join(args.run, args.checkpoint), map_location="cpu")
    network = state["config"]
    weights = dict(state["state"])
    if args.o_bias:
        # The operating point chosen with calibrate.py: the "O" logit lowered by o_bias, so that a
        # token the model is unsure about leans towards the entity label.
        weights["classifier.bias"] = weights["classifier.bias"].clone()
        weights["classifier.bias"][labels.index("O")] -= args.o_bias
    continuation = continuation_table(tokenizer_source, network["vocab_size"]) if args.word_pool else None
    model, count = pack_graph(weights, network, labels, continuation)
    onnx.checker.check_model(model)
    model_path = os.path.join(args.pack, "model_quantized.onnx")
    onnx.save(model, model_path)

    config = {
        "model_type": "larkspan-token-classifier",
        "architectures": ["TokenClassifier"],
        "hidden_size": state["config"]["hidden"],
        "num_hidden_layers": state["config"]["layers"],
        "num_attention_heads": state["config"]["heads"],
        "intermediate_size": state["config"]["ffn"],
        "max_position_embeddings": 512,
        "vocab_size": state["config"]["vocab_size"],
        "id2label": {str(i): lab for i, lab in enumerate(labels)},
        "label2id": {lab: i for i, lab in enumerate(labels)},
        "training_step": state["step"],
        "o_logit_bias": -args.o_bias,
        "word_pooling": args.word_pool,
    }
    config_path = os.path.join(args.pack, "config.json")
    with open(config_path, "w", encoding="utf-8") as handle:
        json.dump(config, handle, ensure_ascii=False, indent=2)
        handle.write("\n")
    tokenizer_path = os.path.join(args.pack, "tokenizer.json")
    shutil.copyfile(tokenizer_source, tokenizer_path)
    manifest = {
        "version": VERSION,
        "model_sha256": sha256(model_path),
        "tokenizer_sha256": sha256(tokenizer_path),
        "config_sha256": sha256(config_path),
    }
    with open(os.path.join(args.pack, "larkspan_model_manifest.json"), "w", encoding="utf-8") as handle:
        json.dump(manifest, handle, indent=2)
        handle.write("\n")
    print(f"quantized {count} weight products; model {os.path.getsize(model_path) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
