"""tokenizer.json pipelines in the model-exact engine, checked against the tokenizers library.

The reference is always ``tokenizers.Tokenizer.from_file(path).encode(text,
add_special_tokens=False).ids``: on the real model files with corpus text, generated
text from every Unicode category and a code point sweep, and on small crafted files
for the options real files use. Pipelines the engine cannot run exactly must be
refused with an error naming the part.
"""

from __future__ import annotations

import json
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from conftest import SANITIZED, data_file, run_isolated

import lexmill

tokenizers = pytest.importorskip("tokenizers")
unicodedata2 = pytest.importorskip("unicodedata2")

REAL_FILES = [
    "gpt4o/tokenizer.json",
    "hf/gpt2.json",
    "hf/cl100k-llama3.json",
    "hf/cl100k-qwen2.json",
    # SentencePiece BPE with byte fallback, in the shapes model repositories ship
    "sp/mistral-v1-legacy.json",
    "sp/mistral-v1-metaspace.json",
    "sp/mistral-v3-legacy.json",
    "sp/mistral-v3-metaspace.json",
    "sp/mistral-v3-idorder.json",
    "sp/gemma-shape.json",
    # Unigram: the T5 converter's shape, and the generic conversion with byte fallback
    "sp/unigram-8k.json",
    "sp/unigram-8k-bf.json",
]


@pytest.fixture(scope="module", params=REAL_FILES)
def real(request: pytest.FixtureRequest) -> tuple[lexmill.Tokenizer, object]:
    path = data_file(*request.param.split("/"))
    return lexmill.Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(str(path))


def peer_ids(peer: object, texts: list[str]) -> list[list[int]]:
    return [e.ids for e in peer.encode_batch(texts, add_special_tokens=False)]


def assert_same_ids(tok: lexmill.Tokenizer, peer: object, texts: list[str]) -> None:
    mine = tok.encode_batch(texts)
    ref = peer_ids(peer, texts)
    for text, a, b in zip(texts, mine, ref, strict=True):
        assert a == b, f"{text[:200]!r}"
    # count and decode agree with the ids
    assert tok.count_batch(texts) == [len(b) for b in ref]
    for ids in ref[:200]:
        assert tok.decode(ids) == peer.decode(ids, skip_special_tokens=False)


# --------------------------------------------------------------------------
# Real files


@pytest.mark.parametrize("corpus", ["email.txt", "code.txt", "mixed.txt"])
def test_corpus_ids_equal_peer(real, corpus: str) -> None:
    tok, peer = real
    text = data_file("corpus", corpus).read_text(encoding="utf-8")
    # Blocks of 50 lines: long enough for the memo, many enough for batches.
    lines = text.split("\n")
    blocks = ["\n".join(lines[i : i + 50]) for i in range(0, len(lines), 50)]
    assert_same_ids(tok, peer, blocks)


def _category_samples(seed: int) -> dict[str, list[str]]:
    by_cat: dict[str, list[str]] = {}
    for cp in range(0x110000):
        if 0xD800 <= cp < 0xE000:
            continue
        by_cat.setdefault(unicodedata2.category(chr(cp)), []).append(chr(cp))
    rng = random.Random(seed)
    return {cat: rng.sample(chars, min(len(chars), 300)) for cat, chars in by_cat.items()}


CATEGORY_SAMPLES = _category_samples(7)


GLUE = [" ", "  ", "\n", "\t", "", "a", "A", "1", "'s", "'S", ".", "\r\n", "\u00a0", "\u3000"]


def category_texts(seed: int, glue: list[str] = GLUE) -> list[str]:
    """For each general category: its sampled characters run together and spaced, and
    twenty strings mixing them with other categories' characters and the glue between."""
    rng = random.Random(seed)
    cats = sorted(CATEGORY_SAMPLES)
    texts = []
    for cat in cats:
        chars = CATEGORY_SAMPLES[cat]
        texts.append("".join(chars))
        texts.append(" ".join(chars))
        for _ in range(20):
            texts.append(
                "".join(
                    rng.choice(chars if rng.random() < 0.5 else CATEGORY_SAMPLES[rng.choice(cats)])
                    + rng.choice(glue)
                    for _ in range(rng.randint(1, 12))
                )
            )
    return texts


def test_every_category_equals_peer(real) -> None:
    tok, peer = real
    assert_same_ids(tok, peer, category_texts(11))


