"""WordPieceTokenizer: loader, encode, count and decode against the pure-Python model."""

from __future__ import annotations

from pathlib import Path

import pytest
from conftest import run_isolated
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from ref_wordpiece import UNK_ID, RefWordPiece, parse_vocab

import lexmill_core
from lexmill_core import WordPieceTokenizer

WHITESPACE = [b" ", b"\t", b"\n", b"\x0b", b"\x0c", b"\r"]

# The vocabulary of the worked examples: ids 0-5 serve decode, id 6 shows that the
# longest continuation wins.
EXAMPLE_VOCAB = [b"hello", b"##,", b"un", b"##aff", b"##able", b",", b"##a"]


def write_vocab(directory: Path, content: bytes, name: str = "vocab.txt") -> str:
    path = directory / name
    path.write_bytes(content)
    return str(path)


def lines_to_bytes(lines: list[bytes]) -> bytes:
    return b"".join(line + b"\n" for line in lines)


def assert_decodes_like(tok: WordPieceTokenizer, ref: RefWordPiece, ids: list[int]) -> None:
    expected = ref.decode(ids)
    try:
        expected_text = expected.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            tok.decode(ids)
    else:
        assert tok.decode(ids) == expected_text


# ---------------------------------------------------------------------------------------------
# Worked examples and edge cases


@pytest.fixture(scope="module")
def example_paths(tmp_path_factory) -> str:
    return write_vocab(tmp_path_factory.mktemp("example"), lines_to_bytes(EXAMPLE_VOCAB))


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("Hello, hello, unaffable!", [100, 0, 1, 100]),
        ("unaffable", [2, 3, 4]),
        (", ,", [5, 5]),
        ("hello,", [0, 1]),
        ("Hello", [100]),
        ("", []),
        (" \t\n\x0b\x0c\r", []),
        ("  hello\x0b,\x0cunaffable\r\n", [0, 5, 2, 3, 4]),
        # Non-ASCII spaces do not separate words.
        ("hello\u00a0hello", [100]),
        ("hello\u3000,", [100]),
        # A word that starts with the continuation bytes is looked up without an extra prefix.
        ("##a", [6]),
        ("##aff", [3]),
        ("##aff##a", [100]),
        ("un##a", [100]),
    ],
)
def test_encode_examples(example_paths: str, text: str, expected: list[int]) -> None:
    tok = WordPieceTokenizer(example_paths)
    assert tok.encode(text) == expected
    assert tok.count(text) == len(expected)


@pytest.mark.parametrize(
    ("ids", "expected"),
    [
        ([2, 3, 4], "unaffable"),
        ([0, 5, 2, 3], "hello , unaff"),
        ([0, 1], "hello,"),
        ([100, 0, 99, -1], "hello"),
        ([3, 0], "aff hello"),
        ([], ""),
        ([100, 7, -1, 2**31 - 1, -(2**31)], ""),
        ([1], ","),
        ([5, 1, 1, 5], ",,, ,"),
        ([0, 0], "hello hello"),
    ],
)
def test_decode_examples(example_paths: str, ids: list[int], expected: str) -> None:
    assert WordPieceTokenizer(example_paths).decode(ids) == expected


def test_decode_does_not_invert_encode(example_paths: str) -> None:
    tok = WordPieceTokenizer(example_paths)
    assert tok.decode(tok.encode("Hello, hello, unaffable!")) == "hello,"


