"""Trains the bilingual token-classification model from generated notes.

    nice -n 10 /usr/bin/python3 tools/model/train.py --data DIR --out DIR [--steps N]

Deterministic for a given seed and step count (one CPU thread). Writes tokenizer.json,
labels.json, the best checkpoint (best.pt, by entity-token F1 on the development split dev.jsonl
when the data has one, else on the evaluation split) and a log of the run.
"""

import argparse
import json
import os
import random
import sys
import time

# One BLAS thread: torch parallelises the larger operations itself (--threads).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import torch  # noqa: E402

from generate import LABELS  # noqa: E402
from inventory import CN_GIVEN_CHARS, CN_SURNAMES  # noqa: E402
from network import MAX_POSITIONS, TokenClassifier  # noqa: E402
from wordpiece import CLS, PAD, SEP, UNK, WordPieceTokenizer, build_vocab, is_cjk, pre_tokenize  # noqa: E402

TRAIN_MAX_TOKENS = 256


def require_openblas():
    """The reference BLAS is about twenty times slower; refuse to train on it."""
    torch.matmul(torch.ones(64, 64), torch.ones(64, 64))
    with open("/proc/self/maps", encoding="utf-8") as handle:
        maps = handle.read()
    if "openblas" not in maps:
        sys.exit("OpenBLAS is not the BLAS in use: install libopenblas0-pthread "
                 "(scripts/install-deps.sh --model-tools)")


def load_jsonl(path):
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle]


# Span base of values the model has no label for and must not be taught either way (record numbers
# in free-written documents: the rules' to find): their tokens stay out of the loss.
IGNORE = "IGNORE"


def token_labels(offsets, spans, label_index):
    """B on the first token of a span, I on the rest, O elsewhere; special tokens and IGNORE spans
    get -100."""
    out = []
    for s, e in offsets:
        if s == e:
            out.append(-100)
            continue
        lab = "O"
        for a, b, base in spans:
            if a <= s < b:
                lab = IGNORE if base == IGNORE else ("B-" if s == a else "I-") + base
                break
        out.append(-100 if lab == IGNORE else label_index[lab])
    return out


def encode_all(tok, samples, label_index):
    data = []
    for sample in samples:
        ids, offsets = tok.encode(sample["text"], TRAIN_MAX_TOKENS)
        data.append((ids, token_labels(offsets, sample["spans"], label_index)))
    return data


def batches(data, tokens_per_batch, rng):
    """Length-bucketed batches of about tokens_per_batch padded tokens, in random order."""
    order = list(range(len(data)))
    rng.shuffle(order)
    out = []
    for i in range(0, len(order), 4096):
        chunk = sorted(order[i:i + 4096], key=lambda k: len(data[k][0]))
        cur = []
        longest = 0
        for k in chunk:
            n = len(data[k][0])
            if cur and max(longest, n) * (len(cur) + 1) > tokens_per_batch:
                out.append(cur)
                cur, longest = [], 0
            cur.append(k)
            longest = max(longest, n)
        if cur:
            out.append(cur)
    rng.shuffle(out)
    return out


def collate(data, idx, rng=None, unk_rate=0.0):
    t = max(len(data[k][0]) for k in idx)
    ids = torch.full((len(idx), t), PAD, dtype=torch.long)
    mask = torch.zeros((len(idx), t), dtype=torch.long)
    labels = torch.full((len(idx), t), -100, dtype=torch.long)
    for row, k in enumerate(idx):
        a, lab = data[k]
        if unk_rate and rng is not None:
            # Unknown characters still occur in real notes; teach the context to carry them.
            a = [UNK if (x not in (CLS, SEP) and rng.random() < unk_rate) else x for x in a]
        ids[row, :len(a)] = torch.tensor(a)
        mask[row, :len(a)] = 1
        labels[row, :len(lab)] = torch.tensor(lab)
    return ids, mask, labels