def test_normalisation_sequences_equal_peer(real) -> None:
    """Combining sequences that NFC composes or reorders, and Hangul jamo."""
    tok, peer = real
    rng = random.Random(5)
    bases = list("aeiouAEIOUnNcCsSzZ") + ["\u0391", "\u03b9", "\u0418", "\u0627", "\u0915"]
    marks = [chr(c) for c in range(0x300, 0x370)] + ["\u0323", "\u0328", "\u093c", "\u0654"]
    jamo_l = [chr(c) for c in range(0x1100, 0x1113)]
    jamo_v = [chr(c) for c in range(0x1161, 0x1176)]
    jamo_t = [chr(c) for c in range(0x11A8, 0x11C3)]
    texts = []
    for _ in range(400):
        parts = []
        for _ in range(rng.randint(1, 8)):
            if rng.random() < 0.5:
                parts.append(rng.choice(bases) + "".join(rng.sample(marks, rng.randint(1, 3))))
            else:
                syl = rng.choice(jamo_l) + rng.choice(jamo_v)
                parts.append(syl + (rng.choice(jamo_t) if rng.random() < 0.5 else ""))
            parts.append(rng.choice(["", " ", "\n", "1", "x"]))
        texts.append("".join(parts))
    texts += ["\u212b", "\u1e9b\u0323", "e\u0301\u0301", "\uac00\u11a8", "\u0958", "\u2126 ohm"]
    # Runs of marks of every kind with no base, in random order: the reordering by
    # combining class, with the peer's view of which marks are marks.
    all_marks = CATEGORY_SAMPLES["Mn"] + CATEGORY_SAMPLES["Mc"] + CATEGORY_SAMPLES["Me"]
    texts += ["".join(rng.sample(all_marks, rng.randint(2, 6))) for _ in range(1000)]
    # The decomposed form of every code point that has one: the peer must compose it back.
    decomposed = [
        unicodedata2.normalize("NFD", chr(cp))
        for cp in range(0x110000)
        if not 0xD800 <= cp < 0xE000 and unicodedata2.decomposition(chr(cp))[:1] not in ("", "<")
    ]
    texts += [" ".join(decomposed[i : i + 50]) for i in range(0, len(decomposed), 50)]
    assert_same_ids(tok, peer, texts)


def test_code_point_sweep_equals_peer(real) -> None:
    """Every assigned code point (and a sample of the rest) in three contexts."""
    tok, peer = real
    cps = [
        cp
        for cp in range(0x110000)
        if not 0xD800 <= cp < 0xE000
        and (unicodedata2.category(chr(cp)) not in ("Cn", "Co") or cp % 251 == 0)
    ]
    texts = []
    for i in range(0, len(cps), 64):
        chunk = [chr(cp) for cp in cps[i : i + 64]]
        texts.append("".join(chunk))
        texts.append(" ".join(chunk))
        texts.append("".join("x" + c + "1" for c in chunk))
    assert_same_ids(tok, peer, texts)


def test_whitespace_mixes_equal_peer(real) -> None:
    tok, peer = real
    rng = random.Random(3)
    alphabet = [" ", " ", "\t", "\n", "\r", "\u00a0", "\u3000", "\u2028", "\x0b", "a", "Z", "1"]
    alphabet += [".", "'", "'s", "\u00e9", "\U0001f600", "<|endoftext|>"]
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40))) for _ in range(2000)]
    assert_same_ids(tok, peer, texts)


def test_special_tokens_in_text_equal_peer(real) -> None:
    tok, peer = real
    specials = list(tok.special_tokens)
    assert specials
    rng = random.Random(9)
    pieces = ["hello", " world", " ", "\n", "<|", "|>", "<", "end", "1234", "\u00e9t\u00e9", ""]
    texts = []
    for _ in range(800):
        parts = []
        for _ in range(rng.randint(1, 8)):
            r = rng.random()
            if r < 0.3:
                parts.append(rng.choice(specials))
            elif r < 0.4:
                s = rng.choice(specials)
                parts.append(s[: rng.randint(1, len(s) - 1)])  # a cut-off special token
            else:
                parts.append(rng.choice(pieces))
        texts.append("".join(parts))
    assert_same_ids(tok, peer, texts)
    for s, i in tok.special_tokens.items():
        assert tok.encode(s) == [i]
        assert tok.decode([i]) == s


def test_pickle_and_bytes_loader_keep_the_pipeline(real) -> None:
    tok, peer = real
    text = "Pickled: caf\u00e9 <|endoftext|> 12345 \u1100\u1161\u11a8 e\u0301"
    again = pickle.loads(pickle.dumps(tok))
    assert again == tok
    assert again.encode(text) == tok.encode(text) == peer_ids(peer, [text])[0]


def test_long_runs_in_child_process() -> None:
    """Runs of one letter, digits and ACGT are single pre-tokens under GPT-2's split;
    the long-piece merge must give the peer's ids and finish."""
    path = data_file("hf", "gpt2.json")
    out = run_isolated(
        """
        import sys, random, lexmill, tokenizers
        path = sys.argv[1]
        tok = lexmill.Tokenizer.from_file(path)
        peer = tokenizers.Tokenizer.from_file(path)
        rng = random.Random(1)
        n = 1 << 20
        texts = ["a" * n, "7" * n, "".join(rng.choice("ACGT") for _ in range(n)), "ab" * (n // 2)]
        print([tok.encode(t) == peer.encode(t, add_special_tokens=False).ids for t in texts])
        """,
        [str(path)],
        timeout=600,
    )
    assert out == [True, True, True, True]