# Each row: vocab.txt bytes, then (text -> ids) checks, then (ids -> text) checks.
LOADER_CASES = {
    "empty line keeps its id": (b"a\n\nb\n", [("a b", [0, 2])], [([1], ""), ([0, 1, 2], "a b")]),
    "crlf lines keep the carriage return": (
        b"a\r\nb\r\n",
        [("a", [100]), ("a\r", [100]), ("b", [100])],
        [([0], "a\r"), ([0, 1], "a\r b\r")],
    ),
    "no final line feed": (b"a\nb", [("b", [1]), ("a b a", [0, 1, 0])], [([1], "b")]),
    "repeated token: last id wins": (
        b"x\nx\n",
        [("x", [1])],
        [([0], "x"), ([1], "x"), ([0, 1], "x x")],
    ),
    "leading blank is stored": (b" a\nb\n", [("a", [100])], [([0], " a"), ([1, 0], "b  a")]),
    "trailing blank is stored": (b"a \nb\n", [("a", [100])], [([0], "a "), ([0, 1], "a  b")]),
    "several line feeds before the first token": (
        b"\n\n\nz\n\n",
        [("z", [3])],
        [([0, 1, 2, 3, 4, 5], "z")],
    ),
    "unk id is emitted without a token 100": (
        lines_to_bytes([b"w%d" % i for i in range(100)]),
        [("w5 nope w99", [5, 100, 99])],
        [([100], ""), ([5, 100, 99], "w5 w99")],
    ),
    "token 100 decodes when present": (
        lines_to_bytes([b"w%d" % i for i in range(100)] + [b"[UNK]"]),
        [("[UNK] nope", [100, 100])],
        [([100], "[UNK]"), ([100, 100], "[UNK] [UNK]")],
    ),
    "no-break space joins words": (
        b"a\n##b\n##\xc2\xa0b\n",
        [("a\u00a0b", [0, 2]), ("a b", [0, 100])],
        [([0, 2], "a\u00a0b")],
    ),
    "nul byte is an ordinary byte": (
        b"a\n##\x00\n##b\n\x00\n",
        [("a\x00b", [0, 1, 2]), ("\x00\x00", [3, 1]), ("\x00a", [100])],
        [([0, 1, 2], "a\x00b"), ([3], "\x00")],
    ),
    "candidates may end inside a character": (
        b"\xc3\n##\xa9\n",
        [("\u00e9", [0, 1]), ("\u00fc", [100]), ("\u00f1", [100])],
        [([0, 1], "\u00e9")],
    ),
    "partial match yields a single unk": (
        b"hel\n##lo\nx\n",
        [("hello!", [100]), ("hello", [0, 1]), ("x hello! x", [2, 100, 2])],
        [],
    ),
    "no backtracking to a shorter first piece": (
        b"ab\na\n##bc\n",
        [("abc", [100]), ("a", [1])],
        [],
    ),
    "case matters": (b"hello\n", [("Hello", [100]), ("HELLO hello", [100, 0])], []),
    "a token of two hashes is a word of its own": (
        b"##\na\n##x\n",
        [("##", [0]), ("##x", [2]), ("a##", [100])],
        [([1, 0], "a ##"), ([0], "##"), ([1, 2], "ax"), ([2, 1], "x a")],
    ),
}


@pytest.mark.parametrize("case", LOADER_CASES.values(), ids=LOADER_CASES.keys())
def test_vocab_loader_and_round_trips(tmp_path: Path, case) -> None:
    content, encodes, decodes = case
    tok = WordPieceTokenizer(write_vocab(tmp_path, content))
    for text, ids in encodes:
        assert tok.encode(text) == ids, text
        assert tok.count(text) == len(ids)
    for ids, text in decodes:
        assert tok.decode(ids) == text, ids


@pytest.mark.parametrize("content", [b"", b"\n", b"\n\n\n\n"], ids=["zero bytes", "lf", "lfs"])
def test_empty_vocab_is_rejected(tmp_path: Path, content: bytes) -> None:
    path = write_vocab(tmp_path, content)
    with pytest.raises(RuntimeError) as info:
        WordPieceTokenizer(path)
    assert str(info.value) == "vocab.txt is empty: " + path


