"""The lexmill.Tokenizer surface: special tokens, decoding, vocabulary access, named
encodings and models, loading .tiktoken files, pickling, threads and batches."""

from __future__ import annotations

import base64
import concurrent.futures
import gc
import hashlib
import multiprocessing
import os
import pickle
import random
import re
import sys
import threading
from pathlib import Path

import pytest
from conftest import data_file, needs_plain_memory, run_isolated, write_tiktoken
from peer_tiktoken import NAMES, oracle

import lexmill
from lexmill import _engine
from lexmill.models import ENCODINGS

SAMPLE = (
    "Hello <|endoftext|> world<|fim_prefix|>x<|endofprompt|> don't 123456 "
    "naïve café 中文 🙂\n\n  tabs\tand  spaces  "
)


# -- special tokens ---------------------------------------------------------------

SPECIAL_CASES = [
    # (allowed_special, disallowed_special)
    (set(), "all"),
    ({"<|endoftext|>"}, "all"),
    ({"<|endoftext|>", "<|fim_prefix|>"}, "all"),
    ({"<|endoftext|>", "<|fim_prefix|>", "<|endofprompt|>"}, "all"),
    ("all", "all"),
    ("all", ()),
    (set(), ()),
    ({"<|endoftext|>"}, ()),
    (set(), {"<|fim_prefix|>"}),
    (set(), {"world"}),  # any text can be refused, as with the peer
    ({"<|endoftext|>"}, {"<|endoftext|>"}),
    (frozenset({"<|not a special|>"}), ()),
    (["<|endofprompt|>"], ["<|endoftext|>", "nowhere"]),
]


@pytest.mark.parametrize("allowed, disallowed", SPECIAL_CASES)
@pytest.mark.parametrize("name", ["cl100k_base", "o200k_base"])
def test_special_token_policy_matches_tiktoken(name, allowed, disallowed) -> None:
    enc = oracle(name)
    tok = lexmill.get_encoding(name)
    try:
        expected = enc.encode(SAMPLE, allowed_special=allowed, disallowed_special=disallowed)
    except ValueError as exc:
        # The peer's message names the leftmost refused token; ours must name the same.
        first_line = re.escape(str(exc).splitlines()[0])
        with pytest.raises(ValueError, match=first_line):
            tok.encode(SAMPLE, allowed_special=allowed, disallowed_special=disallowed)
        with pytest.raises(ValueError, match=first_line):
            tok.count(SAMPLE, allowed_special=allowed, disallowed_special=disallowed)
        with pytest.raises(ValueError, match=first_line):
            tok.encode_batch(["ok", SAMPLE], allowed_special=allowed, disallowed_special=disallowed)
        return
    got = tok.encode(SAMPLE, allowed_special=allowed, disallowed_special=disallowed)
    assert got == expected
    assert tok.count(SAMPLE, allowed_special=allowed, disallowed_special=disallowed) == len(got)


@pytest.mark.parametrize("name", NAMES)
def test_ordinary_encoding_ignores_special_tokens(name) -> None:
    tok = lexmill.get_encoding(name)
    text = "<|endoftext|>" * 3 + "a<|endofprompt|>"
    assert tok.encode_ordinary(text) == oracle(name).encode_ordinary(text)
    assert tok.encode_ordinary(text) == tok.encode(text, disallowed_special=())
    assert tok.count_ordinary(text) == len(tok.encode_ordinary(text))


def test_special_tokens_and_vocabulary_size() -> None:
    for name in NAMES:
        tok, enc = lexmill.get_encoding(name), oracle(name)
        assert tok.special_tokens == ENCODINGS[name].special_tokens
        assert tok.special_tokens_set == enc.special_tokens_set
        assert tok.n_vocab == enc.n_vocab
        assert tok.eot_token == enc.eot_token


@pytest.mark.parametrize("bad", ["none", 42, [1]])
def test_special_arguments_of_the_wrong_kind_are_refused(bad) -> None:
    tok = lexmill.get_encoding("cl100k_base")
    with pytest.raises((TypeError, ValueError)):
        tok.encode("x", allowed_special=bad)


# -- decoding ---------------------------------------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_decode_round_trips(name) -> None:
    tok = lexmill.get_encoding(name)
    ids = tok.encode(SAMPLE, allowed_special="all")
    assert tok.decode(ids) == SAMPLE
    assert tok.decode_bytes(ids) == SAMPLE.encode()
    assert tok.decode_batch([ids, [], ids[:3]]) == [SAMPLE, "", tok.decode(ids[:3])]


def test_decode_of_partial_utf8() -> None:
    tok = lexmill.get_encoding("cl100k_base")
    enc = oracle("cl100k_base")
    ids = tok.encode("🙂")
    assert len(ids) > 1  # the emoji is split inside its UTF-8 bytes
    head = ids[:1]
    assert tok.decode_bytes(head) == enc.decode_bytes(head)
    assert tok.decode(head) == enc.decode(head) == "\ufffd"
    with pytest.raises(UnicodeDecodeError):
        tok.decode(head, errors="strict")
    assert tok.decode(head, errors="ignore") == ""


