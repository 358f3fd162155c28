"""Damaged and unusual files for the three loaders.

Every file either loads or fails with the loader's own exception class and
message: truncation at every offset, damage early, midway or late in an
otherwise valid document, byte-order marks, trailing garbage, NUL bytes, CR LF
line ends, missing final line feeds, directories and other non-files, empty
files, huge ids and bytes that are not UTF-8.
"""

from __future__ import annotations

import base64
import json
import os
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import lexmill_core

BPE = lexmill_core.BPETokenizer
WordPiece = lexmill_core.WordPieceTokenizer

PARSE_ERROR = "JSON parse error: [json.exception.parse_error.101] parse error at line "
EMPTY_JSON = (
    "JSON parse error: [json.exception.parse_error.101] parse error at line 1, column 1: "
    "attempting to parse an empty input; check that your input string or stream contains the "
    "expected JSON"
)
TYPE_302 = "[json.exception.type_error.302] type must be "
HF_EMPTY = "tokenizer.json loaded but vocab is empty."
TT_EMPTY = "tiktoken file loaded but vocab is empty."

LOADERS = {
    "tokenizer.json": (BPE.from_hf_json, "Cannot open tokenizer.json: "),
    "tiktoken": (BPE.from_tiktoken_file, "Cannot open tiktoken file: "),
    "vocab.txt": (WordPiece, "Cannot open vocab.txt: "),
}


def raises_exactly(exc_type: type[BaseException], message: str, call, *args):
    """Run the call and require exactly this exception class and this message."""
    with pytest.raises(BaseException) as info:
        call(*args)
    assert type(info.value) is exc_type, f"{type(info.value).__name__}: {info.value}"
    assert str(info.value) == message
    return info.value


def write(tmp_path: Path, name: str, data: bytes) -> str:
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# A small document with raw UTF-8, escapes, ignored members and merges; it ends
# in a line feed so that truncations after its closing brace are covered too.
VALID_JSON = (
    '{"version": "1.0", "added_tokens": [{"id": 9, "content": "<s>"}],\n'
    ' "model": {"type": "BPE",\n'
    '  "vocab": {"h": 0, "e": 1, "he": 2, "\\u0120": 3, "\u00e9": 4, "x\\ty": 5, "hee": 6},\n'
    '  "merges": ["h e", "he e", "x \\u0120"]}}\n'
).encode()


def check_valid_json_tokenizer(tok) -> None:
    assert tok.encode("hee he") == [6, 0, 2]  # the blank is no token
    assert tok.decode([4, 3, 5]) == "\u00e9\u0120x\ty"


VALID_TIKTOKEN = b"IQ== 10\nIg== 11\nSGVsbG8= 12\n"  # "!", '"' and "Hello"
VALID_VOCAB = b"[PAD]\nhello\n##s\nworld\n"


# --------------------------------------------------------------------------
# Truncation


def test_truncated_json_fails_to_parse_until_complete(tmp_path: Path) -> None:
    check_valid_json_tokenizer(BPE.from_hf_json(write(tmp_path, "full.json", VALID_JSON)))
    end = VALID_JSON.rindex(b"}") + 1
    wrong = []
    for cut in range(len(VALID_JSON)):
        path = write(tmp_path, "cut.json", VALID_JSON[:cut])
        try:
            tok = BPE.from_hf_json(path)
        except RuntimeError as exc:
            ok = cut < end and type(exc) is RuntimeError and str(exc).startswith(PARSE_ERROR)
            if cut == 0:
                ok = str(exc) == EMPTY_JSON
            if not ok:
                wrong.append((cut, repr(exc)))
        else:
            if cut < end:
                wrong.append((cut, "loaded"))
            else:
                check_valid_json_tokenizer(tok)
    assert wrong == []