@pytest.mark.parametrize(
    "make_path",
    [
        lambda tmp: "/no/such/dir/vocab.txt",
        lambda tmp: str(tmp / "missing.txt"),
        lambda tmp: "",
        # A directory opens on some platforms yet cannot be read as a file.
        lambda tmp: str(tmp),
    ],
    ids=["absolute", "missing file", "empty path", "directory"],
)
def test_unopenable_vocab(tmp_path: Path, make_path) -> None:
    path = make_path(tmp_path)
    with pytest.raises(RuntimeError) as info:
        WordPieceTokenizer(path)
    assert str(info.value) == "Cannot open vocab.txt: " + path


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_path_with_nul_does_not_open_its_prefix(tmp_path: Path, as_bytes: bool) -> None:
    real = write_vocab(tmp_path, b"a\nb\n")
    path = real + "\x00junk"
    with pytest.raises(RuntimeError) as info:
        WordPieceTokenizer(path.encode() if as_bytes else path)
    assert str(info.value).startswith("Cannot open vocab.txt: ")


# ---------------------------------------------------------------------------------------------
# Python surface


@pytest.fixture(scope="module")
def small_tok(tmp_path_factory) -> WordPieceTokenizer:
    return WordPieceTokenizer(
        write_vocab(tmp_path_factory.mktemp("small"), lines_to_bytes(EXAMPLE_VOCAB))
    )


def test_path_by_keyword_and_as_bytes(tmp_path: Path) -> None:
    path = write_vocab(tmp_path, lines_to_bytes(EXAMPLE_VOCAB))
    for tok in (
        WordPieceTokenizer(vocab_txt_path=path),
        WordPieceTokenizer(path.encode()),
        WordPieceTokenizer(bytearray(path.encode())),
    ):
        assert tok.encode("unaffable") == [2, 3, 4]


@pytest.mark.parametrize(
    "call",
    [
        lambda: WordPieceTokenizer(),
        lambda: WordPieceTokenizer(None),
        lambda: WordPieceTokenizer(Path("vocab.txt")),
        lambda: WordPieceTokenizer(path="vocab.txt"),
        lambda: WordPieceTokenizer("\ud800"),
    ],
    ids=["no argument", "none", "pathlib", "wrong keyword", "lone surrogate"],
)
def test_constructor_rejects_bad_arguments(call) -> None:
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    ("method", "keyword", "value"),
    [
        ("encode", "arg0", "hello"),
        ("encode", "text", "hello"),
        ("count", "arg0", "hello"),
        ("count", "text", "hello"),
        ("decode", "arg0", [0]),
        ("decode", "ids", [0]),
    ],
)
def test_methods_are_positional_only(small_tok, method: str, keyword: str, value) -> None:
    with pytest.raises(TypeError):
        getattr(small_tok, method)(**{keyword: value})


@pytest.mark.parametrize(
    ("method", "arg"),
    [
        ("encode", None),
        ("encode", 5),
        ("encode", "x\udcff"),
        ("count", None),
        ("count", ["hello"]),
        ("decode", "hello"),
        ("decode", b"\x00"),
        ("decode", None),
        ("decode", 0),
        ("decode", [0.0]),
        ("decode", ["0"]),
        ("decode", [2**31]),
        ("decode", [-(2**31) - 1]),
        ("decode", {0: 1}),
        ("decode", iter([0])),
    ],
)
def test_methods_reject_unconvertible_arguments(small_tok, method: str, arg) -> None:
    with pytest.raises(TypeError):
        getattr(small_tok, method)(arg)


@pytest.mark.parametrize(
    ("ids", "expected"),
    [
        ((2, 3, 4), "unaffable"),
        (range(2, 5), "unaffable"),
        ((i for i in [0, 1]), "hello,"),
        (bytearray(b"\x00\x01"), "hello,"),
        ([True, False], ", hello"),
        ({0: "x"}.keys(), "hello"),
        (map(int, ["2", "3"]), "unaff"),
    ],
    ids=["tuple", "range", "generator", "bytearray", "bools", "dict keys", "map"],
)
def test_decode_accepts_integer_iterables(small_tok, ids, expected: str) -> None:
    assert small_tok.decode(ids) == expected