@pytest.mark.parametrize(
    "name, bad_id",
    [
        ("o200k_base", 199998),
        ("o200k_base", 200000),
        ("o200k_base", 200019),
        ("r50k_base", 50257),
        ("cl100k_base", -1),
        ("cl100k_base", 2**31),
        ("cl100k_base", 2**70),
    ],
)
def test_unknown_ids_raise(name, bad_id) -> None:
    tok = lexmill.get_encoding(name)
    with pytest.raises(KeyError):
        tok.decode([1, bad_id, 2])
    with pytest.raises(KeyError):
        tok.decode_bytes([bad_id])
    with pytest.raises(KeyError):
        tok.id_to_token(bad_id)


def test_decode_refuses_what_is_not_ids() -> None:
    tok = lexmill.get_encoding("r50k_base")
    for bad in (["1"], [1.0], "12", None):
        with pytest.raises(TypeError):
            tok.decode(bad)


@pytest.mark.parametrize("name", NAMES)
def test_single_tokens(name) -> None:
    tok, enc = lexmill.get_encoding(name), oracle(name)
    rng = random.Random(3)
    for i in rng.sample(range(enc.max_token_value), 200) + [0, 255]:
        try:
            expected = enc.decode_single_token_bytes(i)
        except KeyError:
            with pytest.raises(KeyError):
                tok.id_to_token(i)
            continue
        assert tok.id_to_token(i) == expected
        assert tok.token_to_id(expected) == i
    assert tok.token_to_id("<|endoftext|>") == enc.eot_token
    assert tok.id_to_token(enc.eot_token) == b"<|endoftext|>"
    with pytest.raises(KeyError):
        tok.token_to_id(b"not one token at all, surely")


# -- text that is not UTF-8 ------------------------------------------------------


@pytest.mark.parametrize(
    "text", ["a\ud800b", "\udfff", "x\ud83d\ude00y", "\ud83d", "ok \udc80\udc80 <|endoftext|>"]
)
@pytest.mark.parametrize("name", ["cl100k_base", "o200k_base"])
def test_lone_surrogates_as_tiktoken(name, text) -> None:
    tok, enc = lexmill.get_encoding(name), oracle(name)
    assert tok.encode(text, allowed_special="all") == enc.encode(text, allowed_special="all")
    assert tok.count(text, allowed_special="all") == len(enc.encode(text, allowed_special="all"))
    assert tok.encode_batch([text], allowed_special="all") == [
        enc.encode(text, allowed_special="all")
    ]


# A str is stored one, two or four bytes a code point; each is written out as UTF-8
# for the call, on the stack up to 2 KiB, past that in slices of 2**18 code points,
# written on threads from 64 slices on. The pieces make every slice's UTF-8 a
# different length; the third of each width is one only that width holds.
WIDE = {
    1: ["a", " caf", "\xe9", "\xff", "\n"],
    2: ["a ", "\u4e2d", "\u03a9", "\xe9", "\u20ac"],
    4: ["b ", "\u4e2d", "\U0001f642", "\xe9", "\U00020000"],
}
WIDTH_OF = {1: (0x7F, 0xFF), 2: (0xFF, 0xFFFF), 4: (0xFFFF, 0x10FFFF)}


@pytest.mark.parametrize("width", [1, 2, 4])
@pytest.mark.parametrize("length", [1, 700, 1024, 2049, 2100, 1 << 18, (1 << 18) + 3, 3 << 18])
def test_str_of_each_width_reads_as_its_utf8(width, length) -> None:
    rng = random.Random(width * 100 + length)
    text = "".join(rng.choice(WIDE[width]) for _ in range(length))[:length]
    text = text[:-1] + WIDE[width][2]  # the widest piece last, so the str has the width
    low, high = WIDTH_OF[width]
    assert low < max(map(ord, text)) <= high
    tok, enc = lexmill.get_encoding("o200k_base"), oracle("o200k_base")
    want = enc.encode_ordinary(text)
    assert tok.encode(text) == want
    assert tok.count(text) == len(want)
    short = [text[:100], text, "ok", text[-3000:]]
    assert tok.encode_batch(short, num_threads=3) == [enc.encode_ordinary(t) for t in short]
    assert tok.count_batch(short, num_threads=3) == [len(enc.encode_ordinary(t)) for t in short]