@pytest.mark.parametrize(
    "work",
    [
        'text = "a" * (32 << 20)',  # one pre-token: the long merge
        'text = "Hello world, caf\u00e9 e\u0301 <|endoftext|>. " * (1 << 20)',
    ],
    ids=["long-piece", "text"],
)
def test_ctrl_c_stops_a_long_encode(work: str) -> None:
    path = data_file("hf", "cl100k-qwen2.json")
    code = textwrap.dedent(
        f"""
        import sys, lexmill
        tok = lexmill.Tokenizer.from_file(sys.argv[1])
        {work}
        print("ready", flush=True)
        while True:
            tok.encode(text)
        """
    )
    proc = subprocess.Popen(
        [sys.executable, "-P", "-c", code, str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the child ignored Ctrl-C")
    assert "KeyboardInterrupt" in err, err[-2000:]


# --------------------------------------------------------------------------
# Crafted files: options that real files use, checked against the peer


def _byte_alphabet() -> dict[int, str]:
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    table = {b: chr(b) for b in printable}
    extra = 0x100
    for b in range(256):
        if b not in table:
            table[b] = chr(extra)
            extra += 1
    return table


ALPHABET = _byte_alphabet()


def spell(text: str) -> str:
    return "".join(ALPHABET[b] for b in text.encode("utf-8"))


def byte_level(**kw: object) -> dict:
    base = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
    return base | kw


GPT2_SPLIT = {
    "type": "Split",
    "pattern": {
        "Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}"
        "| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"
    },
    "behavior": "Isolated",
    "invert": False,
}


GPT2_REGEX = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"


def added(content: str, id: int, **kw: object) -> dict:
    token = {
        "id": id,
        "content": content,
        "single_word": False,
        "lstrip": False,
        "rstrip": False,
        "normalized": False,
        "special": True,
    }
    return token | kw


def small_doc(
    words: tuple[str, ...] = ("hello", " world", "ab", "aaaa", " the", "  "),
    *,
    pair_merges: bool = False,
    drop_bytes: bytes = b"",
    **top: object,
) -> dict:
    """A small byte-level BPE document: the 256 byte tokens and merges that build `words`."""
    vocab = {ALPHABET[b]: b for b in range(256) if b not in drop_bytes}
    merges = []
    for w in words:
        spelled = spell(w)
        cur = spelled[0]
        for ch in spelled[1:]:
            if cur + ch not in vocab:
                vocab[cur + ch] = len(vocab) + 1000
                merges.append([cur, ch] if pair_merges else f"{cur} {ch}")
            cur += ch
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": None,
        "pre_tokenizer": byte_level(),
        "post_processor": None,
        "decoder": byte_level(),
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": None,
            "continuing_subword_prefix": None,
            "end_of_word_suffix": None,
            "fuse_unk": False,
            "byte_fallback": False,
            "ignore_merges": False,
            "vocab": vocab,
            "merges": merges,
        },
    }
    for key, value in top.items():
        if key.startswith("model_"):
            doc["model"][key[6:]] = value
        else:
            doc[key] = value
    return doc


def load_both(doc: dict) -> tuple[lexmill.Tokenizer, object]:
    data = json.dumps(doc).encode()
    return lexmill.Tokenizer.from_hf_json_bytes(data), tokenizers.Tokenizer.from_str(data.decode())