def test_methods_carry_only_signature_lines() -> None:
    assert not WordPieceTokenizer.__doc__
    for name in ("__init__", "encode", "decode", "count"):
        doc = getattr(WordPieceTokenizer, name).__doc__ or ""
        lines = [line for line in doc.splitlines() if line.strip()]
        assert len(lines) == 1, (name, doc)
        assert lines[0].startswith(name + "("), (name, doc)
    assert "vocab_txt_path" in WordPieceTokenizer.__init__.__doc__


def test_registered_in_module() -> None:
    assert lexmill_core.WordPieceTokenizer is WordPieceTokenizer
    for name in ("encode", "decode", "count"):
        assert callable(getattr(WordPieceTokenizer, name))
    assert not hasattr(WordPieceTokenizer, "from_file")


# ---------------------------------------------------------------------------------------------
# Generated vocabularies and texts against the model

# Bytes chosen to collide often: the continuation marker's own byte, a NUL, a character
# split into its two bytes, a byte that is never valid UTF-8 and a no-break space.
WORD_PIECES = [
    b"a",
    b"b",
    b"ab",
    b"#",
    b"##",
    b"\x00",
    "é".encode(),
    b"\xc3",
    b"\xa9",
    "日".encode(),
    b"\xff",
    b"\xc2\xa0",
]
# Tokens may also hold bytes that never occur inside a word.
TOKEN_PIECES = [*WORD_PIECES, b" ", b"\r", b"\t"]

tokens = st.builds(
    lambda prefix, body: prefix + body,
    st.sampled_from([b"", b"", b"##"]),
    st.lists(st.sampled_from(TOKEN_PIECES), min_size=1, max_size=3).map(b"".join),
)
# Single pieces with and without the prefix make whole words splittable often enough.
SINGLES = [*WORD_PIECES, *(b"##" + piece for piece in WORD_PIECES)]
vocab_lines = st.builds(
    lambda extra, singles: extra + singles,
    st.lists(st.one_of(tokens, st.sampled_from([b"", b"##", b"#", b"a", b"##a"])), max_size=12),
    st.lists(
        st.sampled_from([True, True, True, False]), min_size=len(SINGLES), max_size=len(SINGLES)
    ).map(lambda keep: [piece for piece, kept in zip(SINGLES, keep, strict=True) if kept]),
).flatmap(
    # Repeat some lines so that the last-wins rule gets exercised.
    lambda lines: st.lists(st.sampled_from(lines or [b""]), max_size=5).map(
        lambda extra: lines + extra
    )
)


@st.composite
def vocab_files(draw) -> bytes:
    lines = draw(st.permutations(draw(vocab_lines)))
    endings = draw(st.lists(st.sampled_from([b"\n", b"\n", b"\n", b"\r\n"]), min_size=len(lines)))
    content = b"".join(line + end for line, end in zip(lines, endings, strict=False))
    if draw(st.booleans()) and content.endswith(b"\n"):
        content = content[:-1]
    return content


words = st.lists(st.sampled_from(WORD_PIECES), min_size=1, max_size=5).map(b"".join)
whitespace_runs = st.lists(st.sampled_from(WHITESPACE), min_size=1, max_size=3).map(b"".join)


@st.composite
def texts(draw) -> bytes:
    parts = draw(st.lists(words, max_size=8))
    out = draw(st.sampled_from([b"", b" ", b"\r\n"]))
    for word in parts:
        out += word + draw(whitespace_runs)
    if parts and draw(st.booleans()):
        out = out.rstrip()
    return out


def _encode_all_ways(tok: WordPieceTokenizer, text: bytes) -> list[list[int]]:
    results = [tok.encode(text), tok.encode(bytearray(text))]
    try:
        as_str = text.decode("utf-8")
    except UnicodeDecodeError:
        pass
    else:
        results.append(tok.encode(as_str))
    return results


