"""Chooses the operating point of a trained model on the development split (training templates and
names, samples never trained on): how far to lower the "O" logit so that running-text recall rises
while precision stays above a floor. The evaluation split is not looked at.

    /usr/bin/python3 tools/model/calibrate.py --data DIR/dev.jsonl --run RUN [--floor 0.95]

Prints recall and precision per type for each candidate bias and the largest bias whose
precision, for every type of PERSON, ADDRESS and DATE in both languages, stays at or above the
floor. Pass it to export.py --o-bias.
"""

import argparse
import json
import math

import torch

from evaluate import decode, gold_entities, covered
from network import TokenClassifier
from wordpiece import WordPieceTokenizer

WATCHED = ("PERSON", "ADDRESS", "DATE")


def probabilities(samples, run):
    torch.set_num_threads(2)
    state = torch.load(f"{run}/best.pt", map_location="cpu")
    c = state["config"]
    model = TokenClassifier(c["vocab_size"], c["num_labels"], c["hidden"], c["layers"], c["heads"], c["ffn"], 0.0)
    model.load_state_dict(state["state"])
    model.eval()
    tok = WordPieceTokenizer.from_json(f"{run}/tokenizer.json")
    out = []
    with torch.no_grad():
        for sample in samples:
            chunks = []
            for start in range(0, len(sample["text"]), 350):
                ids, offsets = tok.encode(sample["text"][start:start + 400])
                ids_t = torch.tensor([ids])
                chunks.append((start, offsets, model(ids_t, torch.ones_like(ids_t))[0]))
            out.append(chunks)
    return out


def predictions(samples, logits, labels, o_index, bias):
    preds = []
    for sample, chunks in zip(samples, logits):
        found = set()
        for start, offsets, row in chunks:
            shifted = row.clone()
            shifted[:, o_index] -= bias
            probs = torch.softmax(shifted, -1).tolist()
            for f in decode(sample["text"], offsets, probs, labels, start):
                found.add((f[0], f[1], f[2]))
        preds.append([list(f) for f in found])
    return preds


def scores(samples, preds):
    counts = {}
    for sample, found in zip(samples, preds):
        if sample.get("cue"):
            continue
        golds = gold_entities(sample)
        for g in golds:
            c = counts.setdefault((sample["lang"], g[0]), [0, 0, 0, 0])
            c[0] += 1
            c[1] += covered(g, found, sample["text"])
        for p in found:
            c = counts.setdefault((sample["lang"], p[0]), [0, 0, 0, 0])
            c[2] += 1
            c[3] += any(g[0] == p[0] and g[1] < p[2] and p[1] < g[2] for g in golds)
    return {k: (v[1] / v[0] if v[0] else math.nan, v[3] / v[2] if v[2] else math.nan) for k, v in counts.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--run", required=True)
    ap.add_argument("--floor", type=float, default=0.95)
    ap.add_argument("--biases", default="0,0.5,1,1.5,2,2.5,3")
    ap.add_argument("--limit", type=int, default=2000)
    args = ap.parse_args()
    with open(args.data, encoding="utf-8") as handle:
        samples = [json.loads(line) for line in handle][: args.limit]
    with open(f"{args.run}/labels.json", encoding="utf-8") as handle:
        labels = json.load(handle)
    logits = probabilities(samples, args.run)
    chosen = 0.0
    for bias in (float(b) for b in args.biases.split(",")):
        result = scores(samples, predictions(samples, logits, labels, labels.index("O"), bias))
        watched = {k: v for k, v in result.items() if k[1] in WATCHED}
        line = "  ".join(f"{lang} {t} R {r:.3f} P {p:.3f}" for (lang, t), (r, p) in sorted(watched.items()))
        print(f"bias {bias:.2f}: {line}")
        if all(p >= args.floor for r, p in watched.values() if not math.isnan(p)):
            chosen = bias
    print(f"chosen bias {chosen:.2f} (precision floor {args.floor})")


if __name__ == "__main__":
    main()
