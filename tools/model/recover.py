"""Recovers a training checkpoint from a shipped model pack, for a run that continues from it.

    /usr/bin/python3 tools/model/recover.py --pack assets/models/pii_multilingual --out DIR

Training checkpoints are not kept with the project; the pack holds every weight, the MatMul
weights as per-column int8 with their scales (export.py). Dequantised, they are within half a
quantisation step of the trained weights, which continued training absorbs. Writes DIR/pack.pt
(train.py --init), DIR/tokenizer.json (train.py --tokenizer) and DIR/labels.json, so that DIR is
also a run folder for export.py (--checkpoint pack.pt).
"""
import argparse
import json
import os
import shutil

import numpy as np
import onnx
import torch
from onnx import numpy_helper


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pack", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    model = onnx.load(os.path.join(args.pack, "model_quantized.onnx"))
    with open(os.path.join(args.pack, "config.json"), encoding="utf-8") as handle:
        config = json.load(handle)
    inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    state = {}
    tensor = lambda value: torch.from_numpy(value.astype(np.float32).copy())  # noqa: E731
    for name, value in inits.items():
        if name.startswith("model."):
            # Packs up to 2026.12.2, exported through torch: "model.tok.weight".
            state[name[len("model."):]] = tensor(value)
        elif name.endswith("_W_quantized"):
            # "/model/layers.0/qkv/MatMul_q0_W_quantized" -> "layers.0.qkv.weight", stored [in, out].
            base = name[: -len("_W_quantized")]
            layer = base.split("/")[2:-1]
            weight = value.astype(np.float32) * inits[base + "_W_scale"][None, :]
            state[".".join(layer) + ".weight"] = tensor(weight.T)
        elif name.endswith(".weight_quantized"):
            # Later packs name weights as the network does: "layers.0.qkv.weight_quantized".
            base = name[: -len("_quantized")]
            weight = value.astype(np.float32) * inits[base + "_scale"][None, :]
            state[base] = tensor(weight.T)
        elif name.endswith((".weight", ".bias")) and name.split(".")[0] in ("tok", "pos", "norm", "layers", "classifier"):
            state[name] = tensor(value)
    network = {"vocab_size": config["vocab_size"], "num_labels": len(config["id2label"]),
               "hidden": config["hidden_size"], "layers": config["num_hidden_layers"],
               "heads": config["num_attention_heads"], "ffn": config["intermediate_size"], "dropout": 0.1}
    os.makedirs(args.out, exist_ok=True)
    torch.save({"state": state, "config": network, "step": config.get("training_step", 0), "f1": 0.0},
               os.path.join(args.out, "pack.pt"))
    shutil.copyfile(os.path.join(args.pack, "tokenizer.json"), os.path.join(args.out, "tokenizer.json"))
    labels = [config["id2label"][str(i)] for i in range(len(config["id2label"]))]
    with open(os.path.join(args.out, "labels.json"), "w", encoding="utf-8") as handle:
        json.dump(labels, handle, ensure_ascii=False)
    print(f"{len(state)} tensors from {args.pack}")


if __name__ == "__main__":
    main()