@settings(
    max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(content=vocab_files(), sample_texts=st.lists(texts(), min_size=1, max_size=6))
def test_encode_matches_model(tmp_path: Path, content: bytes, sample_texts: list[bytes]) -> None:
    vocab, id_to_token = parse_vocab(content)
    path = write_vocab(tmp_path, content)
    if not vocab:
        with pytest.raises(RuntimeError, match="^vocab.txt is empty: "):
            WordPieceTokenizer(path)
        return
    tok = WordPieceTokenizer(path)
    ref = RefWordPiece(vocab, id_to_token)
    for text in sample_texts:
        expected = ref.encode(text)
        for got in _encode_all_ways(tok, text):
            assert got == expected, text
        assert tok.count(text) == len(expected)
        assert tok.count(bytes(text)) == len(tok.encode(text))


@settings(
    max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    content=vocab_files(),
    id_lists=st.lists(
        st.lists(
            st.one_of(
                st.integers(-3, 40),
                st.sampled_from([UNK_ID, -(2**31), 2**31 - 1, 10**6]),
            ),
            max_size=10,
        ),
        min_size=1,
        max_size=6,
    ),
)
def test_decode_matches_model(tmp_path: Path, content: bytes, id_lists: list[list[int]]) -> None:
    vocab, id_to_token = parse_vocab(content)
    if not vocab:
        return
    ref = RefWordPiece(vocab, id_to_token)
    tok = WordPieceTokenizer(write_vocab(tmp_path, content))
    for ids in id_lists:
        assert_decodes_like(tok, ref, ids)
    # Every id of the file, in order and reversed.
    every_id = list(range(-1, content.count(b"\n") + 2))
    assert_decodes_like(tok, ref, every_id)
    assert_decodes_like(tok, ref, every_id[::-1])


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(content=vocab_files(), text=texts())
def test_decode_of_encode_matches_model(tmp_path: Path, content: bytes, text: bytes) -> None:
    vocab, id_to_token = parse_vocab(content)
    if not vocab:
        return
    ref = RefWordPiece(vocab, id_to_token)
    tok = WordPieceTokenizer(write_vocab(tmp_path, content))
    assert_decodes_like(tok, ref, ref.encode(text))


# ---------------------------------------------------------------------------------------------
# Huge inputs. Each runs in a child process with a generous timeout: a hang or a crash fails
# the one test instead of the session.

LONG_WORD_CODE = """
    import sys
    from lexmill_core import WordPieceTokenizer
    tok = WordPieceTokenizer(sys.argv[1])
    n = 10**6
    ids = tok.encode(b"a" * n)
    bad = tok.encode("a" * (n - 1) + "b")
    spaced = tok.encode(" " * n + "a" + "\\t\\r\\n" * n + "a" + "\\x0b" * n)
    print(repr((len(ids), ids[0], sorted(set(ids[1:])), tok.count(b"a" * n), bad, spaced)))
"""


def test_million_byte_word(tmp_path: Path) -> None:
    path = write_vocab(tmp_path, b"[PAD]\n##a\na\n")
    length, first, rest, count, bad, spaced = run_isolated(LONG_WORD_CODE, [path], timeout=120)
    assert (length, first, rest, count) == (10**6, 2, [1], 10**6)
    assert bad == [UNK_ID]
    assert spaced == [2, 2]


NO_MATCH_CODE = """
    import sys
    from lexmill_core import WordPieceTokenizer
    tok = WordPieceTokenizer(sys.argv[1])
    print(repr((tok.encode("\\u00e9" * 500_000), tok.encode("x" * 10**6 + " a"))))
"""


def test_million_byte_word_without_any_match(tmp_path: Path) -> None:
    path = write_vocab(tmp_path, b"a\n##a\n")
    assert run_isolated(NO_MATCH_CODE, [path], timeout=120) == ([UNK_ID], [UNK_ID, 0])
