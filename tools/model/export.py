"""Exports the trained checkpoint as the model pack.

    /usr/bin/python3 tools/model/export.py --run DIR --pack assets/models/pii_multilingual

Writes model_quantized.onnx (opset 13, inputs "input_ids" and "attention_mask", output
"logits"; every MatMul with a constant weight rewritten as DynamicQuantizeLinear +
MatMulInteger with per-column symmetric int8 weights), config.json, tokenizer.json and
larkspan_model_manifest.json with the three SHA-256 digests.
"""

import argparse
import hashlib
import io
import json
import os
import shutil

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper, TensorProto

from network import TokenClassifier

VERSION = "larkspan-multilingual-pii-int8-2026.12.2"
OPSET = 13


class WordPooled(torch.nn.Module):
    """The classifier with one decision per word: WordPiece splits rare names into pieces ("Debora",
    "##h"), and a piece the network is unsure about would otherwise leave part of a name outside the
    finding. The entity-or-O probabilities of a word's pieces are averaged; the first piece keeps its
    own B/I split of that probability, continuation pieces take the inside label."""

    def __init__(self, model, labels, continuation):
        super().__init__()
        self.model = model
        bases = ["O"] + sorted({lab.split("-", 1)[1] for lab in labels if "-" in lab})
        expand = torch.zeros(len(bases), len(labels))
        inside = torch.zeros(len(labels))
        for i, lab in enumerate(labels):
            base = lab.split("-", 1)[1] if "-" in lab else "O"
            expand[bases.index(base), i] = 1.0
            inside[i] = 0.0 if lab.startswith("B-") else 1.0
        self.register_buffer("expand", expand)
        self.register_buffer("collapse", expand.t().contiguous())
        self.register_buffer("inside", inside)
        self.register_buffer("continuation", continuation)

    def forward(self, input_ids, attention_mask):
        probs = torch.softmax(self.model(input_ids, attention_mask), dim=-1)
        cont = self.continuation[input_ids]
        word = torch.cumsum(1.0 - cont, dim=1)
        same = (word.unsqueeze(2) == word.unsqueeze(1)).to(probs.dtype)
        per_base = torch.matmul(probs, self.collapse)
        pooled = torch.matmul(torch.matmul(same, per_base) / same.sum(-1, keepdim=True), self.expand)
        own = torch.matmul(per_base, self.expand)
        first = pooled * probs / (own + 1e-12)
        rest = pooled * self.inside
        return torch.log(torch.where(cont.unsqueeze(-1) > 0.5, rest, first) + 1e-9)


def continuation_table(tokenizer_path, vocab_size):
    with open(tokenizer_path, encoding="utf-8") as handle:
        model = json.load(handle)["model"]
    prefix = model.get("continuing_subword_prefix", "##")
    table = torch.zeros(vocab_size)
    for piece, index in model["vocab"].items():
        if piece.startswith(prefix) and len(piece) > len(prefix):
            table[index] = 1.0
    return table


def export_float(checkpoint, path, o_bias=0.0, o_index=0, labels=None, tokenizer_path=None):
    state = torch.load(checkpoint, map_location="cpu")
    config = state["config"]
    model = TokenClassifier(config["vocab_size"], config["num_labels"], hidden=config["hidden"],
                            layers=config["layers"], heads=config["heads"], ffn=config["ffn"], dropout=0.0)
    model.load_state_dict(state["state"])
    model.eval()
    if o_bias:
        # The operating point chosen with calibrate.py: the "O" logit lowered by o_bias, so that a
        # token the model is unsure about leans towards the entity label.
        with torch.no_grad():
            model.classifier.bias[o_index] -= o_bias
    if tokenizer_path:
        model = WordPooled(model, labels, continuation_table(tokenizer_path, config["vocab_size"]))
        model.eval()
    ids = torch.tensor([[2, 10, 11, 12, 3]], dtype=torch.long)
    mask = torch.ones_like(ids)
    buffer = io.BytesIO()
    torch.onnx.export(model, (ids, mask), buffer, input_names=["input_ids", "attention_mask"],
                      output_names=["logits"], opset_version=OPSET, do_constant_folding=True,
                      dynamic_axes={"input_ids": {0: "batch", 1: "tokens"},
                                    "attention_mask": {0: "batch", 1: "tokens"},
                                    "logits": {0: "batch", 1: "tokens"}})
    onnx.save(onnx.load_from_string(buffer.getvalue()), path)
    return state