@pytest.mark.parametrize("width", [2, 4])
def test_a_str_long_enough_to_be_written_on_threads(width) -> None:
    """A long str's UTF-8 is written a part at a time by the threads that encode the
    parts; a batch of one writes it whole on one thread."""
    rng = random.Random(width)
    block = "".join(rng.choice(WIDE[width]) for _ in range(4099))
    text = (block * ((1 << 24) // len(block) + 3))[: (1 << 24) + 11]
    tok = lexmill.get_encoding("o200k_base")
    assert tok.encode(text) == tok.encode_batch([text])[0]
    assert tok.encode(text[: 1 << 20]) == oracle("o200k_base").encode_ordinary(text[: 1 << 20])


@pytest.mark.parametrize("at", [0, 5000, (1 << 18) + 7])
def test_lone_surrogate_anywhere_in_a_long_wide_text(at) -> None:
    text = "".join(random.Random(at).choice(WIDE[2]) for _ in range(300_000))
    text = text[:at] + "\ud800" + text[at:]
    tok, enc = lexmill.get_encoding("cl100k_base"), oracle("cl100k_base")
    want = enc.encode_ordinary(text)
    assert tok.encode(text) == want
    assert tok.count_batch(["x", text]) == [1, len(want)]


def test_a_str_keeps_no_utf8_copy_of_its_text() -> None:
    """The interpreter's own UTF-8 conversion keeps its result inside the str for the
    str's life, doubling what a large text costs in memory; the calls write their own."""
    import ctypes

    tok = lexmill.get_encoding("o200k_base")
    texts = ["caf\xe9 " * 5000, "\u4e2d\u6587 " * 5000, "\U0001f642 " * 5000]
    for text in texts:
        size = sys.getsizeof(text)
        tok.encode(text)
        tok.count(text)
        tok.encode_ordinary(text)
        tok.encode_batch([text, text[:10]])
        tok.count_batch([text])
        assert sys.getsizeof(text) == size
    # The measure itself: the interpreter's conversion does show in the size.
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    as_utf8.argtypes, as_utf8.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_void_p
    size = sys.getsizeof(texts[0])
    as_utf8(texts[0], None)
    assert sys.getsizeof(texts[0]) > size


def test_text_must_be_str() -> None:
    tok = lexmill.get_encoding("cl100k_base")
    for bad in (b"bytes", None, 5):
        with pytest.raises(TypeError):
            tok.encode(bad)
        with pytest.raises(TypeError):
            tok.encode_batch(["ok", bad])


# -- named encodings and models -------------------------------------------------

SHA256 = {
    "r50k_base.tiktoken": "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930",
    "cl100k_base.tiktoken": "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
    "o200k_base.tiktoken": "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
}


def test_shipped_rank_files_are_the_published_ones() -> None:
    from importlib import resources

    for file, digest in SHA256.items():
        data = resources.files("lexmill").joinpath("encodings", file).read_bytes()
        assert hashlib.sha256(data).hexdigest() == digest


def test_named_encodings_load_without_network() -> None:
    code = """
    import socket
    def refuse(*args, **kwargs):
        raise AssertionError("network access")
    socket.socket = refuse
    socket.create_connection = refuse
    socket.getaddrinfo = refuse
    import lexmill
    counts = [lexmill.get_encoding(n).count("hello world") for n in
              ("gpt2", "r50k_base", "cl100k_base", "o200k_base")]
    print(counts + [lexmill.encoding_for_model("gpt-4o").name])
    """
    assert run_isolated(code, [], timeout=120) == [2, 2, 2, 2, "o200k_base"]


def test_named_encodings_are_loaded_once() -> None:
    results: list[lexmill.Tokenizer] = []

    def load() -> None:
        results.append(lexmill.get_encoding("cl100k_base"))

    threads = [threading.Thread(target=load) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r is results[0] for r in results)
    assert lexmill.get_encoding("gpt2") is lexmill.get_encoding("r50k_base")


@pytest.mark.parametrize(
    "model, name",
    [
        ("gpt-4o", "o200k_base"),
        ("gpt-4o-mini", "o200k_base"),
        ("gpt-4o-2024-08-06", "o200k_base"),
        ("gpt-4.1", "o200k_base"),
        ("gpt-4.1-mini", "o200k_base"),
        ("gpt-4.1-nano-2025-04-14", "o200k_base"),
        ("o1", "o200k_base"),
        ("o3", "o200k_base"),
        ("o4-mini", "o200k_base"),
        ("gpt-5", "o200k_base"),
        ("gpt-5-mini", "o200k_base"),
        ("gpt-4", "cl100k_base"),
        ("gpt-4-0613", "cl100k_base"),
        ("gpt-3.5-turbo", "cl100k_base"),
        ("gpt-3.5-turbo-0125", "cl100k_base"),
        ("text-embedding-3-small", "cl100k_base"),
        ("text-embedding-3-large", "cl100k_base"),
        ("text-embedding-ada-002", "cl100k_base"),
        ("gpt2", "r50k_base"),
        ("davinci", "r50k_base"),
    ],
)
def test_encoding_for_model(model, name) -> None:
    assert lexmill.encoding_for_model(model) is lexmill.get_encoding(name)


@pytest.mark.parametrize("model", ["gpt-9", "claude-3", "", "gpt4o"])
def test_unknown_model_is_a_key_error_that_helps(model) -> None:
    with pytest.raises(KeyError, match="get_encoding"):
        lexmill.encoding_for_model(model)


def test_unknown_encoding_name() -> None:
    with pytest.raises(ValueError, match="o200k_base"):
        lexmill.get_encoding("o300k_base")


# -- .tiktoken files ---------------------------------------------------------------


def small_vocab(extra: list[bytes]) -> list[tuple[bytes, int]]:
    entries = [(bytes([b]), b) for b in range(256)]
    return entries + [(tok, 256 + i) for i, tok in enumerate(extra)]


def test_from_file_matches_the_named_encoding(tmp_path) -> None:
    path = data_file("tiktoken", "o200k_base.tiktoken")
    tok = lexmill.Tokenizer.from_file(path)
    named = lexmill.get_encoding("o200k_base")
    assert tok == named
    assert tok.encode(SAMPLE, allowed_special="all") == named.encode(SAMPLE, allowed_special="all")
    # The same ranks under another file name need the pattern said.
    other = tmp_path / "ranks.tiktoken"
    other.write_bytes(path.read_bytes())
    with pytest.raises(ValueError, match="pattern="):
        lexmill.Tokenizer.from_file(other)
    assert lexmill.Tokenizer.from_file(other, "o200k_base") == named
    assert lexmill.Tokenizer.from_file(other, ENCODINGS["o200k_base"].pattern) != named
    assert lexmill.Tokenizer.from_file(other, "cl100k_base") != named


def test_from_file_with_a_small_vocabulary(tmp_path) -> None:
    path = write_tiktoken(tmp_path / "tiny.tiktoken", small_vocab([b"ab", b"abc", b"bc", b" a"]))
    tok = lexmill.Tokenizer.from_file(path, "cl100k_base", special_tokens={"<s>": 9999})
    assert tok.name == "tiny"
    assert tok.n_vocab == 10000
    # " abc" is no token: "ab" (the lowest rank) merges first, then "abc".
    assert tok.encode("abc abc<s>", allowed_special="all") == [257, 32, 257, 9999]
    assert tok.decode([257, 32, 257, 9999]) == "abc abc<s>"


BAD_FILES = [
    (b"", "no tokens"),
    (b"\n\n", "no tokens"),
    (b"YQ== 0\nYQ== 1\n", "duplicate token"),
    (b"YQ== x\n", "line 1"),
    (b"YQ== -1\n", "line 1"),
    (b"YQ== 99999999999\n", "line 1"),
    (b"YQ==\n", "line 1"),
    (b"Y*== 1\n", "base64"),
    (b"YQ= 1\n", "base64"),
    (b" 1\n", "line 1"),
    (b"YQ== 0\n", "single byte"),
]


@pytest.mark.parametrize("content, message", BAD_FILES)
def test_malformed_rank_files_are_refused_clearly(tmp_path, content, message) -> None:
    path = tmp_path / "bad.tiktoken"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        lexmill.Tokenizer.from_file(path, "gpt2")


def test_duplicate_ranks_are_refused(tmp_path) -> None:
    entries = small_vocab([]) + [(b"ab", 7)]
    path = write_tiktoken(tmp_path / "dup.tiktoken", entries)
    with pytest.raises(ValueError, match="duplicate rank 7"):
        lexmill.Tokenizer.from_file(path, "gpt2")


def test_sparse_huge_ranks_stay_small_and_work(tmp_path) -> None:
    extra = [(b"ab", 2**31 - 1), (b"abab", 2**30)]
    path = write_tiktoken(tmp_path / "sparse.tiktoken", small_vocab([]) + extra)
    # Peak resident memory of this process only (getrusage would count the parent's).
    code = """
    import sys, lexmill
    tok = lexmill.Tokenizer.from_file(sys.argv[1], "gpt2")
    ids = tok.encode_ordinary("ababab")
    with open("/proc/self/status") as f:
        peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    print([ids, tok.decode(ids), tok.n_vocab, peak_kb < 400_000])
    """
    assert run_isolated(code, [path], timeout=120) == [
        [2**30, 2**31 - 1],
        "ababab",
        2**31,
        True,
    ]


def test_missing_file_and_bad_pattern(tmp_path) -> None:
    with pytest.raises(FileNotFoundError):
        lexmill.Tokenizer.from_file(tmp_path / "missing.tiktoken", "gpt2")
    with pytest.raises(IsADirectoryError):
        lexmill.Tokenizer.from_file(tmp_path, "gpt2")
    path = write_tiktoken(tmp_path / "v.tiktoken", small_vocab([]))
    with pytest.raises(ValueError, match="pattern"):
        lexmill.Tokenizer.from_file(path, r"\w+")


# -- split grammars: the engine holds them, the API names them ----------------------


@pytest.mark.parametrize("name", sorted(ENCODINGS))
def test_an_encoding_and_its_regex_give_the_same_split(tmp_path, name) -> None:
    path = write_tiktoken(tmp_path / "v.tiktoken", small_vocab([b"ab", b" a", b"12", b"\n\n"]))
    spec = ENCODINGS[name]
    by_name = lexmill.Tokenizer.from_file(path, name, special_tokens={})
    by_regex = lexmill.Tokenizer.from_file(path, spec.pattern, special_tokens={})
    assert by_name == by_regex
    assert by_name.pattern == by_regex.pattern == spec.pattern
    text = "ab a 12345 HELLO world's\n\n  x\r\n"
    assert by_name.encode(text) == by_regex.encode(text)


def test_the_split_regexes_live_in_the_engine_only() -> None:
    package = Path(lexmill.__file__).parent
    holders = [p.name for p in package.rglob("*.py") if r"\p{" in p.read_text(encoding="utf-8")]
    assert holders == []
    with pytest.raises(ValueError, match="llama"):
        _engine.split_pattern("llama")


def test_rank_file_in_memory(tmp_path) -> None:
    data = b"".join(base64.b64encode(t) + b" %d\n" % r for t, r in small_vocab([b"hi"]))
    tok = lexmill.Tokenizer.from_tiktoken_bytes(data, "gpt2", special_tokens={})
    assert tok.encode("hi") == [256]
    assert tok.special_tokens == {}


# -- pickling, threads, batches ----------------------------------------------------


def test_pickling_round_trip(tmp_path) -> None:
    named = lexmill.get_encoding("cl100k_base")
    assert pickle.loads(pickle.dumps(named)) is named
    path = write_tiktoken(tmp_path / "p.tiktoken", small_vocab([b"xy", b"xyz"]))
    tok = lexmill.Tokenizer.from_file(path, "o200k_base", special_tokens={"<e>": 300})
    back = pickle.loads(pickle.dumps(tok))
    assert back == tok and back is not tok
    assert back.name == tok.name and back.special_tokens == {"<e>": 300}
    assert back.encode("xyz xy<e>", allowed_special="all") == [257, 32, 256, 300]


def _count_in_child(tok: lexmill.Tokenizer, text: str) -> tuple[str, int]:
    return tok.name, tok.count(text)


def test_tokenizers_travel_to_other_processes(tmp_path) -> None:
    path = write_tiktoken(tmp_path / "q.tiktoken", small_vocab([b"ab"]))
    toks = [lexmill.get_encoding("o200k_base"), lexmill.Tokenizer.from_file(path, "gpt2")]
    # Fresh interpreters: the tokenizers arrive only through pickling, and no fork
    # copies a process whose threads may hold locks.
    spawn = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=spawn) as pool:
        got = list(pool.map(_count_in_child, toks, ["hello world", "ababab"]))
    assert got == [("o200k_base", 2), ("q", 3)]


def mixed_texts(n: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    words = ["hello", " world", "<|endoftext|>", "  ", "\n", "123456", "naïve", "中文", "🙂"]
    return ["".join(rng.choices(words, k=rng.randint(0, 400))) for _ in range(n)]


@pytest.mark.parametrize("num_threads", [None, 1, 3, 64])
def test_batch_equals_one_by_one(num_threads) -> None:
    tok = lexmill.get_encoding("o200k_base")
    texts = mixed_texts(300, 7) + ["x" * 100_000]
    one_by_one = [tok.encode(t, allowed_special="all") for t in texts]
    assert tok.encode_batch(texts, num_threads=num_threads, allowed_special="all") == one_by_one
    counts = tok.count_batch(texts, num_threads=num_threads, allowed_special="all")
    assert counts == [len(ids) for ids in one_by_one]
    assert tok.encode_batch([], num_threads=num_threads) == []
    assert tok.encode_batch(iter(texts[:5]), allowed_special="all") == one_by_one[:5]


def test_batch_errors_come_back() -> None:
    tok = lexmill.get_encoding("cl100k_base")
    texts = ["fine"] * 50 + ["bad <|endoftext|>"] + ["fine"] * 50
    with pytest.raises(ValueError, match="endoftext"):
        tok.encode_batch(texts, num_threads=4)
    with pytest.raises(ValueError, match="endoftext"):
        tok.count_batch(texts, num_threads=4)
    with pytest.raises(ValueError, match="num_threads"):
        tok.count_batch(texts, num_threads=0)


def test_one_tokenizer_shared_by_many_threads() -> None:
    tok = lexmill.get_encoding("cl100k_base")
    texts = mixed_texts(40, 11) + ["a" * 20_000 + " b" * 5000]
    expected = [tok.encode(t, allowed_special="all") for t in texts]
    failures: list[int] = []

    def worker(seed: int) -> None:
        order = list(range(len(texts)))
        random.Random(seed).shuffle(order)
        for i in order:
            if tok.encode(texts[i], allowed_special="all") != expected[i]:
                failures.append(i)
            if tok.count(texts[i], allowed_special="all") != len(expected[i]):
                failures.append(i)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_repr_and_equality() -> None:
    a = lexmill.get_encoding("r50k_base")
    assert repr(a) == "<lexmill.Tokenizer 'r50k_base'>"
    assert a != lexmill.get_encoding("cl100k_base")
    assert a != "r50k_base"
    assert len({a, lexmill.get_encoding("gpt2")}) == 1


# -- batch calls own their texts --------------------------------------------------
# The native batch calls read the texts with the interpreter lock released; every
# item must stay alive for the whole call whatever the caller's container does.
# Run in a child: reading freed memory may crash rather than miscount.

_OWNERSHIP_CHILD = """
import sys, threading, lexmill
core = lexmill.get_encoding("o200k_base")._core
kind, method = sys.argv[1], sys.argv[2]
words = ["alpha ", "beta\\n", "gamma, ", "1234 ", "δέλτα ", "中文 "]

def text(i, size):
    return "".join(words[(i + j) % 6] + str(i * 7 + j) for j in range(size))

def fresh(s):
    # A new str object with the same characters, referenced from nowhere else.
    return "".join(list(s))

class Fresh(list):
    def __iter__(self):
        for s in list.__iter__(self):
            yield fresh(s)

def call(texts):
    fn = core.count_batch if method == "count" else core.encode_batch
    out = fn(texts, (), (), 2)
    return out if method == "count" else [len(ids) for ids in out]

if kind == "mutated":
    base = [text(i, 120_000) for i in range(40)]
    expected = [core.count(t, (), ()) for t in base]
    ok = True
    for _ in range(3):
        texts = [fresh(t) for t in base]
        started = threading.Event()
        def clear():
            started.wait()
            texts.clear()
        th = threading.Thread(target=clear)
        th.start()
        started.set()
        got = call(texts)
        th.join()
        ok = ok and got == expected
    print([ok])
else:
    base = [text(i, 300) for i in range(400)]
    expected = [core.count(t, (), ()) for t in base]
    if kind == "generator":
        texts = (fresh(t) for t in base)
    elif kind == "tuple":
        texts = tuple(fresh(t) for t in base)
    elif kind == "list-subclass":
        texts = Fresh(base)
    elif kind == "dict-keys":
        texts = dict.fromkeys(fresh(t) for t in base).keys()
    print([call(texts) == expected])
"""


@pytest.mark.parametrize("method", ["count", "encode"])
@pytest.mark.parametrize("kind", ["generator", "tuple", "list-subclass", "dict-keys", "mutated"])
def test_native_batch_owns_its_texts(kind: str, method: str) -> None:
    assert run_isolated(_OWNERSHIP_CHILD, [kind, method], timeout=600) == [True]


# -- arguments the engine cannot take: clear errors naming them ---------------------

VOCAB = b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda: lexmill.Tokenizer.from_tiktoken_bytes(
                VOCAB, "gpt2", special_tokens={"<x>": 2**40}
            ),
            ValueError,
            "special token '<x>': id 1099511627776 is not from 0 to 2147483647",
        ),
        (
            lambda: lexmill.Tokenizer.from_tiktoken_bytes(
                VOCAB, "gpt2", special_tokens={"<x>": -5}
            ),
            ValueError,
            "special token '<x>': id -5 is not from 0 to 2147483647",
        ),
        (
            lambda: lexmill.Tokenizer.from_tiktoken_bytes(
                VOCAB, "gpt2", special_tokens={"<x>": "5"}
            ),
            TypeError,
            "special token '<x>': the id must be an int",
        ),
        (
            # a long name quoted in the message is clipped between characters, not inside one
            lambda: lexmill.Tokenizer.from_tiktoken_bytes(
                VOCAB, "gpt2", special_tokens={"\u00e9" * 150: "5"}
            ),
            TypeError,
            "special token '" + "\u00e9" * 99,
        ),
        (lambda: lexmill.get_encoding("gpt2").token_to_id(5), TypeError, "not int"),
        (
            lambda: lexmill.get_encoding("gpt2").count_batch(["a"], num_threads=2**64),
            OverflowError,
            "num_threads is too large",
        ),
        (
            lambda: lexmill.get_encoding("gpt2")._core.encode_batch(["a"], (), (), 2**64),
            OverflowError,
            "num_threads is too large",
        ),
        (
            lambda: lexmill.get_encoding("gpt2")._core.count_batch(["a"], (), (), -(2**64)),
            ValueError,
            "num_threads must be at least 1",
        ),
        (
            lambda: lexmill.get_encoding("gpt2").count_batch(["a"], num_threads=2.0),
            TypeError,
            "num_threads must be an int",
        ),
    ],
    ids=[
        "special-id-too-large",
        "special-id-negative",
        "special-id-not-int",
        "special-name-clipped",
        "token-to-id-int",
        "threads-overflow",
        "threads-overflow-native",
        "threads-negative-native",
        "threads-float",
    ],
)
def test_bad_arguments_give_clear_errors(call, error: type, message: str) -> None:
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