CRAFTED_TEXTS = [
    "",
    "hello world",
    "hello  world  ",
    " hello",
    "\thello",
    "ab aaaa aaaaaaa the the  ",
    "XYhello XY world",
    "aXY XYb _XY XY_ 1XY XY1 \u00e9XY XY\u0301 .XY. XYXY",
    "a  XY  b\u3000XY\tc\nXY\n",
    "a<sp>b <sp> <sp><sp>x",
    "caf\u00e9 q\u00e8 \u4e2d\u6587 \U0001f600 zzz",
    "e\u0301 \u1100\u1161",
    "a\n\nb",
    "x\n\n  y \n",
]


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param(small_doc(), id="plain"),
        pytest.param(small_doc(pair_merges=True), id="pair-merges"),
        pytest.param(small_doc(pre_tokenizer=byte_level(add_prefix_space=True)), id="prefix"),
        pytest.param(small_doc(pre_tokenizer=byte_level(use_regex=False)), id="no-regex"),
        pytest.param(
            small_doc(pre_tokenizer=byte_level(use_regex=False, add_prefix_space=True)),
            id="no-regex-prefix",
        ),
        pytest.param(
            small_doc(
                pre_tokenizer={
                    "type": "Sequence",
                    "pretokenizers": [
                        GPT2_SPLIT,
                        byte_level(use_regex=False, add_prefix_space=True),
                    ],
                }
            ),
            id="split-prefix",
        ),
        pytest.param(
            small_doc(
                pre_tokenizer={
                    "type": "Sequence",
                    "pretokenizers": [
                        GPT2_SPLIT | {"pattern": {"Regex": GPT2_REGEX}},
                        byte_level(use_regex=False, add_prefix_space=True),
                    ],
                }
            ),
            id="gpt2-split-prefix",
        ),
        pytest.param(small_doc(model_ignore_merges=True), id="ignore-merges"),
        pytest.param(small_doc(drop_bytes=b"qz\xa5"), id="missing-bytes-dropped"),
        pytest.param(
            small_doc(drop_bytes=b"qz\xa5", model_unk_token="ab"), id="missing-bytes-unknown"
        ),
        pytest.param(
            small_doc(drop_bytes=b"qz\xa5", model_unk_token="ab", model_fuse_unk=True),
            id="missing-bytes-fused",
        ),
        pytest.param(
            small_doc(
                added_tokens=[
                    added("XY", 5000, single_word=True),
                    added("<sp>", 5001, lstrip=True, rstrip=True, special=False),
                    added("\u00e9", 5002, normalized=True),
                    added("hello w", 5003, normalized=True),
                ]
            ),
            id="added-options",
        ),
        pytest.param(
            small_doc(
                added_tokens=[added("XY", 5000), added("XYh", 5001), added("Yhe", 5002)],
            ),
            id="added-leftmost-longest",
        ),
        pytest.param(small_doc(model_dropout=0.0), id="dropout-zero"),
        pytest.param(small_doc(model_dropout=0), id="dropout-int-zero"),
        pytest.param(
            small_doc(
                normalizer={"type": "Sequence", "normalizers": [{"type": "NFC"}]},
                added_tokens=[added("e\u0301", 5000, normalized=True), added("XY", 5001)],
            ),
            id="nfc-added",
        ),
    ],
)
def test_crafted_pipeline_equals_peer(doc: dict) -> None:
    tok, peer = load_both(doc)
    rng = random.Random(4)
    pool = [t for t in CRAFTED_TEXTS if t] + ["XY", "q", "zz", "<sp>", "a", " "]
    texts = CRAFTED_TEXTS + ["".join(rng.choices(pool, k=rng.randint(1, 6))) for _ in range(300)]
    assert_same_ids(tok, peer, texts)


def test_crafted_long_pieces_equal_peer() -> None:
    """Without a regex a whole text is one piece: the long-piece merge on real text."""
    path = data_file("hf", "gpt2.json")
    doc = json.loads(path.read_text(encoding="utf-8"))
    doc["pre_tokenizer"] = byte_level(use_regex=False)
    tok, peer = load_both(doc)
    text = data_file("corpus", "mixed.txt").read_text(encoding="utf-8")
    texts = [text[i : i + 3000] for i in range(0, 120_000, 3000)] + ["ab" * 5000, "a" * 9999]
    assert_same_ids(tok, peer, texts)


# Without an unknown token the peer drops the bytes its vocabulary lacks; a piece
# made only of such bytes leaves nothing to merge, whatever its length. Run in a
# child under an address-space cap: the fault grew a buffer without bound.
UNKNOWN_BYTE_TEXTS = ["d" * n for n in (1, 63, 64, 65, 100, 5000)] + [
    "ab " + "d" * 100 + " dab",
    "d" * 70 + "ab" + "d" * 70,
    "\u00e9" * 80,
    "q" * 200 + "\n",
]


@pytest.mark.parametrize(
    "vocab",
    [{"a": 0, "b": 1, "ab": 2}, {"a": 0, "b": 1, "ab": 2, "d" * 100: 3}],
    ids=["tiny", "whole-token-unreachable"],
)
@pytest.mark.parametrize("merges", [[], ["a b"]], ids=["no-merges", "merges"])
def test_bytes_missing_from_vocabulary_are_dropped(vocab: dict, merges: list) -> None:
    doc = small_doc()
    doc["model"]["vocab"] = vocab
    doc["model"]["merges"] = merges
    data = json.dumps(doc)
    peer = tokenizers.Tokenizer.from_str(data)
    expected = [peer.encode(t, add_special_tokens=False).ids for t in UNKNOWN_BYTE_TEXTS]
    got = run_isolated(
        """
        import json, resource, sys, lexmill
        if not sys.argv[2] == "1":
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        tok = lexmill.Tokenizer.from_hf_json_bytes(sys.argv[1].encode())
        texts = json.loads(sys.argv[3])
        print([tok.encode(t) for t in texts] + [tok.count_batch(texts)])
        """,
        [data, "1" if SANITIZED else "0", json.dumps(UNKNOWN_BYTE_TEXTS)],
        timeout=300,
    )
    assert got == [*expected, [len(ids) for ids in expected]]