def test_truncated_tiktoken_loads_the_lines_it_still_has(tmp_path: Path) -> None:
    ranks = {10: b"!", 11: b'"', 12: b"Hello"}
    for cut in range(len(VALID_TIKTOKEN) + 1):
        data = VALID_TIKTOKEN[:cut]
        lines = data.split(b"\n")
        complete, last = lines[:-1], lines[-1]
        path = write(tmp_path, "cut.tiktoken", data)
        if last.endswith(b" "):
            # the rank text of the cut line is empty
            raises_exactly(ValueError, "stoi", BPE.from_tiktoken_file, path)
            continue
        if not complete and b" " not in last:
            raises_exactly(RuntimeError, TT_EMPTY, BPE.from_tiktoken_file, path)
            continue
        tok = BPE.from_tiktoken_file(path)
        for line in complete:
            rank = int(line.split(b" ")[1])
            assert tok.decode([rank]).encode() == ranks[rank], (cut, rank)


def test_truncated_vocab_txt_keeps_the_cut_line_as_a_token(tmp_path: Path) -> None:
    for cut in range(len(VALID_VOCAB) + 1):
        data = VALID_VOCAB[:cut]
        path = write(tmp_path, "cut.txt", data)
        if cut == 0:
            raises_exactly(RuntimeError, "vocab.txt is empty: " + path, WordPiece, path)
            continue
        tok = WordPiece(path)
        lines = data.split(b"\n")
        for i, line in enumerate(lines):
            if line:
                expected = line[2:] if len(line) >= 3 and line.startswith(b"##") else line
                assert tok.decode([i]) == expected.decode(), (cut, i)
        last = lines[-1] or lines[-2]
        if not last.startswith(b"##"):
            assert tok.encode(last) == [data.split(b"\n").index(last)], cut


# --------------------------------------------------------------------------
# One damaged element in an otherwise valid document, early, midway or late:
# a reader that streams the document must fail exactly as one that reads it
# whole, wherever the damage sits.