@pytest.mark.parametrize("method", ["encode", "count"])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", (), (), ()), {}, "takes 3 arguments (4 given)"),
        (("a", ()), {}, "missing required argument 'disallowed_special'"),
        ((), {"allowed_special": (), "disallowed_special": ()}, "missing required argument 'text'"),
        (("a", (), ()), {"bogus": 1}, "unexpected keyword argument 'bogus'"),
        (("a", (), ()), {"text": "b"}, "multiple values for argument 'text'"),
        ((5, (), ()), {}, "expected str, got int"),
        (("a", 5, ()), {}, "not iterable"),
    ],
)
def test_native_encode_and_count_take_their_arguments_as_declared(
    method, args, kwargs, message
) -> None:
    native = getattr(lexmill.get_encoding("cl100k_base")._core, method)
    with pytest.raises(TypeError) as info:
        native(*args, **kwargs)
    assert message in str(info.value)


def test_native_encode_and_count_by_keyword() -> None:
    core = lexmill.get_encoding("cl100k_base")._core
    text = "hello <|endoftext|> world"
    expected = core.encode(text, "all", ())
    named = {"allowed_special": "all", "disallowed_special": ()}
    assert core.encode(text, **named) == expected
    assert core.encode(**named, text=text) == expected
    assert core.count(text, "all", disallowed_special=()) == len(expected)
    with pytest.raises(ValueError, match="endoftext"):
        core.count(text, frozenset(), "all")
    # Bound methods and the unbound form through the class both work.
    assert type(core).encode(core, text, "all", ()) == expected
    with pytest.raises(TypeError):
        type(core).count("not a tokenizer", text, "all", ())