# Added tokens next to the blanks that another one strips: the search goes on
# from the end of each match, so a token may start among the stripped blanks.
@pytest.mark.parametrize(
    "tokens",
    [
        [added("<x>", 0, rstrip=True), added("\n", 0)],
        [added("<x>", 0, rstrip=True), added("\n", 0), added(" ", 0, special=False)],
        [added("<x>", 0, rstrip=True), added("<y>", 0, lstrip=True), added("\nh", 0)],
        [added("<x>", 0, rstrip=True, lstrip=True), added(" <x>", 0)],
    ],
    ids=["rstrip-then-newline", "rstrip-then-blank", "rstrip-lstrip", "both-strips"],
)
def test_added_tokens_among_stripped_blanks_equal_peer(tokens: list[dict]) -> None:
    tok, peer = load_both(small_doc(added_tokens=tokens))
    rng = random.Random(12)
    pool = ["<x>", "<y>", "\n", " ", "  ", "\t", "hi", "h", "\nh", "ab", " <x>"]
    texts = ["<x>\nhi", "<x>  \n  hi", "<x> <x>", "a <x> \n <y> b"]
    texts += ["".join(rng.choices(pool, k=rng.randint(1, 10))) for _ in range(1500)]
    assert_same_ids(tok, peer, texts)


# Ids of added tokens: a token the vocabulary lacks gets the next id after the
# vocabulary's size and the earlier such tokens, whatever ids the file gives and
# however high the ids of the vocabulary's own tokens that it also lists.
@pytest.mark.parametrize(
    ("extra_vocab", "tokens"),
    [
        ({"<s1>": 6000}, [("<s1>", 6000), ("<tool>", 6001), ("</tool>", 6002)]),
        ({"<s1>": 6000, "<s2>": 6005}, [("<tool>", 9), ("<s2>", 6005), ("<s1>", 1), ("<b>", 0)]),
        ({}, [("<tool>", 9), ("<tool>", 3), ("<b>", 0)]),
        ({"<s1>": 100}, [("<s1>", 100), ("ab", 7), ("<new>", 100)]),
    ],
    ids=["after-high-vocab-ids", "interleaved", "repeated", "vocabulary-text"],
)
def test_added_token_ids_equal_peer(extra_vocab: dict, tokens: list) -> None:
    doc = small_doc(added_tokens=[added(c, i) for c, i in tokens])
    doc["model"]["vocab"] |= extra_vocab
    tok, peer = load_both(doc)
    for content, _ in tokens:
        assert tok.token_to_id(content) == peer.token_to_id(content), content
    text = "".join(c + " hello " for c, _ in tokens)
    assert_same_ids(tok, peer, [text, text[::-1]])


def test_added_token_ids_of_a_file_grown_with_add_tokens() -> None:
    path = data_file("hf", "cl100k-llama3.json")
    grown = tokenizers.Tokenizer.from_file(str(path))
    grown.add_tokens(["<tool_call>", "</tool_call>"])
    data = grown.to_str()
    tok, peer = (
        lexmill.Tokenizer.from_hf_json_bytes(data.encode()),
        tokenizers.Tokenizer.from_str(data),
    )
    text = "<tool_call>{}</tool_call><|begin_of_text|>"
    assert tok.encode(text) == peer.encode(text, add_special_tokens=False).ids


def _template(single: list[str]) -> dict:
    return {
        "type": "TemplateProcessing",
        "single": [
            {"Sequence": {"id": "A", "type_id": 0}}
            if t == "$A"
            else {"SpecialToken": {"id": t, "type_id": 0}}
            for t in single
        ],
        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
        "special_tokens": {
            t: {"id": t, "ids": [5000 + i], "tokens": [t]} for i, t in enumerate(["<s>", "</s>"])
        },
    }