def word(i: int) -> str:
    """A distinct three-letter token for every i below 26**3."""
    return "".join(chr(97 + (i // 26**k) % 26) for k in (2, 1, 0))


BIG_VOCAB = [(word(i), 1000 + i) for i in range(300)]
BIG_MERGES = [f"{word(i)} {word(i + 1)}" for i in range(200)]


def damaged_document(where: str, index: int, value) -> str:
    vocab: list[tuple[str, object]] = list(BIG_VOCAB)
    merges: list[object] = list(BIG_MERGES)
    if where == "vocab":
        vocab[index] = (vocab[index][0], value)
    else:
        merges[index] = value
    members = ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in vocab)
    return (
        '{"version": "1.0", "model": {"type": "BPE", '
        f'"vocab": {{{members}}}, "merges": {json.dumps(merges)}}}}}'
    )


@pytest.mark.parametrize("index", [0, 150, -1], ids=["first", "middle", "last"])
@pytest.mark.parametrize(
    "where, value, kind",
    [
        ("vocab", "7", "number, but is string"),
        ("vocab", None, "number, but is null"),
        ("vocab", [7], "number, but is array"),
        ("vocab", {"id": 7}, "number, but is object"),
        ("merges", [word(0), word(1)], "string, but is array"),
        ("merges", 7, "string, but is number"),
        ("merges", None, "string, but is null"),
        ("merges", True, "string, but is boolean"),
        ("merges", {"a": "b"}, "string, but is object"),
    ],
)
def test_one_wrong_kind_anywhere_fails_the_whole_load(
    tmp_path: Path, where: str, value, kind: str, index: int
) -> None:
    path = write(tmp_path, "t.json", damaged_document(where, index, value).encode())
    raises_exactly(RuntimeError, TYPE_302 + kind, BPE.from_hf_json, path)


@pytest.mark.parametrize("index", [0, 150, -1], ids=["first", "middle", "last"])
@pytest.mark.parametrize(
    "where, value, new_id",
    [
        ("vocab", 7.9, 7),
        ("vocab", -7.9, -7),
        ("vocab", True, 1),
        ("vocab", 2**32 + 5, 5),
        ("merges", "nospace", None),
        ("merges", "a b c", None),
        ("merges", " ", None),
    ],
)
def test_unusual_but_valid_element_anywhere_loads(
    tmp_path: Path, where: str, value, new_id: int | None, index: int
) -> None:
    path = write(tmp_path, "t.json", damaged_document(where, index, value).encode())
    tok = BPE.from_hf_json(path)
    changed = BIG_VOCAB[index][0]
    if new_id is not None:
        assert tok.decode([new_id]) == changed
        assert tok.decode([BIG_VOCAB[index][1]]) == ""
    for token, token_id in BIG_VOCAB[:3] + BIG_VOCAB[149:152] + BIG_VOCAB[-3:]:
        if new_id is None or token != changed:
            assert tok.decode([token_id]) == token


@pytest.mark.parametrize(
    "document, outcome",
    [
        # A later member of the same name replaces the earlier one, damaged or not.
        ('{"model": {"vocab": {"a": "x"}}, "model": {"vocab": {"b": 1}}}', ("b", [1])),
        (
            '{"model": {"vocab": {"b": 1}}, "model": {"vocab": {"a": "x"}}}',
            TYPE_302 + "number, but is string",
        ),
        ('{"model": {"vocab": {"a": 1}, "vocab": {"b": 2}}}', ("ab", [0, 2])),
        ('{"model": {"vocab": {"a": 1}, "vocab": null}}', HF_EMPTY),
        ('{"model": {"merges": [1], "vocab": {"a": 1}, "merges": ["a a"]}}', ("a", [1])),
        ('{"model": {"vocab": {"a": 1}}, "model": 3}', HF_EMPTY),
        ('{"model": 3, "model": {"vocab": {"a": 1}}}', ("a", [1])),
    ],
)
def test_repeated_members_keep_the_last(tmp_path: Path, document: str, outcome) -> None:
    path = write(tmp_path, "t.json", document.encode())
    if isinstance(outcome, str):
        raises_exactly(RuntimeError, outcome, BPE.from_hf_json, path)
    else:
        text, ids = outcome
        assert BPE.from_hf_json(path).encode(text) == ids


# --------------------------------------------------------------------------
# Byte-order marks, trailing garbage, CR LF, final line feeds, NUL bytes and
# bytes that are not UTF-8, loader by loader.

BOM = b"\xef\xbb\xbf"
DOC = b'{"model": {"vocab": {"a": 1, "b": 2}}}'


@pytest.mark.parametrize(
    "data, probes",
    [
        (BOM + DOC, [("ab", [1, 2])]),
        (DOC + b"garbage \xff\x00 {", [("ab", [1, 2])]),  # never read past the document
        (DOC + b'{"model": {"vocab": {"a": 9}}}', [("a", [1])]),
        (DOC + b"\x00", [("a", [1])]),
        (b" \r\n\t" + DOC.replace(b", ", b",\r\n"), [("ab", [1, 2])]),
        (b'{"model": {"vocab": {"\\u0000": 7, "a\\u0000b": 8}}}', [("\x00", [7])]),
        # 2**63 - 1 and -2**63 keep their low 32 bits, as does 2**64 - 1 (unsigned).
        (
            b'{"model": {"vocab": {"a": 9223372036854775807, "b": -9223372036854775808}}}',
            [("ab", [-1, 0])],
        ),
        (b'{"model": {"vocab": {"a": 18446744073709551615, "b": 4294967296}}}', [("ab", [-1, 0])]),
        (
            b'{"model": {"vocab": {"a": 2147483648, "b": -2147483649}}}',
            [("ab", [-(2**31), 2**31 - 1])],
        ),
    ],
    ids=[
        "bom",
        "trailing garbage",
        "second document",
        "trailing nul",
        "crlf",
        "escaped nul",
        "int64 extremes",
        "uint64 max",
        "int32 edges",
    ],
)
def test_json_files_that_load(tmp_path: Path, data: bytes, probes) -> None:
    tok = BPE.from_hf_json(write(tmp_path, "t.json", data))
    for text, ids in probes:
        assert tok.encode(text) == ids


@pytest.mark.parametrize(
    "data",
    [
        BOM + BOM + DOC,
        b"\x00" + DOC,
        DOC.replace(b'"a"', b'"a\x00"'),  # raw control byte inside a string
        DOC.replace(b'"a"', b'"a\nb"'),
        DOC.replace(b'"a"', b'"\xff"'),
        DOC.replace(b'"a"', b'"\xc3"'),  # cut UTF-8 sequence
        DOC.replace(b'"a"', b'"\xed\xa0\x80"'),  # encoded surrogate
        DOC.replace(b'"a"', b'"\xc0\xaf"'),  # overlong form
        b'{"added_tokens": ["\xff"], ' + DOC[1:],  # in a member that is otherwise ignored
        DOC.replace(b": 1", b": 01"),
        DOC.replace(b": 1", b": 1."),
        DOC.replace(b": 1", b": +1"),
        DOC.replace(b": 1", b": .5"),
        DOC.replace(b": 1", b": Infinity"),
        b"\r\n",
        BOM,
    ],
    ids=[
        "two boms",
        "leading nul",
        "raw nul",
        "raw lf",
        "xff",
        "cut sequence",
        "surrogate",
        "overlong",
        "ignored member",
        "leading zero",
        "bare point",
        "plus sign",
        "no int part",
        "infinity",
        "crlf only",
        "bom only",
    ],
)
def test_json_files_that_do_not_parse(tmp_path: Path, data: bytes) -> None:
    path = write(tmp_path, "t.json", data)
    with pytest.raises(BaseException) as info:
        BPE.from_hf_json(path)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith(PARSE_ERROR), str(info.value)


DEEP = 20_000  # past the general reader's nesting limit
SHORT_KEYS = b", ".join(b'"k%d": 1' % i for i in range(60_000))


@pytest.mark.parametrize(
    "data, message",
    [
        # A scalar "model" sends the load to the general reader, which refuses
        # nesting deeper than any real file and trees that would cost more than
        # ten bytes per file byte; the streaming reader is not limited.
        (
            b'{"model": 0, "x": ' + b"[" * DEEP + b"]" * DEEP + b"}",
            "tokenizer.json nests deeper than 10000 levels",
        ),
        (
            b'{"model": {"vocab": {"a": ' + b"[" * DEEP + b"]" * DEEP + b"}}}",
            "tokenizer.json nests deeper than 10000 levels",
        ),
        (
            b'{"model": 0, "model": {"vocab": {' + SHORT_KEYS + b"}}}",
            "tokenizer.json has an unusual shape and is too large to read whole",
        ),
    ],
    ids=["deep ignored member", "deep vocabulary value", "short keys"],
)
def test_json_files_refused_by_the_general_reader(
    tmp_path: Path, data: bytes, message: str
) -> None:
    raises_exactly(RuntimeError, message, BPE.from_hf_json, write(tmp_path, "t.json", data))


def test_deep_nesting_is_fine_for_the_streaming_reader(tmp_path: Path) -> None:
    data = b'{"x": ' + b"[" * DEEP + b"]" * DEEP + b', "model": {"vocab": {"a": 7}}}'
    assert BPE.from_hf_json(write(tmp_path, "t.json", data)).encode("a") == [7]


@pytest.mark.parametrize("kind", LOADERS)
def test_file_past_the_size_bound_is_refused_unread(tmp_path: Path, kind: str) -> None:
    loader, _ = LOADERS[kind]
    path = tmp_path / "huge"
    with open(path, "wb") as f:
        f.truncate((1 << 30) + 1)  # sparse: no disk space used
    raises_exactly(RuntimeError, f"File is larger than 1073741824 bytes: {path}", loader, str(path))


def test_json_number_too_large_for_a_double(tmp_path: Path) -> None:
    path = write(tmp_path, "t.json", DOC.replace(b": 1", b": 1e999"))
    with pytest.raises(BaseException) as info:
        BPE.from_hf_json(path)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("JSON parse error: [json.exception.out_of_range.406] ")


def b64(token: bytes) -> bytes:
    return base64.b64encode(token)


@pytest.mark.parametrize(
    "data, encodes, decodes",
    [
        # A byte-order mark ends the base64 text at once: the empty token.
        (BOM + b"IQ== 5\nIg== 6\n", [('!"', [0, 6])], [([5], ""), ([6], '"')]),
        (b"IQ== 5\r\nIg== 6\r\n", [('!"', [5, 6])], [([5, 6], '!"')]),
        (b"IQ== 5\nIg== 6", [('!"', [5, 6])], [([6], '"')]),
        (b"IQ== 5\n\n\ngarbage\n\x00\x00\n", [("!", [5])], []),
        (b"AA== 7\n", [("\x00", [7])], [([7], "\x00")]),
        (b"I\x00Q== 3\nIg== 6\n", [('"', [6])], [([3], "")]),  # NUL ends the base64 text
        (b"IQ== 5\x009\nIg== 6\n", [('!"', [5, 6])], []),  # NUL ends the rank text
        (b"\xff\xfe 3\nIQ== 4\xff\n", [("!", [4])], [([3], "")]),
        (b"/w== 8\n", [(b"\xff", [8])], []),
        (b"IQ== 2147483647\nIg== -2147483648\n", [('!"', [2**31 - 1, -(2**31)])], []),
        (b"a b 7\nIQ== 5\n", [("!", [5])], [([7], "")]),  # split at the last blank
        (b"IQ== \t+12\n", [("!", [12])], []),
    ],
    ids=[
        "bom",
        "crlf",
        "no final lf",
        "trailing garbage",
        "nul token",
        "nul in base64",
        "nul in rank",
        "not utf-8",
        "byte ff",
        "int32 edges",
        "last blank",
        "blank rank",
    ],
)
def test_tiktoken_files_that_load(tmp_path: Path, data: bytes, encodes, decodes) -> None:
    tok = BPE.from_tiktoken_file(write(tmp_path, "t.tiktoken", data))
    for text, ids in encodes:
        assert tok.encode(text) == ids
    for ids, text in decodes:
        assert tok.decode(ids) == text


@pytest.mark.parametrize(
    "data, exc_type, message",
    [
        (b"IQ== 2147483648\n", IndexError, "stoi"),
        (b"IQ== -2147483649\n", IndexError, "stoi"),
        (b"IQ== 99999999999999999999999999\n", IndexError, "stoi"),
        (b"IQ== 5\nIg== \x007\n", ValueError, "stoi"),  # NUL before the digits
        (b"IQ== 5\nIg== \xff7\n", ValueError, "stoi"),
        (b"IQ== 5\nIg== \r\n", ValueError, "stoi"),
        (b"IQ== 5\nIg==  \n", ValueError, "stoi"),
        (b"IQ== 5\nIg== +-1\n", ValueError, "stoi"),
        (b"", RuntimeError, TT_EMPTY),
        (b"\n\n\r\n", RuntimeError, TT_EMPTY),
        (BOM, RuntimeError, TT_EMPTY),
        (b"IQ==\t5\nIg==\x005\n", RuntimeError, TT_EMPTY),  # no blank, no entry
    ],
    ids=[
        "int32 max + 1",
        "int32 min - 1",
        "huge",
        "nul",
        "xff",
        "cr only",
        "blank only",
        "two signs",
        "empty",
        "line ends only",
        "bom only",
        "no blank",
    ],
)
def test_tiktoken_files_that_fail(tmp_path: Path, data: bytes, exc_type, message: str) -> None:
    raises_exactly(exc_type, message, BPE.from_tiktoken_file, write(tmp_path, "t.tiktoken", data))


@pytest.mark.parametrize(
    "data, encodes, decodes",
    [
        (
            BOM + b"hello\nworld\n",
            [("hello world", [100, 1]), ("\ufeffhello", [0])],
            [([0], "\ufeffhello")],
        ),
        (b"a\r\nb\r\n", [("a b", [100, 100])], [([0, 1], "a\r b\r")]),
        (b"a\nb", [("b a", [1, 0])], [([1], "b")]),
        (b"a\x00b\n\x00\n", [("a\x00b \x00", [0, 1])], [([1, 0], "\x00 a\x00b")]),
        (b"\xff\xfe\nok\n", [(b"\xff\xfe ok", [0, 1])], [([1], "ok")]),
        (b"\r\n", [("x", [100])], [([0], "\r")]),
        (b"\n\n\nx", [("x", [3])], [([0, 1, 2, 3], "x")]),
        (BOM, [("\ufeff", [0])], [([0], "\ufeff")]),
    ],
    ids=["bom", "crlf", "no final lf", "nul", "not utf-8", "lone cr", "leading lfs", "bom only"],
)
def test_vocab_files_that_load(tmp_path: Path, data: bytes, encodes, decodes) -> None:
    tok = WordPiece(write(tmp_path, "vocab.txt", data))
    for text, ids in encodes:
        assert tok.encode(text) == ids
    for ids, text in decodes:
        assert tok.decode(ids) == text


def test_vocab_token_that_is_not_utf8_fails_only_on_decode(tmp_path: Path) -> None:
    tok = WordPiece(write(tmp_path, "vocab.txt", b"\xff\xfe\nok\n"))
    with pytest.raises(UnicodeDecodeError):
        tok.decode([0])
    assert tok.decode([1, 1]) == "ok ok"


# --------------------------------------------------------------------------
# Empty files, directories and other paths that are not regular files.


@pytest.mark.parametrize("kind", LOADERS)
def test_empty_file(tmp_path: Path, kind: str) -> None:
    loader, _ = LOADERS[kind]
    path = write(tmp_path, "empty", b"")
    message = {
        "tokenizer.json": EMPTY_JSON,
        "tiktoken": TT_EMPTY,
        "vocab.txt": "vocab.txt is empty: " + path,
    }[kind]
    raises_exactly(RuntimeError, message, loader, path)


@pytest.mark.parametrize("kind", LOADERS)
def test_character_device_reads_as_empty(kind: str) -> None:
    if not os.path.exists("/dev/null"):
        pytest.skip("no /dev/null")
    loader, _ = LOADERS[kind]
    message = {
        "tokenizer.json": EMPTY_JSON,
        "tiktoken": TT_EMPTY,
        "vocab.txt": "vocab.txt is empty: /dev/null",
    }[kind]
    raises_exactly(RuntimeError, message, loader, "/dev/null")


@pytest.mark.parametrize("kind", LOADERS)
@pytest.mark.parametrize(
    "make",
    [
        lambda d: str(d),
        lambda d: str(d) + "/",
        lambda d: str(d) + "/.",
        lambda d: os.fsencode(d),
        lambda d: str(d.parent / "link"),
    ],
    ids=["plain", "trailing slash", "dot", "bytes", "symlink"],
)
def test_directory_cannot_be_opened(tmp_path: Path, kind: str, make) -> None:
    loader, prefix = LOADERS[kind]
    directory = tmp_path / "dir"
    directory.mkdir()
    # A directory that holds what the loader would look for changes nothing.
    (directory / "tokenizer.json").write_bytes(DOC)
    (tmp_path / "link").symlink_to(directory, target_is_directory=True)
    path = make(directory)
    shown = os.fsdecode(path)
    raises_exactly(RuntimeError, prefix + shown, loader, path)


@pytest.mark.parametrize("kind", LOADERS)
def test_dangling_symlink_cannot_be_opened(tmp_path: Path, kind: str) -> None:
    loader, prefix = LOADERS[kind]
    link = tmp_path / "dangling"
    link.symlink_to(tmp_path / "nowhere")
    raises_exactly(RuntimeError, prefix + str(link), loader, str(link))


@pytest.mark.parametrize("kind", LOADERS)
def test_unreadable_file_cannot_be_opened(tmp_path: Path, kind: str) -> None:
    if os.geteuid() == 0:
        pytest.skip("root reads files whatever their mode")
    loader, prefix = LOADERS[kind]
    path = tmp_path / "locked"
    path.write_bytes(VALID_VOCAB)
    path.chmod(0)
    raises_exactly(RuntimeError, prefix + str(path), loader, str(path))


# --------------------------------------------------------------------------
# Arbitrary damage: whatever the bytes, a load ends in a tokenizer or in one of
# the documented failures, never in another exception or a crash.


def allowed_failure(kind: str, path: str, exc: BaseException) -> bool:
    message = str(exc)
    if kind == "tokenizer.json":
        return type(exc) is RuntimeError and (
            message.startswith("JSON parse error: [json.exception.")
            or message == HF_EMPTY
            or (
                message.startswith(TYPE_302)
                and message.split(" but is ")[-1]
                in {"null", "object", "array", "string", "number", "boolean"}
            )
        )
    if kind == "tiktoken":
        return (type(exc) in (ValueError, IndexError) and message == "stoi") or (
            type(exc) is RuntimeError and message == TT_EMPTY
        )
    return type(exc) is RuntimeError and message == "vocab.txt is empty: " + path


def mutate(data: bytes, edits: list[tuple[int, int, bytes]]) -> bytes:
    out = bytearray(data)
    for pos, drop, insert in edits:
        pos %= len(out) + 1
        out[pos : pos + drop] = insert
    return bytes(out)


edit_lists = st.lists(
    st.tuples(
        st.integers(0, 10_000),
        st.integers(0, 3),
        st.binary(max_size=3)
        | st.sampled_from(
            [
                b'"',
                b"{",
                b"}",
                b"[",
                b"]",
                b",",
                b":",
                b"\n",
                b" ",
                b"\x00",
                b"\xff",
                b"null",
                b"-",
                b"9" * 12,
            ]
        ),
    ),
    min_size=1,
    max_size=4,
)

VALID_FILES = {"tokenizer.json": VALID_JSON, "tiktoken": VALID_TIKTOKEN, "vocab.txt": VALID_VOCAB}


@settings(max_examples=300, deadline=None)
@given(kind=st.sampled_from(sorted(LOADERS)), edits=edit_lists)
def test_damaged_valid_files_load_or_fail_cleanly(scratch_dir: Path, kind: str, edits) -> None:
    loader, _ = LOADERS[kind]
    data = mutate(VALID_FILES[kind], edits)
    path = write(scratch_dir, "damaged", data)
    try:
        tok = loader(path)
    except BaseException as exc:  # noqa: BLE001 - the class is what is being checked
        assert allowed_failure(kind, path, exc), f"{type(exc).__name__}: {exc}"
        if kind == "vocab.txt":
            assert data.strip(b"\n") == b""
        return
    text = data[:64]
    assert tok.count(text) == len(tok.encode(text))
    if kind == "vocab.txt":
        assert data.strip(b"\n") != b""


@settings(max_examples=300, deadline=None)
@given(kind=st.sampled_from(sorted(LOADERS)), data=st.binary(max_size=200))
def test_random_bytes_load_or_fail_cleanly(scratch_dir: Path, kind: str, data: bytes) -> None:
    loader, _ = LOADERS[kind]
    path = write(scratch_dir, "random", data)
    try:
        tok = loader(path)
    except BaseException as exc:  # noqa: BLE001 - the class is what is being checked
        assert allowed_failure(kind, path, exc), f"{type(exc).__name__}: {exc}"
        return
    assert tok.count(data) == len(tok.encode(data))