def test_huge_thread_counts_are_capped_at_the_usable_cores() -> None:
    # A sampler thread counts the process's threads while the batch runs with the
    # interpreter lock released; uncapped, every text got its own thread.
    code = """
    import os, threading, lexmill
    tok = lexmill.get_encoding("cl100k_base")
    texts = ["hello world, " * 2000 + str(i) for i in range(3000)]
    expected = [tok.count(t) for t in texts[:50]]
    seen, done = [0], threading.Event()
    def sample():
        while not done.is_set():
            seen[0] = max(seen[0], len(os.listdir("/proc/self/task")))
    sampler = threading.Thread(target=sample)
    sampler.start()
    got = tok.count_batch(texts, num_threads=10**9)
    done.set()
    sampler.join()
    print([got[:50] == expected, seen[0] - 2, len(os.sched_getaffinity(0))])
    """
    same, workers, cores = run_isolated(code, [], timeout=600)
    assert same
    assert workers <= cores + 1


@pytest.mark.parametrize(
    ("kind", "reason"),
    [
        ("missing", "No such file or directory"),
        ("directory", "Is a directory"),
        ("unreadable", "Permission denied"),
    ],
)
@pytest.mark.parametrize("loader", ["json", "tiktoken"])
def test_files_that_cannot_be_opened_say_why(tmp_path, kind: str, reason: str, loader: str) -> None:
    path = tmp_path / "tok"
    if kind == "directory":
        path.mkdir()
    elif kind == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("root reads files whatever their mode")
        path.write_bytes(b"{}")
        path.chmod(0)
    if loader == "json":
        call, prefix = (
            lambda: _engine.Tokenizer.from_hf_json_file("t", os.fsencode(path)),
            "tokenizer.json",
        )
    else:
        call = lambda: _engine.Tokenizer.from_tiktoken_file("t", os.fsencode(path), "x", {})  # noqa: E731
        prefix = "tiktoken file"
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == f"cannot open {prefix}: {path} ({reason})"