@pytest.mark.parametrize(
    "post",
    [
        None,
        byte_level(trim_offsets=False),
        _template(["<s>", "$A"]),
        _template(["<s>", "$A", "</s>"]),
        {"type": "Sequence", "processors": [byte_level(), _template(["$A", "</s>"])]},
        {
            "type": "RobertaProcessing",
            "sep": ["</s>", 5001],
            "cls": ["<s>", 5000],
            "trim_offsets": True,
            "add_prefix_space": False,
        },
    ],
    ids=["none", "byte-level", "bos", "bos-eos", "sequence", "roberta"],
)
def test_add_special_tokens_wrap_equals_peer(post: object) -> None:
    doc = small_doc(post_processor=post)
    doc["model"]["vocab"] |= {"<s>": 5000, "</s>": 5001}
    tok, peer = load_both(doc)
    wrap = tok._core.special_wrap()
    before, after = wrap if wrap is not None else ([], [])
    for text in ["hello world", "", " the aaaa"]:
        expected = peer.encode(text, add_special_tokens=True).ids
        assert before + tok.encode(text) + after == expected
        assert tok.encode(text, add_special_tokens=True) == expected
        assert tok.count(text, add_special_tokens=True) == len(expected)
    texts = ["hello world", "", " the aaaa"]
    assert tok.encode_batch(texts, add_special_tokens=True) == [
        e.ids for e in peer.encode_batch(texts, add_special_tokens=True)
    ]


# --------------------------------------------------------------------------
# Refusals


def _with(**top: object) -> bytes:
    return json.dumps(small_doc(**top)).encode()


REFUSALS = [
    # Without ByteLevel the vocabulary is merged as it is spelled, and the
    # ByteLevel decoder of such a file is not run.
    (
        _with(pre_tokenizer={"type": "Metaspace", "replacement": "_"}),
        "unsupported decoder: ByteLevel",
    ),
    (_with(pre_tokenizer=None), "unsupported decoder: ByteLevel"),
    (
        _with(
            pre_tokenizer={
                "type": "Sequence",
                "pretokenizers": [GPT2_SPLIT | {"pattern": {"Regex": "\\w+|\\s+"}}, byte_level()],
            }
        ),
        "unsupported Split pattern: \\w+|\\s+",
    ),
    (
        _with(
            pre_tokenizer={
                "type": "Sequence",
                "pretokenizers": [GPT2_SPLIT | {"pattern": {"String": " "}}, byte_level()],
            }
        ),
        'unsupported Split pattern: {"String":" "}',
    ),
    (
        _with(
            pre_tokenizer={
                "type": "Sequence",
                "pretokenizers": [GPT2_SPLIT | {"behavior": "MergedWithNext"}, byte_level()],
            }
        ),
        "unsupported Split behavior: MergedWithNext",
    ),
    (
        _with(
            pre_tokenizer={
                "type": "Sequence",
                "pretokenizers": [GPT2_SPLIT, byte_level(use_regex=True)],
            }
        ),
        "unsupported pre_tokenizer: ByteLevel with use_regex after a Split",
    ),
    (
        _with(pre_tokenizer={"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}]}),
        "unsupported pre_tokenizer: Whitespace",
    ),
    (_with(decoder={"type": "WordPiece", "prefix": "##"}), "unsupported decoder: WordPiece"),
    (_with(decoder=None), "unsupported decoder: null"),
    (_with(model_type="WordLevel"), "unsupported model: WordLevel"),
    (_with(model_type="Unigram"), "tokenizer.json: model.vocab is not a list of [piece, score]"),
    (_with(model_dropout=0.1), "unsupported BPE option: dropout"),
    (_with(model_byte_fallback=True), "unsupported BPE option: byte_fallback"),
    (
        _with(model_continuing_subword_prefix="##"),
        "unsupported BPE option: continuing_subword_prefix",
    ),
    (_with(model_end_of_word_suffix="</w>"), "unsupported BPE option: end_of_word_suffix"),
    (_with(truncation={"max_length": 5}), "unsupported truncation: set"),
    (_with(model_ignore_merges="yes"), "model: ignore_merges is not a boolean"),
    (_with(model_vocab=[1, 2]), "tokenizer.json: model.vocab is not an object"),
    (_with(model_vocab={"a": "1"}), 'tokenizer.json: model.vocab: the id of "a" is not an integer'),
    (_with(model_vocab={"a": -1}), 'tokenizer.json: model.vocab: the id of "a" is not an integer'),
    (_with(model_merges={"a": "b"}), "tokenizer.json: model.merges is not an array"),
    (_with(model_merges=[1]), "tokenizer.json: model.merges: an entry is not a string or a pair"),
    (
        _with(model_merges=[["a", "b", "c"]]),
        "tokenizer.json: model.merges: an entry is not a string or a pair",
    ),
    (_with(model_merges=["a b c"]), "model.merges: entry 0 is not two tokens separated by one"),
    (_with(model_merges=["a q"]), "model.merges: token aq is not in the vocabulary"),
    (_with(added_tokens=[{"id": 1}]), "added_tokens[0]: content is not a string"),
    (_with(added_tokens={"a": 1}), "added_tokens is not a list"),
    (
        _with(added_tokens=[added("<x>", 1), added("<x>", 2, normalized=True)]),
        "unsupported added_tokens: added_tokens[1] repeats the content of added_tokens[0] "
        "with other single_word/lstrip/rstrip/normalized",
    ),
    (
        _with(added_tokens=[added("<x>", 1, rstrip=True), added("\n", 2, lstrip=True)]),
        "unsupported added_tokens: added_tokens[1] strips to its left and starts with white "
        "space that the rstrip of added_tokens[0] may take",
    ),
    (
        _with(added_tokens=[added(" <y>", 1, lstrip=True), added("<x>", 2, rstrip=True)]),
        "unsupported added_tokens: added_tokens[0] strips to its left",
    ),
    (
        _with(added_tokens=[added("<x>", 1, rstrip=True), added("<x>", 1)]),
        "unsupported added_tokens: added_tokens[1] repeats the content of added_tokens[0]",
    ),
    (
        _with(
            normalizer={"type": "NFC"},
            added_tokens=[
                added("\u00e9", 1, normalized=True),
                added("e\u0301", 2, normalized=True),
            ],
        ),
        "unsupported added_tokens: added_tokens[1] and added_tokens[0] are the same text "
        "after normalization",
    ),
    (b"[1, 2]", "tokenizer.json: the top level is not an object"),
    (b'{"model": 5}', "tokenizer.json: model is not an object"),
    (b'{"version": "1.0"}', "tokenizer.json: no model"),
    (b"", "tokenizer.json is not valid JSON: [json.exception.parse_error.101]"),
    (b'{"model": {"vocab": {"a": 1,}}}', "tokenizer.json is not valid JSON: [json.exception"),
    (
        b'{"normalizer": ' + b"[" * 100 + b"]" * 100 + b"}",
        "tokenizer.json: nested deeper than 64 levels",
    ),
]


def _without_merges(**model: object) -> bytes:
    doc = small_doc()
    del doc["model"]["merges"]
    for key, value in model.items():
        if value is None:
            del doc["model"][key]
        else:
            doc["model"][key] = value
    return json.dumps(doc).encode()


def _model_type_twice(first: str) -> bytes:
    text = json.dumps(small_doc())
    return text.replace('"type": "BPE"', f'"type": "{first}", "type": "BPE"', 1).encode()


UNIGRAM = {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.5]]}

