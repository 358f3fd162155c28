"""Object lifetimes and leaks.

Creating and dropping many objects of each class, failing many loads and
calling every method many times must leave resident memory flat, and no
native object may keep a Python object (its own instance, an argument, a
result) alive.
"""

from __future__ import annotations

import ctypes
import gc
import os
import sys
import weakref
from pathlib import Path

import pytest

import lexmill_core

BPE = lexmill_core.BPETokenizer
WordPiece = lexmill_core.WordPieceTokenizer
Compressor = lexmill_core.Compressor


def _under_address_sanitizer() -> bool:
    # The sanitizer keeps freed memory in quarantine and grows its shadow
    # memory, so resident size says nothing there; the loops still run, as
    # use-after-free and double-free checks.
    return hasattr(ctypes.CDLL(None), "__asan_init")


SANITIZED = _under_address_sanitizer()
ROUNDS = 2_000 if SANITIZED else 100_000
WARM_UP = 200 if SANITIZED else 10_000
# 100,000 rounds turn a leak of 84 bytes per round into 8 MiB; real growth of a
# loop that frees what it allocates is zero once the allocator has warmed up.
GROWTH_LIMIT = 8 * 2**20

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def growth_over_rounds(action) -> int:
    for _ in range(WARM_UP):
        action()
    gc.collect()
    before = resident_bytes()
    for _ in range(ROUNDS):
        action()
    gc.collect()
    return resident_bytes() - before


def assert_flat(action) -> None:
    grown = growth_over_rounds(action)
    if SANITIZED:
        return
    assert grown < GROWTH_LIMIT, f"resident memory grew by {grown / 2**20:.1f} MiB"


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> dict[str, str]:
    d: Path = tmp_path_factory.mktemp("memory")
    contents = {
        "json": b'{"model": {"vocab": {"a": 0, "b": 1, "ab": 2, "\\u00e9": 3}, "merges": ["a b"]}}',
        "tiktoken": b"YQ== 0\nYg== 1\nYWI= 2\nww== 3\n",  # id 3: a lone lead byte
        "vocab": b"[PAD]\na\nb\n##b\n",
        "bad_json": b'{"model": {"vocab": {"a": 0, "b": 1}',
        "json_type_error": b'{"model": {"vocab": {"a": 0}, "merges": [["a", "b"]]}}',
        "json_no_vocab": b'{"model": {"vocab": {}, "merges": ["a b"]}}',
        "tiktoken_bad_rank": b"YQ== 0\nYg== x\n",
        "tiktoken_huge_rank": b"YQ== 0\nYg== 99999999999\n",
        "tiktoken_no_entries": b"\n\nno-blank\n",
        "empty": b"",
        "not_utf8_vocab": b"\xff\xfe\n",
    }
    paths = {}
    for name, data in contents.items():
        path = d / name
        path.write_bytes(data)
        paths[name] = str(path)
    paths["missing"] = str(d / "missing")
    paths["directory"] = str(d)
    return paths


def failing(call, *args):
    def action():
        try:
            call(*args)
        except (RuntimeError, ValueError, IndexError, TypeError, UnicodeDecodeError):
            pass
        else:
            raise AssertionError("the call was expected to fail")

    return action


# --------------------------------------------------------------------------
# Creating and dropping objects


CONSTRUCTIONS = {
    "Compressor()": lambda f: Compressor,
    "BPETokenizer()": lambda f: BPE,
    "from_hf_json": lambda f: lambda: BPE.from_hf_json(f["json"]),
    "from_tiktoken_file": lambda f: lambda: BPE.from_tiktoken_file(f["tiktoken"]),
    "WordPieceTokenizer": lambda f: lambda: WordPiece(f["vocab"]),
}


@pytest.mark.parametrize("name", CONSTRUCTIONS)
def test_creating_and_dropping_objects_leaves_memory_flat(files, name: str) -> None:
    make = CONSTRUCTIONS[name](files)
    assert_flat(make)


FAILED_LOADS = {
    "json missing": (BPE.from_hf_json, "missing"),
    "json directory": (BPE.from_hf_json, "directory"),
    "json parse error": (BPE.from_hf_json, "bad_json"),
    "json empty file": (BPE.from_hf_json, "empty"),
    "json type error": (BPE.from_hf_json, "json_type_error"),
    "json without vocab": (BPE.from_hf_json, "json_no_vocab"),
    "tiktoken missing": (BPE.from_tiktoken_file, "missing"),
    "tiktoken bad rank": (BPE.from_tiktoken_file, "tiktoken_bad_rank"),
    "tiktoken huge rank": (BPE.from_tiktoken_file, "tiktoken_huge_rank"),
    "tiktoken without entries": (BPE.from_tiktoken_file, "tiktoken_no_entries"),
    "vocab missing": (WordPiece, "missing"),
    "vocab directory": (WordPiece, "directory"),
    "vocab empty": (WordPiece, "empty"),
}


@pytest.mark.parametrize("name", FAILED_LOADS)
def test_failed_loads_leave_memory_flat(files, name: str) -> None:
    loader, file = FAILED_LOADS[name]
    assert_flat(failing(loader, files[file]))


# --------------------------------------------------------------------------
# Calling methods: arguments converted in, results converted out, exceptions
# raised on the way back.


@pytest.fixture(scope="module")
def objects(files) -> dict[str, object]:
    return {
        "json": BPE.from_hf_json(files["json"]),
        "tiktoken": BPE.from_tiktoken_file(files["tiktoken"]),
        "empty": BPE(),
        "wordpiece": WordPiece(files["vocab"]),
        "bad_wordpiece": WordPiece(files["not_utf8_vocab"]),
        "compressor": Compressor(),
    }


