"""Entity-level quality of the model on the generated evaluation split.

Predictions come either from the shipped pack run through the C++ detector
(`bench_model_detect --eval-split eval.jsonl --eval-output predictions.jsonl`) or, for a quick
look during training, from a checkpoint decoded here the same way:

    /usr/bin/python3 tools/model/evaluate.py --data DIR/eval.jsonl --predictions predictions.jsonl
    /usr/bin/python3 tools/model/evaluate.py --data DIR/eval.jsonl --checkpoint RUN/best.pt --tokenizer RUN/tokenizer.json

Recall: a gold entity counts as found when predictions of its type cover every one of its
non-space characters (nothing of it would be left in clear). Precision: a prediction counts as
correct when it overlaps a gold entity of its type.
"""

import argparse
import collections
import json
import math

BASE_TYPE = {
    "GIVENNAME1": "PERSON", "GIVENNAME2": "PERSON", "LASTNAME1": "PERSON", "STREET": "ADDRESS",
    "BUILDING": "ADDRESS", "CITY": "ADDRESS", "STATE": "ADDRESS", "POSTCODE": "ADDRESS", "DATE": "DATE",
    "TEL": "PHONE", "EMAIL": "EMAIL", "IDCARD": "GOVERNMENT_ID", "SOCIALNUMBER": "GOVERNMENT_ID",
    "PASSPORT": "PASSPORT",
}
THRESHOLDS = {"PERSON": 0.3, "EMAIL": 0.5, "PHONE": 0.5, "ADDRESS": 0.55, "GOVERNMENT_ID": 0.7, "PASSPORT": 0.7,
              "DATE": 0.75}
MERGING = {"PERSON", "ADDRESS"}


def mergeable_gap(text, a_end, b_start):
    gap = text[a_end:b_start]
    return b_start - a_end <= 1 and (gap.strip() == "" or gap in (",", "，"))


def gold_entities(sample):
    out = []
    for s, e, base in sorted(sample["spans"]):
        t = BASE_TYPE[base]
        if out and out[-1][0] == t and t in MERGING and mergeable_gap(sample["text"], out[-1][2], s):
            out[-1][2] = e
        else:
            out.append([t, s, e])
    return out


def decode(text, offsets, probs, labels, chunk_start, threshold=0.3, margin=0.0):
    """Mirror of the C++ decoder for one chunk: probs is a list of per-token probability lists."""
    found = []
    active = None

    def finish():
        nonlocal active
        if active:
            conf = math.exp(sum(math.log(max(p, 1e-12)) for p in active["scores"]) / len(active["scores"]))
            found.append([active["type"], active["start"], active["end"], conf])
        active = None

    for (s, e), p in zip(offsets, probs):
        if s == e:
            continue
        best = max(range(len(p)), key=lambda i: (p[i], -i))
        score = p[best]
        name = labels[best]
        prefix, base = (name.split("-", 1) + [""])[:2] if "-" in name else ("S", name)
        prefix = prefix.upper()
        etype = BASE_TYPE.get(base.upper())
        eff = max(0.0, max(threshold, THRESHOLDS.get(etype, 0.7)) - margin) if etype else 1.0
        if name == "O" or etype is None or score < eff:
            finish()
            continue
        a, b = chunk_start + s, chunk_start + e
        cont = (active is not None and active["type"] == etype and a <= active["end"] + 1
                and (prefix not in ("B", "S") or (etype in MERGING and (a <= active["end"] or mergeable_gap(text, active["end"], a)))))
        if cont:
            active["end"] = b
            active["scores"].append(score)
        else:
            finish()
            active = {"type": etype, "start": a, "end": b, "scores": [score]}
        if prefix in ("E", "S"):
            finish()
    finish()
    return found


def predict_with_checkpoint(samples, checkpoint, tokenizer_path, labels_path):
    import torch
    from network import TokenClassifier
    from wordpiece import WordPieceTokenizer

    torch.set_num_threads(1)
    state = torch.load(checkpoint, map_location="cpu")
    c = state["config"]
    model = TokenClassifier(c["vocab_size"], c["num_labels"], c["hidden"], c["layers"], c["heads"], c["ffn"], 0.0)
    model.load_state_dict(state["state"])
    model.eval()
    tok = WordPieceTokenizer.from_json(tokenizer_path)
    with open(labels_path, encoding="utf-8") as handle:
        labels = json.load(handle)
    out = []
    with torch.no_grad():
        for sample in samples:
            text = sample["text"]
            findings = {}
            for start in range(0, len(text), 350):
                chunk = text[start:start + 400]
                ids, offsets = tok.encode(chunk)
                ids_t = torch.tensor([ids])
                probs = torch.softmax(model(ids_t, torch.ones_like(ids_t)), -1)[0].tolist()
                for f in decode(text, offsets, probs, labels, start):
                    key = (f[0], f[1], f[2])
                    if key not in findings or f[3] > findings[key]:
                        findings[key] = f[3]
            out.append([[t, s, e] for (t, s, e) in findings])
    return out


def covered(gold, preds, text):
    t, s, e = gold
    need = {i for i in range(s, e) if not text[i].isspace() and text[i] not in ",，"}
    for pt, ps, pe in preds:
        if pt == t:
            need -= set(range(ps, pe))
    return not need


def report(samples, predictions):
    groups = collections.defaultdict(lambda: collections.Counter())
    for sample, preds in zip(samples, predictions):
        lang = sample.get("lang", "?")
        cue = "labelled" if sample.get("cue") else "running text"
        golds = gold_entities(sample)
        for g in golds:
            hit = covered(g, preds, sample["text"])
            exact = any(p[0] == g[0] and p[1] == g[1] and p[2] == g[2] for p in preds)
            for key in ((lang, g[0], "all"), (lang, g[0], cue)):
                groups[key]["gold"] += 1
                groups[key]["found"] += hit
                groups[key]["exact"] += exact
        for p in preds:
            ok = any(g[0] == p[0] and g[1] < p[2] and p[1] < g[2] for g in golds)
            for key in ((lang, p[0], "all"), (lang, p[0], cue)):
                groups[key]["pred"] += 1
                groups[key]["correct"] += ok
    lines = [f"{'lang':4} {'type':14} {'subset':13} {'gold':>5} {'recall':>7} {'exact':>7} {'pred':>5} {'precision':>9}"]
    for key in sorted(groups):
        c = groups[key]
        rec = c["found"] / c["gold"] if c["gold"] else float("nan")
        ex = c["exact"] / c["gold"] if c["gold"] else float("nan")
        prec = c["correct"] / c["pred"] if c["pred"] else float("nan")
        lines.append(f"{key[0]:4} {key[1]:14} {key[2]:13} {c['gold']:5d} {rec:7.3f} {ex:7.3f} {c['pred']:5d} {prec:9.3f}")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--predictions")
    ap.add_argument("--checkpoint")
    ap.add_argument("--tokenizer")
    ap.add_argument("--labels")
    ap.add_argument("--limit", type=int, default=0)
    args = ap.parse_args()
    with open(args.data, encoding="utf-8") as handle:
        samples = [json.loads(line) for line in handle]
    if args.limit:
        samples = samples[: args.limit]
    if args.predictions:
        with open(args.predictions, encoding="utf-8") as handle:
            predictions = [[list(f[:3]) for f in json.loads(line)["findings"]] for line in handle]
        predictions = predictions[: len(samples)]
    else:
        predictions = predict_with_checkpoint(samples, args.checkpoint, args.tokenizer, args.labels)
    print(report(samples, predictions))


if __name__ == "__main__":
    main()
