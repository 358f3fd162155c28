"""Module surface and binding conventions: names, docstrings, argument rules, conversions."""

from __future__ import annotations

import array
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest
from conftest import write_hf_json, write_tiktoken

import lexmill_core

BPE = lexmill_core.BPETokenizer

MODULE_DOC = (
    "Lexmill C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor"
)
STANDARD_MODULE_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__cached__",
    "__builtins__",
}


def test_module_docstring() -> None:
    assert lexmill_core.__doc__ == MODULE_DOC
    assert "\u2014" in lexmill_core.__doc__


def test_module_holds_exactly_the_three_classes_in_registration_order() -> None:
    names = [n for n in vars(lexmill_core) if n not in STANDARD_MODULE_ATTRIBUTES]
    assert names == ["Compressor", "BPETokenizer", "WordPieceTokenizer"]
    for name in names:
        cls = getattr(lexmill_core, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "lexmill_core"
        assert cls.__doc__ is None


def test_static_method_docstrings() -> None:
    assert isinstance(vars(BPE)["from_hf_json"], staticmethod)
    assert isinstance(vars(BPE)["from_tiktoken_file"], staticmethod)
    hf_doc = BPE.from_hf_json.__doc__
    tt_doc = BPE.from_tiktoken_file.__doc__
    assert "Load from a HuggingFace tokenizer.json file" in hf_doc
    assert "Load from a tiktoken .tiktoken file" in tt_doc
    assert "tokenizer_json_path" in hf_doc
    assert "path" in tt_doc
    for name in ["encode", "decode", "count", "is_loaded"]:
        doc = getattr(BPE, name).__doc__ or ""
        assert "Load from" not in doc


@pytest.fixture
def loaded(tmp_path: Path) -> BPE:
    vocab = {"a": 97, "b": 98, "c": 1, "é": 233, "lo": -(2**31), "z": 0}
    return BPE.from_hf_json(write_hf_json(tmp_path / "tokenizer.json", vocab, ["l o"]))


def test_is_loaded() -> None:
    assert BPE().is_loaded() is False
    assert BPE().encode("a b") == [0, 1]


def test_loaded_from_either_file_is_loaded(tmp_path: Path, loaded: BPE) -> None:
    assert loaded.is_loaded() is True
    tiktoken = BPE.from_tiktoken_file(write_tiktoken(tmp_path / "t.tiktoken", [(b"a", 1)]))
    assert tiktoken.is_loaded() is True


def test_static_methods_accept_keyword_paths(tmp_path: Path) -> None:
    hf_path = write_hf_json(tmp_path / "tokenizer.json", {"a": 5})
    tt_path = write_tiktoken(tmp_path / "t.tiktoken", [(b"a", 6)])
    assert BPE.from_hf_json(tokenizer_json_path=hf_path).encode("a") == [5]
    assert BPE.from_tiktoken_file(path=tt_path).encode("a") == [6]
    # Also callable through an instance, as static methods are.
    assert BPE().from_hf_json(hf_path).encode("a") == [5]
    with pytest.raises(TypeError):
        BPE.from_hf_json(path=hf_path)
    with pytest.raises(TypeError):
        BPE.from_tiktoken_file(tokenizer_json_path=tt_path)
    with pytest.raises(TypeError):
        BPE.from_hf_json()
    with pytest.raises(TypeError):
        BPE.from_hf_json(hf_path, hf_path)


@pytest.mark.parametrize("method", ["encode", "count", "decode"])
@pytest.mark.parametrize("keyword", ["text", "ids", "arg0", "s"])
def test_text_and_ids_are_positional_only(loaded: BPE, method: str, keyword: str) -> None:
    value = [97] if method == "decode" else "a"
    with pytest.raises(TypeError):
        getattr(loaded, method)(**{keyword: value})


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.encode(),
        lambda t: t.encode("a", "b"),
        lambda t: t.count(),
        lambda t: t.decode(),
        lambda t: t.is_loaded(1),
        lambda t: BPE.encode(lexmill_core.Compressor(), "a"),
        lambda t: BPE.decode(lexmill_core.Compressor(), [1]),
        lambda t: BPE(1),
    ],
)
def test_wrong_argument_counts_and_instances(loaded: BPE, call) -> None:
    with pytest.raises(TypeError):
        call(loaded)