@pytest.mark.parametrize(
    "text", ["", "Hello, world!", "caf\u00e9 \U0001f600 <|endoftext|>", "x" * 70000 + " y" * 600000]
)
def test_encode_to_numpy_gives_the_ids_as_int32(text: str) -> None:
    np = pytest.importorskip("numpy")
    tok = lexmill.get_encoding("o200k_base")
    got = tok.encode_to_numpy(text, disallowed_special=())
    assert got.dtype == np.int32 and got.ndim == 1
    assert got.tolist() == tok.encode(text, disallowed_special=())
    allowed = tok.encode_to_numpy(text, allowed_special="all")
    assert allowed.tolist() == tok.encode(text, allowed_special="all")
    if "<|endoftext|>" in text:
        with pytest.raises(ValueError, match="disallowed special token"):
            tok.encode_to_numpy(text)


# -- id lists ---------------------------------------------------------------------

ID_LISTS = {
    # under a thousand ids: an int object each
    "short": "the cat sat on the mat. " * 20,
    # many ids over a narrow range of the vocabulary: one shared int per distinct id
    "repeating words": " ".join(
        random.Random(5).choices(
            ["".join(random.Random(i).choices("abcdefghij", k=5)) for i in range(300)], k=5000
        )
    ),
    # a thousand ids spread over the whole vocabulary
    "spread ids": "".join(chr(0x4E00 + 7 * i) for i in range(2000)),
    # over a megabyte: encoded in parts on threads, one list over the parts
    "parts": " ".join(random.Random(6).choices(["alpha", "beta", "gamma", "délta"], k=400_000)),
}