TEXT = "ab ab\u00e9 a_b  x " * 8
IDS = list(range(-2, 5)) * 8

CALLS = {
    "bpe encode": lambda o: lambda: o["json"].encode(TEXT),
    "bpe encode bytes": lambda o: lambda: o["json"].encode(TEXT.encode()),
    "bpe count": lambda o: lambda: o["json"].count(TEXT),
    "bpe decode": lambda o: lambda: o["json"].decode(IDS),
    "bpe decode generator": lambda o: lambda: o["json"].decode(i for i in IDS),
    "tiktoken encode": lambda o: lambda: o["tiktoken"].encode(TEXT),
    "empty encode": lambda o: lambda: o["empty"].encode(TEXT),
    "wordpiece encode": lambda o: lambda: o["wordpiece"].encode(TEXT),
    "wordpiece count": lambda o: lambda: o["wordpiece"].count(TEXT),
    "wordpiece decode": lambda o: lambda: o["wordpiece"].decode(IDS),
    "compress": lambda o: lambda: o["compressor"].compress("as  soon as possible\r\n" * 8),
    "decompress": lambda o: lambda: o["compressor"].decompress(" ASAP to FYI " * 8),
    # Failures on the way in and on the way out.
    "decode not utf-8": lambda o: failing(o["bad_wordpiece"].decode, [0]),
    "bpe decode cut sequence": lambda o: failing(o["tiktoken"].decode, [0, 3]),
    "compress bytes not utf-8": lambda o: failing(o["compressor"].compress, b"a \xff b"),
    "decode float": lambda o: failing(o["json"].decode, [1, 2, 0.5]),
    "decode too big": lambda o: failing(o["wordpiece"].decode, [1, 2**31]),
    "encode none": lambda o: failing(o["json"].encode, None),
    "encode lone surrogate": lambda o: failing(o["wordpiece"].encode, "a\ud800b"),
    "encode keyword": lambda o: failing(lambda: o["json"].encode(text="a")),
}


@pytest.mark.parametrize("name", CALLS)
def test_repeated_calls_leave_memory_flat(objects, name: str) -> None:
    assert_flat(CALLS[name](objects))


# --------------------------------------------------------------------------
# Nothing keeps Python objects alive


INSTANCES = {
    "Compressor": lambda f: Compressor(),
    "BPETokenizer()": lambda f: BPE(),
    "from_hf_json": lambda f: BPE.from_hf_json(f["json"]),
    "from_tiktoken_file": lambda f: BPE.from_tiktoken_file(f["tiktoken"]),
    "WordPieceTokenizer": lambda f: WordPiece(f["vocab"]),
}


def exercise(obj) -> None:
    if isinstance(obj, Compressor):
        obj.decompress(obj.compress("by the way  x"))
    else:
        obj.decode(obj.encode("ab a"))
        obj.count("ab")


@pytest.mark.parametrize("name", INSTANCES)
def test_instance_dies_with_its_last_reference(files, name: str) -> None:
    refs = []
    for _ in range(100):
        obj = INSTANCES[name](files)
        exercise(obj)
        refs.append(weakref.ref(obj))
    del obj
    # Reference counting alone must free them: no cycle, no hidden owner.
    assert [r for r in refs if r() is not None] == []


@pytest.mark.parametrize("base", [Compressor, BPE, WordPiece], ids=lambda c: c.__name__)
def test_python_subclass_in_a_cycle_is_collected(files, base) -> None:
    class Sub(base):  # type: ignore[misc, valid-type]
        pass

    def make():
        return Sub(files["vocab"]) if base is WordPiece else Sub()

    refs = []
    for _ in range(100):
        obj = make()
        obj.me = obj
        exercise(obj)
        refs.append(weakref.ref(obj))
    del obj
    gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_subclass_cycles_free_native_objects(files) -> None:
    class Sub(WordPiece):
        pass

    def cyclic():
        obj = Sub(files["vocab"])
        obj.me = obj

    # Only the cycle collector frees these; it runs on its own as they pile up.
    assert_flat(cyclic)


def test_arguments_and_results_keep_no_extra_references(objects, files) -> None:
    text = "ab ab \u00e9 " * 4 + str(id(objects))  # a fresh, unshared string
    text_bytes = text.encode()
    ids = [0, 1, 2, -1, 10**6 + 7]  # the last int is not a cached small int
    big = ids[-1]
    path = files["missing"] + "-" + str(id(text))
    tracked = [text, text_bytes, ids, big, path]
    before = [sys.getrefcount(o) for o in tracked]
    for _ in range(1000):
        for name in ("json", "tiktoken", "empty", "wordpiece"):
            tok = objects[name]
            tok.encode(text)
            tok.encode(text_bytes)
            tok.count(text)
            tok.decode(ids)
        objects["compressor"].compress(text)
        objects["compressor"].decompress(text_bytes)
        for loader in (BPE.from_hf_json, BPE.from_tiktoken_file, WordPiece):
            try:
                loader(path)
            except RuntimeError:
                pass
    after = [sys.getrefcount(o) for o in tracked]
    assert after == before


def test_results_are_new_objects_owned_only_by_the_caller(objects) -> None:
    tok = objects["json"]
    result = tok.encode("ab a b")
    assert sys.getrefcount(result) == 2  # the name and the call's argument
    text = tok.decode(result)
    assert sys.getrefcount(text) == 2
    # Two calls never share a result object.
    assert tok.encode("ab a b") is not result
    assert tok.encode("ab a b") == result