REFUSALS += [
    (_without_merges(), "model: BPE without merges"),
    (_with(version="2.0"), 'unsupported version: "2.0" (1.0 is known)'),
    (_with(version=1), "unsupported version: 1 (1.0 is known)"),
    (_with(version={"major": 1}), "unsupported version: {} (1.0 is known)"),
    (_model_type_twice("BPE"), "tokenizer.json: model.type is given twice"),
    (_model_type_twice("WordPiece"), "tokenizer.json: model.type is given twice"),
    (_with(model=UNIGRAM), "unsupported pre_tokenizer: ByteLevel with a Unigram model"),
    (
        _with(model=UNIGRAM | {"byte_fallback": True}),
        "unsupported pre_tokenizer: ByteLevel with a Unigram model",
    ),
]


# Which files load is the peer's call: the engine loads a file exactly when
# tokenizers does (a UTF-8 byte-order mark aside, which the engine skips).
PEER_ACCEPTANCE = {
    "lowercase": _with(normalizer={"type": "Lowercase"}),
    "nfc-nfkc": _with(
        normalizer={"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "NFKC"}]}
    ),
    "no-merges": _without_merges(),
    "no-merges-untyped": _without_merges(type=None),
    "merges-null": _with(model_merges=None),
    "version-2.0": _with(version="2.0"),
    "version-0.9": _with(version="0.9"),
    "version-int": _with(version=1),
    "version-1.0": _with(version="1.0"),
    "no-version": json.dumps({k: v for k, v in small_doc().items() if k != "version"}).encode(),
    "type-twice": _model_type_twice("BPE"),
    "type-twice-differing": _model_type_twice("WordPiece"),
    "vocab-twice": json.dumps(small_doc())
    .replace('"vocab": {', '"vocab": {"a": 0}, "vocab": {', 1)
    .encode(),
    "merges-twice": json.dumps(small_doc())
    .replace('"merges": [', '"merges": [], "merges": [', 1)
    .encode(),
    "pre-tokenizer-type-twice": json.dumps(small_doc())
    .replace(
        '"pre_tokenizer": {"type": "ByteLevel"',
        '"pre_tokenizer": {"type": "ByteLevel", "type": "ByteLevel"',
        1,
    )
    .encode(),
}


@pytest.mark.parametrize("data", PEER_ACCEPTANCE.values(), ids=PEER_ACCEPTANCE.keys())
def test_files_load_when_the_peer_loads_them(data: bytes) -> None:
    try:
        peer = tokenizers.Tokenizer.from_str(data.decode())
    except Exception:
        peer = None
    try:
        tok = lexmill.Tokenizer.from_hf_json_bytes(data)
    except RuntimeError:
        tok = None
    assert (tok is None) == (peer is None)
    if peer is not None:
        assert_same_ids(tok, peer, CRAFTED_TEXTS)


@pytest.mark.parametrize(("data", "message"), REFUSALS, ids=[m for _, m in REFUSALS])
def test_refusals_name_the_part(data: bytes, message: str) -> None:
    with pytest.raises(RuntimeError) as info:
        lexmill.Tokenizer.from_hf_json_bytes(data)
    assert str(info.value).startswith(message)


def test_mutated_files_load_or_fail_cleanly() -> None:
    """Random byte edits of a small file: each loads or raises, in a child so that a
    crash fails the test instead of the session; what loads encodes and decodes."""
    seed = json.dumps(
        small_doc(
            added_tokens=[added("XY", 0, single_word=True), added("<sp>", 0, lstrip=True)],
            normalizer={"type": "NFC"},
        )
    )
    out = run_isolated(
        """
        import random, sys, lexmill
        seed = sys.argv[1].encode()
        rng = random.Random(8)
        loaded = failed = 0
        for _ in range(1500):
            data = bytearray(seed)
            for _ in range(rng.randint(1, 4)):
                i = rng.randrange(len(data))
                op = rng.random()
                if op < 0.4:
                    data[i] = rng.randrange(256)
                elif op < 0.7:
                    del data[i : i + rng.randint(1, 40)]
                else:
                    data[i:i] = data[rng.randrange(len(data)) :][: rng.randint(1, 40)]
            try:
                tok = lexmill.Tokenizer.from_hf_json_bytes(bytes(data))
            except (RuntimeError, ValueError):
                failed += 1
                continue
            loaded += 1
            ids = tok.encode("hello XY <sp> world \u00e9 aaaa")
            tok.decode(ids)
        print([loaded > 0, failed > 0])
        """,
        [seed],
        timeout=600,
    )
    assert out == [True, True]


def test_error_quotes_are_capped(tmp_path: Path) -> None:
    data = b'{"model": {"vocab": {"a": 1}, "merges": ["' + b"x" * 100_000 + b" y"
    with pytest.raises(RuntimeError) as info:
        lexmill.Tokenizer.from_hf_json_bytes(data)
    assert "not valid JSON" in str(info.value)
    assert len(str(info.value)) < 1000
    doc = small_doc(model_merges=["x" * 5000 + " y"])
    with pytest.raises(RuntimeError) as info:
        lexmill.Tokenizer.from_hf_json_bytes(json.dumps(doc).encode())
    assert len(str(info.value)) < 1000
    for part in ("normalizer", "pre_tokenizer", "decoder"):
        doc = small_doc(**{part: {"type": "N\u00e9" * 50_000}})
        with pytest.raises(RuntimeError) as info:
            lexmill.Tokenizer.from_hf_json_bytes(json.dumps(doc).encode())
        assert "more bytes" in str(info.value) and len(str(info.value)) < 1000, part
    path = tmp_path / "missing.json"
    with pytest.raises(FileNotFoundError):
        lexmill.Tokenizer.from_file(path)


def test_unknown_token_missing_from_vocabulary_fails_when_needed() -> None:
    doc = small_doc(drop_bytes=b"q", model_unk_token="<unk>")
    tok = lexmill.Tokenizer.from_hf_json_bytes(json.dumps(doc).encode())
    assert tok.encode("hello") == tokenizers.Tokenizer.from_str(json.dumps(doc)).encode("hello").ids
    with pytest.raises(RuntimeError, match="unknown token <unk> is not in the vocabulary"):
        tok.encode("q")


# --------------------------------------------------------------------------
# Decoding


def test_decode_follows_peer() -> None:
    """Tokens outside the byte alphabet decode to their own text, those inside to their
    bytes (added tokens too, so a non-ASCII added token comes out as the peer gives it),
    and bytes that are not UTF-8 become replacement characters."""
    doc = small_doc(added_tokens=[added("\u00e9!", 0, special=False), added("<|x|>", 0)])
    doc["model"]["vocab"]["\u4e2dx"] = 6000
    doc["model"]["vocab"]["\u0120\u4e2d"] = 6001
    tok, peer = load_both(doc)
    specials = [peer.token_to_id("\u00e9!"), peer.token_to_id("<|x|>")]
    assert tok.encode("\u00e9!<|x|>") == specials
    e4 = doc["model"]["vocab"][ALPHABET[0xE4]]
    for ids in ([6000, 6001], specials, [e4], [e4, *tok.encode("hello caf\u00e9")]):
        assert tok.decode(ids) == peer.decode(ids, skip_special_tokens=False)
    assert tok.decode_bytes([e4, 6001]) == b"\xe4\xc4\xa0\xe4\xb8\xad"
    with pytest.raises(KeyError):
        tok.decode([4999])