@pytest.mark.parametrize("case", list(ID_LISTS))
def test_id_lists_hold_one_reference_per_element(case) -> None:
    # Ints are shared between elements and calls, and take their references in
    # one step per distinct id: each element must own exactly one, or dropping
    # the list leaks or frees too early.
    enc = lexmill.get_encoding("o200k_base")
    text = ID_LISTS[case]
    ids = enc.encode(text)
    assert ids == oracle("o200k_base").encode(text, disallowed_special=())
    if _has_numpy():
        assert ids == enc.encode_to_numpy(text).tolist()
    first: dict[int, int] = {}
    for x in ids:
        first.setdefault(x, x)
    del x
    probe = [v for v in first.values() if v > 256][:50]  # small ints are shared by Python itself
    assert probe
    held = {id(obj): sum(1 for y in ids if y is obj) for obj in probe}
    before = [sys.getrefcount(obj) for obj in probe]
    again = enc.encode(text)
    assert [sys.getrefcount(obj) for obj in probe] == [
        b + sum(1 for y in again if y is obj) for b, obj in zip(before, probe, strict=True)
    ]
    del again
    del ids
    assert [sys.getrefcount(obj) for obj in probe] == [
        b - held[id(obj)] for b, obj in zip(before, probe, strict=True)
    ]


