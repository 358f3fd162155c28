"""SentencePiece ``.model`` files (BPE with byte fallback, Unigram), against sentencepiece.

The reference is ``SentencePieceProcessor(model_file=path).encode(text)`` and its
``decode``. Unigram results are compared line by line (or on short texts): on one
multi-megabyte string sentencepiece's own float sums pick other segmentations than it
picks for the same lines, as the data README records.
"""

from __future__ import annotations

import pickle
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from conftest import data_file, run_isolated
from test_exact_hf import category_texts

import lexmill

spm = pytest.importorskip("sentencepiece")

BPE = ["mistral-v1", "mistral-v3", "gemma-shape"]
UNIGRAM = ["unigram-8k", "unigram-8k-bf"]


@pytest.fixture(scope="module", params=BPE + UNIGRAM)
def pair(request: pytest.FixtureRequest) -> tuple[str, lexmill.Tokenizer, object]:
    path = data_file("sp", request.param + ".model")
    return (
        request.param,
        lexmill.Tokenizer.from_file(path),
        spm.SentencePieceProcessor(model_file=str(path)),
    )


def assert_same(tok: lexmill.Tokenizer, sp: object, texts: list[str]) -> None:
    want = sp.encode(texts)
    got = tok.encode_batch(texts)
    for text, a, b in zip(texts, got, want, strict=True):
        assert a == b, repr(text[:200])
    assert tok.count_batch(texts) == [len(w) for w in want]
    for ids in want[:300]:
        assert tok.decode(ids) == sp.decode(ids)


@pytest.mark.parametrize("corpus", ["email.txt", "code.txt", "mixed.txt"])
def test_corpus_lines_equal_peer(pair, corpus: str) -> None:
    name, tok, sp = pair
    text = data_file("corpus", corpus).read_text(encoding="utf-8")
    assert_same(tok, sp, text.split("\n"))
    if name in BPE:
        assert tok.encode(text) == sp.encode(text)


def test_every_category_and_blank_equals_peer(pair) -> None:
    _, tok, sp = pair
    blanks = [" ", "  ", "   ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2009", "\u200b"]
    texts = category_texts(13, glue=[*blanks, "", "a", "1", ".", "\u2581"])
    rng = random.Random(3)
    texts += [rng.choice(blanks) * rng.randint(1, 3) + t + rng.choice(blanks) for t in texts[:400]]
    assert_same(tok, sp, texts)


def test_code_points_in_three_contexts_equal_peer(pair) -> None:
    _, tok, sp = pair
    cps = [cp for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
    texts = []
    for i in range(0, len(cps), 64):
        chunk = [chr(cp) for cp in cps[i : i + 64]]
        texts.append("".join(chunk))
        texts.append(" ".join(chunk))
        texts.append("".join("x" + c + "1 " for c in chunk))
    assert_same(tok, sp, texts)


TEXTS = [
    "",
    " ",
    "\u2581",
    "\u2581\u2581",
    " \u2581 x",
    "   dogma",
    "x   ",
    "<s> </s> <unk> <pad> [INST] [/INST] [TOOL_CALLS] [IMG]",
    "[REFERENCE_DOC_3]x",
    "a[REFERENCE_DOC_3] [REFERENCE_DOC_19]",
    "e\u0308\u0301 o\u0302\u0301 \uff21\u0301 \u00bd \ufb01",
    "\U0010fffd\x00\x7f\ufeff\u0085",
    "hmmm. ____ ~~~~ 0000 3333 ))))",
]


def test_shape_specific_texts_equal_peer(pair) -> None:
    _, tok, sp = pair
    assert_same(tok, sp, TEXTS)


def test_random_ids_decode_as_the_peer_decodes(pair) -> None:
    _, tok, sp = pair
    rng = random.Random(5)
    n = sp.get_piece_size()
    assert tok.n_vocab == n
    for _ in range(3000):
        ids = [rng.randrange(n) for _ in range(rng.randint(0, 10))]
        assert tok.decode(ids) == sp.decode(ids), ids


def test_control_pieces_are_names_not_text(pair) -> None:
    _, tok, sp = pair
    for text, i in tok.special_tokens.items():
        assert sp.id_to_piece(i) == text
        assert tok.token_to_id(text) == i
        # as text, spelled out like any other
        assert tok.encode(text, allowed_special="all") == sp.encode(text)


def test_pickle_and_bytes_keep_the_model(pair) -> None:
    name, tok, sp = pair
    text = "Pickled: caf\u00e9  x [INST] \u65e5\u672c"
    again = pickle.loads(pickle.dumps(tok))
    assert again == tok
    assert again.encode(text) == sp.encode(text)
    raw = data_file("sp", name + ".model").read_bytes()
    assert lexmill.Tokenizer.from_bytes(raw).encode(text) == sp.encode(text)


def test_long_inputs_stay_linear_in_child_process() -> None:
    out = run_isolated(
        """
        import sys, lexmill, sentencepiece as spm
        ok = []
        for name in ("mistral-v3", "unigram-8k-bf"):
            path = sys.argv[1] + "/" + name + ".model"
            tok = lexmill.Tokenizer.from_file(path)
            sp = spm.SentencePieceProcessor(model_file=path)
            n = 1 << 20
            for t in ("a" * n, "\\u0fff" * (n // 3), " " * n, "\\u2581x" * (n // 4)):
                tok.count(t)
                head = t[:20000]
                ok.append(tok.encode(head) == sp.encode(head))
        print(ok)
        """,
        [str(data_file("sp", "mistral-v3.model").parent)],
        timeout=600,
    )
    assert out == [True] * 8


# A crafted file whose piece is as long as a piece may be (511 a's then a b): every position
# of a run of a's walks the trie that deep without a match. Unigram matches a normal piece,
# BPE cuts out a user-defined one first; in both, Ctrl-C must still stop the call.
@pytest.mark.parametrize(("name", "kind"), [("unigram-8k", 1), ("mistral-v1", 4)])
def test_ctrl_c_stops_a_walk_through_a_long_crafted_piece(name: str, kind: int) -> None:
    code = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        import sp_model, lexmill
        path, kind = sys.argv[2], int(sys.argv[3])
        pieces, unk, bf = sp_model.load(path)
        crafted = pieces + [("a" * 511 + "b", -1.0, kind)]
        data = sp_model.with_pieces(open(path, "rb").read(), crafted, unk_id=unk, byte_fallback=bf)
        tok = lexmill.Tokenizer.from_sentencepiece_bytes(data)
        text = "a" * (1 << 22)
        print("ready", flush=True)
        while True:
            tok.encode(text)
        """
    )
    path = data_file("sp", name + ".model")
    proc = subprocess.Popen(
        [sys.executable, "-P", "-c", code, str(Path(__file__).parent), str(path), str(kind)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()[-2000:]
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the child ignored Ctrl-C")
    assert "KeyboardInterrupt" in err, err[-2000:]