@pytest.mark.parametrize(
    "call",
    [
        "BPETokenizer.encode(None, 'a')",
        "BPETokenizer.count(None, 'a')",
        "BPETokenizer.decode(None, [1])",
        "BPETokenizer.is_loaded(None)",
        "Compressor.compress(None, 'a')",
        "Compressor.decompress(None, 'a')",
        "WordPieceTokenizer.encode(None, 'a')",
        "WordPieceTokenizer.count(None, 'a')",
        "WordPieceTokenizer.decode(None, [1])",
    ],
)
def test_none_is_not_an_instance(call: str) -> None:
    # Run apart: a None that slipped through as the instance would crash the process.
    code = (
        f"from lexmill_core import *\ntry:\n    {call}\nexcept TypeError:\n    print('TypeError')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "TypeError\n"), proc.stderr[-2000:]


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


@pytest.mark.parametrize("text", ["a lob\u00e9 c", "", "\x00a\x00", "_a_"])
def test_text_types_are_equivalent(loaded: BPE, text: str) -> None:
    raw = text.encode("utf-8")
    expected = loaded.encode(text)
    for variant in [raw, bytearray(raw), BytesSub(raw), BytearraySub(raw)]:
        assert loaded.encode(variant) == expected
        assert loaded.count(variant) == len(expected)
        assert BPE().encode(variant) == BPE().encode(text)


def test_paths_accept_bytes_and_bytearray(tmp_path: Path) -> None:
    path = write_hf_json(tmp_path / "tokenizer.json", {"a": 5})
    for variant in [path.encode(), bytearray(path.encode()), BytesSub(path.encode())]:
        assert BPE.from_hf_json(variant).encode("a") == [5]
    with pytest.raises(TypeError):
        BPE.from_hf_json(Path(path))
    with pytest.raises(TypeError):
        BPE.from_hf_json(None)


@pytest.mark.parametrize(
    "bad", [None, 1, 1.5, ["a"], "\ud800", "a\udfffb", memoryview(b"a"), Path("a")]
)
def test_unconvertible_text_raises_type_error(loaded: BPE, bad) -> None:
    for method in [loaded.encode, loaded.count, BPE().encode]:
        with pytest.raises(TypeError):
            method(bad)


def test_lone_surrogate_path_raises_type_error() -> None:
    with pytest.raises(TypeError):
        BPE.from_hf_json("/tmp/\ud800.json")
    with pytest.raises(TypeError):
        BPE.from_tiktoken_file("/tmp/\udc80.tiktoken")


def _generator():
    yield 97
    yield 98


class IndexLike:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


@pytest.mark.parametrize(
    "ids, expected",
    [
        ([97, 98], "ab"),
        ((97, 98), "ab"),
        (bytearray(b"ab"), "ab"),
        (range(97, 99), "ab"),
        (_generator(), "ab"),
        (map(int, ["97", "98"]), "ab"),
        ({97: "x", 98: "y"}.keys(), "ab"),
        ({"x": 97, "y": 98}.values(), "ab"),
        (array.array("i", [97, 98]), "ab"),
        ({97}, "a"),
        (frozenset([98]), "b"),
        ([-(2**31)], "lo"),
        ([2**31 - 1], ""),
        ([True, False], "cz"),
        ([IndexLike(97)], "a"),
        ([Decimal("97.9"), Fraction(197, 2)], "ab"),
        ([], ""),
        ((i for i in []), ""),
    ],
    ids=lambda v: type(v).__name__,
)
def test_decode_accepts_integer_sequences(loaded: BPE, ids, expected: str) -> None:
    assert loaded.decode(ids) == expected


@pytest.mark.parametrize(
    "make_ids",
    [
        lambda: zip([97], [98], strict=True),
        lambda: {97: "a"},
        lambda: {97: "a"}.items(),
        lambda: iter([97, 98]),
        lambda: "ab",
        lambda: b"ab",
        lambda: BytesSub(b"ab"),
        lambda: None,
        lambda: 97,
        lambda: [97.0],
        lambda: [1.5],
        lambda: ["97"],
        lambda: [None],
        lambda: [2**31],
        lambda: [-(2**31) - 1],
        lambda: [Decimal(2**31)],
        lambda: [97, "x"],
        lambda: [[97]],
    ],
    ids=lambda make: type(make()).__name__,
)
def test_decode_refuses_other_arguments(loaded: BPE, make_ids) -> None:
    # Fresh objects for each call: a refused zip may still have been consumed.
    with pytest.raises(TypeError):
        loaded.decode(make_ids())
    with pytest.raises(TypeError):
        BPE().decode(make_ids())


class Boom(Exception):
    pass


class BadLength:
    def __len__(self) -> int:
        raise Boom("from __len__")

    def __getitem__(self, i: int) -> int:
        return 97


class BadItem:
    def __len__(self) -> int:
        return 2

    def __getitem__(self, i: int) -> int:
        if i == 0:
            return 97
        raise Boom("from __getitem__")


def _failing_generator():
    yield 97
    raise Boom("from the generator")


@pytest.mark.parametrize(
    "make_ids, message",
    [
        (_failing_generator, "from the generator"),
        (BadLength, "from __len__"),
        (BadItem, "from __getitem__"),
    ],
)
def test_decode_propagates_errors_of_the_argument(loaded: BPE, make_ids, message: str) -> None:
    with pytest.raises(Boom, match=message):
        loaded.decode(make_ids())


def test_decode_result_must_be_utf8(tmp_path: Path) -> None:
    tok = BPE.from_tiktoken_file(write_tiktoken(tmp_path / "t.tiktoken", [(b"\xc3", 1)]))
    with pytest.raises(UnicodeDecodeError):
        tok.decode([1])
    with pytest.raises(UnicodeDecodeError):
        tok.decode(bytearray([1]))


def test_no_new_attributes(tmp_path: Path, loaded: BPE) -> None:
    vocab_txt = tmp_path / "vocab.txt"
    vocab_txt.write_text("[PAD]\nhello\n")
    for obj in [
        BPE(),
        loaded,
        lexmill_core.Compressor(),
        lexmill_core.WordPieceTokenizer(str(vocab_txt)),
    ]:
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(AttributeError):
            obj.encode = None


def test_python_subclass_instances_are_accepted(loaded: BPE) -> None:
    class Sub(BPE):
        pass

    sub = Sub()
    assert sub.is_loaded() is False
    assert sub.encode("a b c") == [0, 1, 2]
    assert BPE.encode(sub, "x") == [0]


def test_unnamed_parameters_show_as_arg0() -> None:
    for name in ["encode", "decode", "count"]:
        assert "arg0" in getattr(BPE, name).__doc__