def quantize_matmuls(model):
    """Dynamic int8 quantisation of MatMul nodes whose second input is a 2-D constant."""
    graph = model.graph
    inits = {t.name: t for t in graph.initializer}
    new_nodes = []
    quantized_inputs = {}
    used_weights = set()
    count = 0
    for node in graph.node:
        weight = inits.get(node.input[1]) if node.op_type == "MatMul" else None
        if weight is None or len(weight.dims) != 2:
            new_nodes.append(node)
            continue
        w = numpy_helper.to_array(weight).astype(np.float32)
        if np.isin(w, (0.0, 1.0)).all():
            # The word pooling's selection matrices: exact, and their inputs are probabilities that
            # int8 activations would round to steps of 1/255.
            new_nodes.append(node)
            continue
        scale = np.maximum(np.abs(w).max(axis=0), 1e-8) / 127.0
        wq = np.clip(np.round(w / scale), -127, 127).astype(np.int8)
        base = f"{node.name or node.output[0]}_q{count}"
        count += 1
        graph.initializer.extend([
            numpy_helper.from_array(wq, f"{base}_W_quantized"),
            numpy_helper.from_array(scale.astype(np.float32), f"{base}_W_scale"),
            numpy_helper.from_array(np.zeros(w.shape[1], dtype=np.int8), f"{base}_W_zero_point"),
        ])
        used_weights.add(weight.name)
        a = node.input[0]
        if a not in quantized_inputs:
            qa = f"{a}_quantized"
            new_nodes.append(helper.make_node("DynamicQuantizeLinear", [a], [qa, f"{a}_scale", f"{a}_zero_point"],
                                              name=f"{a}_DynamicQuantizeLinear"))
            quantized_inputs[a] = qa
        new_nodes.append(helper.make_node(
            "MatMulInteger", [quantized_inputs[a], f"{base}_W_quantized", f"{a}_zero_point", f"{base}_W_zero_point"],
            [f"{base}_int32"], name=f"{base}_MatMulInteger"))
        new_nodes.append(helper.make_node("Cast", [f"{base}_int32"], [f"{base}_float"], to=TensorProto.FLOAT,
                                          name=f"{base}_Cast"))
        new_nodes.append(helper.make_node("Mul", [f"{a}_scale", f"{base}_W_scale"], [f"{base}_scale"],
                                          name=f"{base}_ScaleMul"))
        new_nodes.append(helper.make_node("Mul", [f"{base}_float", f"{base}_scale"], list(node.output),
                                          name=f"{base}_OutputMul"))
    del graph.node[:]
    graph.node.extend(new_nodes)
    still_used = {i for n in graph.node for i in n.input}
    keep = [t for t in graph.initializer if t.name not in used_weights or t.name in still_used]
    del graph.initializer[:]
    graph.initializer.extend(keep)
    return count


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
    float_path = os.path.join(args.run, "model_float.onnx")
    tokenizer_source = os.path.join(args.run, "tokenizer.json")
    state = export_float(os.path.join(args.run, args.checkpoint), float_path, args.o_bias, labels.index("O"), labels,
                         tokenizer_source if args.word_pool else None)
    model = onnx.load(float_path)
    count = quantize_matmuls(model)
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
    print(f"quantized {count} MatMul nodes; model {os.path.getsize(model_path) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