@pytest.mark.parametrize("shape", ["batch", "call"])
def test_lists_filled_on_threads_hold_one_reference_per_element(tmp_path, shape) -> None:
    # A batch of more than a quarter of a million ids, or one call of more than a
    # million, is stored into its lists by several threads, which tally each int's
    # uses in tables the tokenizer keeps at zero between fills; ints not made before
    # are made before the threads store them. Every element must hold one reference,
    # on the first fill and the next, or dropping the lists leaks or frees too early.
    entries = [(bytes([b]), 1000 + b) for b in range(256)]  # each byte one id, none a small int
    tok = lexmill.Tokenizer.from_file(write_tiktoken(tmp_path / "r.tiktoken", entries), "gpt2")
    tok.encode("abc")  # three of the ints exist before the first fill
    rng = random.Random(4)
    texts = [
        "".join(rng.choice("abcdefgh xyz\n") for _ in range(rng.randrange(0, 700)))
        for _ in range(1200)
    ]
    texts[7:9] = ["", "é"]
    if shape == "call":
        texts = ["".join(texts) * 3]
        assert len(texts[0]) > 1 << 20
    for _ in range(2):
        out = tok.encode_batch(texts, num_threads=4) if shape == "batch" else [tok.encode(texts[0])]
        expected = [tok.encode_batch([t], num_threads=1)[0] for t in texts]
        assert out == expected
        assert sum(map(len, out)) > (300_000 if shape == "batch" else 1 << 20)
        del expected
        uses: dict[int, int] = {}
        probe = {}
        for ids in out:
            for x in ids:
                uses[id(x)] = uses.get(id(x), 0) + 1
                probe.setdefault(id(x), x)
        del ids, x
        assert len(probe) == 15  # one shared int per distinct id (é is two)
        before = {k: sys.getrefcount(v) for k, v in probe.items()}
        del out
        assert {k: sys.getrefcount(v) for k, v in probe.items()} == {
            k: before[k] - uses[k] for k in probe
        }


def test_engine_tokenizers_come_only_from_their_loaders() -> None:
    # An instance made by __new__ alone would hold a value never constructed, and
    # any method would read it (a crash, or a garbage vocabulary size).
    subclass = type("Sub", (_engine.Tokenizer,), {})
    for cls in (_engine.Tokenizer, subclass):
        with pytest.raises(TypeError):
            cls.__new__(cls)
        with pytest.raises(TypeError):
            cls()
    core = lexmill.get_encoding("gpt2")._core
    assert type(core) is _engine.Tokenizer
    assert core.encode("hi", (), ()) == [5303]


def _has_numpy() -> bool:
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def test_ints_kept_for_lists_die_with_their_tokenizer(tmp_path) -> None:
    # 300 byte tokens and ids far above Python's small ints
    entries = [(bytes([b]), 1000 + b) for b in range(256)]
    tok = lexmill.Tokenizer.from_file(write_tiktoken(tmp_path / "r.tiktoken", entries), "gpt2")
    ids = tok.encode("xyz " * 400)
    obj = ids[0]
    assert obj > 256
    same = sum(1 for y in ids if y is obj)
    del ids
    kept = sys.getrefcount(obj)
    del tok
    gc.collect()
    assert sys.getrefcount(obj) < kept  # the tokenizer's reference went with it
    assert same > 1


@needs_plain_memory
def test_far_off_special_ids_do_not_size_the_kept_ints(tmp_path) -> None:
    # The ints kept for lists are a table by id: a special token with a huge id
    # must get its int without the table growing to reach it.
    entries = [(bytes([b]), b) for b in range(256)]
    path = write_tiktoken(tmp_path / "r.tiktoken", entries)
    out = run_isolated(
        """
        import sys, lexmill
        def vm():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        base = vm()
        far = {"<|x|>": 2_000_000_000}
        toks = [lexmill.Tokenizer.from_file(sys.argv[1], "gpt2", special_tokens=far) for _ in "abc"]
        ids = [t.encode("ab<|x|>" * 600, allowed_special="all") for t in toks]
        print([vm() - base, ids[0][:3], ids[2][-1]])
        """,
        [path],
        timeout=120,
    )
    grown, head, last = out
    assert head == [97, 98, 2_000_000_000] and last == 2_000_000_000
    assert grown < 256 << 20
