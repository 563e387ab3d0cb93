"""A small transformer encoder for token classification (post-norm layers, erf GELU, LayerNorm
epsilon 1e-5, padding masked with -10000 in the attention scores). export.py writes the same
computation as ONNX Runtime's fused kernels, so a change here needs the same change there."""

import math

import torch
from torch import nn

MAX_POSITIONS = 512


class Layer(nn.Module):
    def __init__(self, hidden, heads, ffn, dropout):
        super().__init__()
        self.heads = heads
        self.qkv = nn.Linear(hidden, 3 * hidden)
        self.out = nn.Linear(hidden, hidden)
        self.norm1 = nn.LayerNorm(hidden)
        self.ff1 = nn.Linear(hidden, ffn)
        self.ff2 = nn.Linear(ffn, hidden)
        self.norm2 = nn.LayerNorm(hidden)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, bias):
        b, t, h = x.shape
        d = h // self.heads
        q, k, v = self.qkv(x).split(h, dim=-1)
        q = q.reshape(b, t, self.heads, d).transpose(1, 2)
        k = k.reshape(b, t, self.heads, d).transpose(1, 2)
        v = v.reshape(b, t, self.heads, d).transpose(1, 2)
        scores = torch.matmul(q, k.transpose(-1, -2)) * (1.0 / math.sqrt(d)) + bias
        attn = self.drop(torch.softmax(scores, dim=-1))
        ctx = torch.matmul(attn, v).transpose(1, 2).reshape(b, t, h)
        x = self.norm1(x + self.drop(self.out(ctx)))
        y = self.ff2(self.drop(nn.functional.gelu(self.ff1(x))))
        return self.norm2(x + self.drop(y))


class TokenClassifier(nn.Module):
    def __init__(self, vocab_size, num_labels, hidden=256, layers=4, heads=4, ffn=None, dropout=0.1):
        super().__init__()
        self.config = dict(vocab_size=vocab_size, num_labels=num_labels, hidden=hidden, layers=layers,
                           heads=heads, ffn=ffn or 4 * hidden, dropout=dropout)
        self.tok = nn.Embedding(vocab_size, hidden)
        self.pos = nn.Embedding(MAX_POSITIONS, hidden)
        self.norm = nn.LayerNorm(hidden)
        self.drop = nn.Dropout(dropout)
        self.layers = nn.ModuleList(Layer(hidden, heads, ffn or 4 * hidden, dropout) for _ in range(layers))
        self.classifier = nn.Linear(hidden, num_labels)
        nn.init.normal_(self.tok.weight, std=0.02)
        nn.init.normal_(self.pos.weight, std=0.02)

    def forward(self, input_ids, attention_mask, position_offset=None):
        t = input_ids.shape[1]
        positions = torch.arange(t, device=input_ids.device).unsqueeze(0)
        if position_offset is not None:
            positions = positions + position_offset.unsqueeze(1)
        x = self.drop(self.norm(self.tok(input_ids) + self.pos(positions)))
        bias = (1.0 - attention_mask.to(x.dtype)).unsqueeze(1).unsqueeze(2) * -10000.0
        for layer in self.layers:
            x = layer(x, bias)
        return self.classifier(x)
