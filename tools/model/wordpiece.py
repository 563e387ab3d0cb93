"""The model's tokenizer: BERT-style normaliser and pre-tokenizer, one token per CJK character,
WordPiece over everything else. Writes and reads the JSON tokenizer definition that the C++
tokenizer loads, and encodes text with code-point offsets exactly as that tokenizer does.
"""

import collections
import json
import unicodedata

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
PAD, UNK, CLS, SEP = 0, 1, 2, 3
MAX_WORD_CHARS = 100


def is_cjk(cp):
    return (0x4E00 <= cp <= 0x9FFF or 0x3400 <= cp <= 0x4DBF or 0x20000 <= cp <= 0x2A6DF
            or 0x2A700 <= cp <= 0x2B73F or 0x2B740 <= cp <= 0x2B81F or 0x2B820 <= cp <= 0x2CEAF
            or 0xF900 <= cp <= 0xFAFF or 0x2F800 <= cp <= 0x2FA1F)


# The Unicode White_Space property.
_WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}


def is_whitespace(ch):
    return ch in _WHITE_SPACE


def is_control(ch):
    if ch in "\t\n\r":
        return False
    return unicodedata.category(ch) in ("Cc", "Cf", "Cs", "Co", "Cn")


def is_punctuation(ch):
    cp = ord(ch)
    if 33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126:
        return True
    return unicodedata.category(ch).startswith("P")


def pre_tokenize(text):
    """Words as (string, start, end) in code points of `text`; drops removed characters."""
    words = []
    current = []  # list of (char, index)

    def flush():
        if current:
            words.append(("".join(c for c, _ in current), current[0][1], current[-1][1] + 1))
            current.clear()

    for i, ch in enumerate(text):
        cp = ord(ch)
        if cp == 0 or cp == 0xFFFD or is_control(ch):
            continue
        if is_whitespace(ch):
            flush()
        elif is_cjk(cp) or is_punctuation(ch):
            flush()
            words.append((ch, i, i + 1))
        else:
            current.append((ch, i))
    flush()
    return words


class WordPieceTokenizer:
    def __init__(self, vocab):
        self.vocab = dict(vocab)

    def word_pieces(self, word, start):
        """Pieces of one pre-tokenized word as (id, start, end)."""
        if len(word) > MAX_WORD_CHARS:
            return [(UNK, start, start + len(word))]
        out = []
        pos = 0
        while pos < len(word):
            end = len(word)
            found = None
            while end > pos:
                piece = word[pos:end]
                if pos > 0:
                    piece = "##" + piece
                if piece in self.vocab:
                    found = self.vocab[piece]
                    break
                end -= 1
            if found is None:
                return [(UNK, start, start + len(word))]
            out.append((found, start + pos, start + end))
            pos = end
        return out

    def encode(self, text, max_length=512):
        """[CLS] pieces [SEP]; returns ids and offsets (first window only)."""
        pieces = []
        for word, s, e in pre_tokenize(text):
            # A word that lost characters inside it keeps offsets into the original text.
            sub = self.word_pieces(word, s)
            if e - s != len(word):
                sub = _realign(sub, word, s, text)
            pieces.extend(sub)
        pieces = pieces[: max_length - 2]
        ids = [CLS] + [p[0] for p in pieces] + [SEP]
        offsets = [(0, 0)] + [(p[1], p[2]) for p in pieces] + [(0, 0)]
        return ids, offsets

    def to_json(self):
        return {
            "version": "1.0",
            "truncation": None,
            "padding": None,
            "added_tokens": [
                {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True} for i, t in enumerate(SPECIALS)],
            "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                           "strip_accents": False, "lowercase": False},
            "pre_tokenizer": {"type": "BertPreTokenizer"},
            "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", SEP], "cls": ["[CLS]", CLS]},
            "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
            "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                      "max_input_chars_per_word": MAX_WORD_CHARS,
                      "vocab": dict(sorted(self.vocab.items(), key=lambda kv: kv[1]))},
        }

    @classmethod
    def from_json(cls, path):
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
        return cls(data["model"]["vocab"])


def _realign(pieces, word, start, text):
    """Maps piece offsets of a word with removed characters back onto the original text."""
    kept = []
    i = start
    while len(kept) < len(word):
        ch = text[i]
        cp = ord(ch)
        if not (cp == 0 or cp == 0xFFFD or is_control(ch)):
            kept.append(i)
        i += 1
    out = []
    for pid, s, e in pieces:
        a = s - start
        b = e - start
        out.append((pid, kept[a], kept[b - 1] + 1))
    return out


def build_vocab(texts, word_list_path="/usr/share/dict/american-english", latin_size=10000, cjk_extra="",
                whole_word_min=0):
    """Special tokens, every CJK character seen, single characters, and frequent Latin pieces
    counted over an English word list. With whole_word_min, Latin words seen at least that often in
    the texts (which hold no names: callers blank entity spans) are added whole, so that the words
    around a name ("with", "and", "seen") are one token each rather than fragments."""
    cjk = collections.Counter()
    chars = collections.Counter()
    words = collections.Counter()
    for text in texts:
        for word, _, _ in pre_tokenize(text):
            if len(word) == 1 and is_cjk(ord(word)):
                cjk[word] += 1
            else:
                for ch in word:
                    chars[ch] += 1
                if whole_word_min and len(word) >= 2 and word.isascii() and word.isalpha():
                    words[word] += 1
    for ch in cjk_extra:
        cjk[ch] += 1
    pieces = collections.Counter()
    with open(word_list_path, encoding="utf-8") as handle:
        dictionary = [w.strip() for w in handle if w.strip().isascii() and "'" not in w]
    for w in dictionary:
        for variant in {w, w.lower(), w.capitalize()}:
            for n in range(2, 8):
                if len(variant) >= n:
                    pieces[variant[:n]] += 1
                for i in range(1, len(variant) - n + 1):
                    pieces["##" + variant[i:i + n]] += 1
    vocab = {t: i for i, t in enumerate(SPECIALS)}

    def add(tok):
        if tok not in vocab:
            vocab[tok] = len(vocab)

    for ch in sorted(cjk):
        add(ch)
    base_chars = [chr(c) for c in range(33, 127)] + [ch for ch, n in chars.most_common() if n >= 3]
    for ch in base_chars:
        add(ch)
        if ch.isalnum():
            add("##" + ch)
    for d in range(10):
        for e in range(10):
            add(f"##{d}{e}")
            add(f"{d}{e}")
    # Longer pieces are worth more: weight by length so that common stems win over bigrams.
    ranked = sorted(pieces.items(), key=lambda kv: -kv[1] * (len(kv[0].lstrip("#")) - 1))
    for tok, n in ranked[:latin_size]:
        add(tok)
    if whole_word_min:
        for word, n in sorted(words.items()):
            if n >= whole_word_min:
                add(word)
    return vocab