def evaluate(model, data, batch_tokens=8192):
    model.eval()
    tp = fp = fn = 0
    with torch.no_grad():
        for idx in batches(data, batch_tokens, random.Random(0)):
            ids, mask, labels = collate(data, idx)
            pred = model(ids, mask).argmax(-1)
            valid = labels != -100
            gold_ent = (labels > 0) & valid
            pred_ent = (pred > 0) & valid
            tp += int((gold_ent & pred_ent & (pred == labels)).sum())
            fp += int((pred_ent & ~(gold_ent & (pred == labels))).sum())
            fn += int((gold_ent & ~(pred_ent & (pred == labels))).sum())
    model.train()
    p = tp / max(1, tp + fp)
    r = tp / max(1, tp + fn)
    return 2 * p * r / max(1e-9, p + r), p, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--tokens-per-batch", type=int, default=6144)
    ap.add_argument("--hidden", type=int, default=256)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--eval-every", type=int, default=250)
    ap.add_argument("--seed", type=int, default=20260801)
    ap.add_argument("--threads", type=int, default=1,
                    help="intra-op threads; runs with more than one are not bit-reproducible")
    ap.add_argument("--init", help="start from this checkpoint's weights (a continued run); pass its "
                                   "vocabulary with --tokenizer")
    ap.add_argument("--piece-weight", type=float, default=1.0,
                    help="loss weight of the continuation pieces of entities (1: plain cross-entropy)")
    ap.add_argument("--whole-word-min", type=int, default=0,
                    help="add Latin words seen at least this often outside entities to the vocabulary whole")
    ap.add_argument("--tokenizer", help="use this tokenizer.json instead of building a vocabulary")
    ap.add_argument("--time-limit-minutes", type=float, default=0,
                    help="wall-time budget: the learning rate then decays with elapsed time as well as "
                         "steps, and the run ends when either is used up (not bit-reproducible)")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    require_openblas()
    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "train.log"), "a", encoding="utf-8")

    def say(msg):
        line = f"[{time.strftime('%H:%M:%S')}] {msg}"
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    start = time.time()
    train = load_jsonl(os.path.join(args.data, "train.jsonl"))
    # Checkpoints are chosen on unseen samples of the training side when there are any, so that
    # the evaluation split stays a measurement only.
    dev_path = os.path.join(args.data, "dev.jsonl")
    evals = load_jsonl(dev_path if os.path.exists(dev_path) else os.path.join(args.data, "eval.jsonl"))
    # Words outside entity spans give whole-word vocabulary; names only ever contribute pieces.
    blanked = []
    for s in train:
        chars = list(s["text"])
        for a, b, _ in s["spans"]:
            for i in range(a, b):
                if not is_cjk(ord(chars[i])):
                    chars[i] = " "
        blanked.append("".join(chars))
    if args.tokenizer:
        # A continued run keeps the vocabulary its weights were trained with.
        tok = WordPieceTokenizer.from_json(args.tokenizer)
        vocab = tok.vocab
    else:
        vocab = build_vocab(blanked, cjk_extra="".join(s["text"] for s in train[:50000]) + CN_SURNAMES + CN_GIVEN_CHARS,
                            whole_word_min=args.whole_word_min)
        tok = WordPieceTokenizer(vocab)
    with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8") as handle:
        json.dump(tok.to_json(), handle, ensure_ascii=False, indent=1)
    with open(os.path.join(args.out, "labels.json"), "w", encoding="utf-8") as handle:
        json.dump(LABELS, handle)
    label_index = {lab: i for i, lab in enumerate(LABELS)}
    train_data = encode_all(tok, train, label_index)
    eval_data = encode_all(tok, evals, label_index)
    say(f"vocab {len(vocab)}, train {len(train_data)} samples, eval {len(eval_data)}; "
        f"prepared in {time.time() - start:.0f}s")

    model = TokenClassifier(len(vocab), len(LABELS), hidden=args.hidden, layers=args.layers, heads=args.heads)
    if args.init:
        start_state = torch.load(args.init, map_location="cpu")
        model.load_state_dict(start_state["state"])
        say(f"continuing from {args.init} (step {start_state['step']}, F1 {start_state['f1']:.4f})")
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=0.01)

    train_budget = args.time_limit_minutes * 60 - (time.time() - start) if args.time_limit_minutes else 0

    def progress(step):
        frac = step / args.steps
        if train_budget > 0:
            frac = max(frac, (time.time() - t0) / train_budget)
        return frac

    def lr_at(step, frac):
        if step < args.warmup:
            return args.lr * (step + 1) / args.warmup
        return args.lr * max(0.02, 1.0 - frac)

    loss_fn = torch.nn.CrossEntropyLoss(ignore_index=-100, reduction="none")
    # Continuation pieces ("##...") of an entity weigh more: a name counts as found only when all
    # of its pieces are, and the later pieces are the ones a model tends to drop.
    continuation = torch.zeros(len(vocab), dtype=torch.bool)
    for token, index in vocab.items():
        if token.startswith("##"):
            continuation[index] = True
    outside = label_index["O"]
    best = -1.0
    step = 0
    epoch = 0
    t0 = time.time()
    running = 0.0
    while step < args.steps:
        epoch += 1
        for idx in batches(train_data, args.tokens_per_batch, rng):
            if step >= args.steps:
                break
            ids, mask, labels = collate(train_data, idx, rng, unk_rate=0.02)
            offset = torch.tensor([rng.randint(0, MAX_POSITIONS - ids.shape[1]) if rng.random() < 0.5 else 0
                                   for _ in range(ids.shape[0])])
            frac = progress(step)
            for group in opt.param_groups:
                group["lr"] = lr_at(step, frac)
            logits = model(ids, mask, offset)
            flat = labels.reshape(-1)
            weights = torch.ones_like(flat, dtype=logits.dtype)
            if args.piece_weight != 1.0:
                entity_piece = continuation[ids.reshape(-1)] & (flat != outside) & (flat != -100)
                weights = torch.where(entity_piece, torch.full_like(weights, args.piece_weight), weights)
            weights = weights * (flat != -100)
            loss = (loss_fn(logits.reshape(-1, logits.shape[-1]), flat) * weights).sum() / weights.sum().clamp(min=1.0)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            step += 1
            running = 0.98 * running + 0.02 * float(loss) if step > 1 else float(loss)
            if step % 25 == 0:
                rate = step / (time.time() - t0)
                say(f"step {step}/{args.steps} epoch {epoch} loss {running:.4f} {rate:.3f} steps/s "
                    f"progress {frac:.3f} lr {lr_at(step, frac):.2e}")
            last = step == args.steps
            out_of_time = train_budget > 0 and progress(step) >= 1.0
            if step % args.eval_every == 0 or last or out_of_time:
                f1, p, r = evaluate(model, eval_data)
                say(f"eval step {step}: entity-token F1 {f1:.4f} P {p:.4f} R {r:.4f}")
                # The latest weights too: on an easy development split the best score can come early.
                torch.save({"state": model.state_dict(), "config": model.config, "step": step, "f1": f1},
                           os.path.join(args.out, "last.pt"))
                if f1 > best:
                    best = f1
                    torch.save({"state": model.state_dict(), "config": model.config, "step": step,
                                "f1": f1}, os.path.join(args.out, "best.pt"))
                    say(f"saved best checkpoint (F1 {f1:.4f})")
            if out_of_time:
                say("time limit reached; stopping")
                args.steps = step
                break
    say(f"done: {step} steps in {(time.time() - start) / 60:.1f} min, best F1 {best:.4f}")


if __name__ == "__main__":
    main()
