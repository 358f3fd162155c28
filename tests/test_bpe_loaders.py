"""The tokenizer.json and .tiktoken loaders: accepted shapes, stored entries, every failure."""

from __future__ import annotations

import base64
import json
from pathlib import Path

import pytest
import ref_bpe
from conftest import OMIT, hf_json_text, write_hf_json, write_tiktoken
from hypothesis import given, settings
from hypothesis import strategies as st

import lexmill_core

BPE = lexmill_core.BPETokenizer

EMPTY_INPUT_MESSAGE = (
    "JSON parse error: [json.exception.parse_error.101] parse error at line 1, column 1: "
    "attempting to parse an empty input; check that your input string or stream contains the "
    "expected JSON"
)
PARSE_ERROR_PREFIX = "JSON parse error: [json.exception.parse_error.101] parse error at line "
TYPE_302 = "[json.exception.type_error.302] type must be "
HF_EMPTY = "tokenizer.json loaded but vocab is empty."
TT_EMPTY = "tiktoken file loaded but vocab is empty."
ALL_BYTES = bytes(range(256))


def loaded_state(tok, ids) -> tuple[list[int], dict[int, bytes | None]]:
    """What Python can see of a tokenizer: the id of every single byte and each id's text."""
    seen: dict[int, bytes | None] = {}
    for i in ids:
        try:
            seen[i] = tok.decode([i]).encode("utf-8")
        except UnicodeDecodeError:
            seen[i] = None
    return tok.encode(ALL_BYTES), seen


def ref_state(ref: ref_bpe.RefBPE, ids) -> tuple[list[int], dict[int, bytes | None]]:
    seen: dict[int, bytes | None] = {}
    for i in ids:
        raw = ref.decode([i])
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            raw = None
        seen[i] = raw
    return ref.encode(ALL_BYTES), seen


# --------------------------------------------------------------------------
# tokenizer.json: failures


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", EMPTY_INPUT_MESSAGE),
        (b"   \n", PARSE_ERROR_PREFIX),
        (b'{"model": {"vocab": {"a": 1}', PARSE_ERROR_PREFIX),
        (b'/* c */ {"model": {"vocab": {"a": 1}}}', PARSE_ERROR_PREFIX),
        (b'{"model": {"vocab": {"a": 1}}} // c', None),  # trailing text is never read
        (b'{"model": {"vocab": {"\xff": 1}}}', PARSE_ERROR_PREFIX),
        (b'{"model": {"vocab": {"\\q": 1}}}', PARSE_ERROR_PREFIX),
        (b'{"model": {"vocab": {"\\ud800": 1}}}', PARSE_ERROR_PREFIX),
        (b'{"model": {"vocab": {"a": NaN}}}', PARSE_ERROR_PREFIX),
        (b'{"model": {"vocab": {"a": 1,}}}', PARSE_ERROR_PREFIX),
        (b"\xef\xbb\xbf" + b'{"model": {"vocab": {"a": 1}}}', None),  # BOM skipped
    ],
)
def test_hf_parse_errors(tmp_path: Path, content: bytes, message: str | None) -> None:
    path = tmp_path / "tokenizer.json"
    path.write_bytes(content)
    if message is None:
        assert BPE.from_hf_json(str(path)).encode("a") == [1]
        return
    with pytest.raises(RuntimeError) as info:
        BPE.from_hf_json(str(path))
    if message == EMPTY_INPUT_MESSAGE:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "vocab, merges, message",
    [
        ({"a": "1"}, [], TYPE_302 + "number, but is string"),
        ({"a": None}, [], TYPE_302 + "number, but is null"),
        ({"a": {}}, [], TYPE_302 + "number, but is object"),
        ({"a": [1]}, [], TYPE_302 + "number, but is array"),
        ({"a": 1, "b": "x"}, [], TYPE_302 + "number, but is string"),
        ("abc", [], TYPE_302 + "number, but is string"),
        ({"a": 1}, [["a", "b"]], TYPE_302 + "string, but is array"),
        ({"a": 1}, [None], TYPE_302 + "string, but is null"),
        ({"a": 1}, [{"a": "b"}], TYPE_302 + "string, but is object"),
        ({"a": 1}, ["a b", 3], TYPE_302 + "string, but is number"),
        ({"a": 1}, [False], TYPE_302 + "string, but is boolean"),
        ({"a": 1}, 3, TYPE_302 + "string, but is number"),
        ({"a": 1}, True, TYPE_302 + "string, but is boolean"),
        ({}, ["a b"], HF_EMPTY),
        ({}, [["a", "b"]], TYPE_302 + "string, but is array"),  # merges fail first
        (None, ["a b"], HF_EMPTY),
        ([], [], HF_EMPTY),
    ],
)
def test_hf_content_errors(tmp_path: Path, vocab, merges, message: str) -> None:
    path = tmp_path / "tokenizer.json"
    model: dict[str, object] = {"merges": merges}
    if vocab is not None:
        model["vocab"] = vocab
    path.write_text(json.dumps({"model": model}))
    with pytest.raises(RuntimeError) as info:
        BPE.from_hf_json(str(path))
    assert str(info.value) == message
    with pytest.raises(RuntimeError) as ref_info:
        ref_bpe.load_hf_json(path)
    assert str(ref_info.value) == message


@pytest.mark.parametrize(
    "document",
    [
        [{"model": {"vocab": {"a": 1}}}],
        {"vocab": {"a": 1}},
        {"model": [{"vocab": {"a": 1}}]},
        {"model": "vocab"},
        {"model": None},
        {"model": {"vocab": None, "merges": ["a b"]}},
        {"model": {"vocab": {}, "merges": None}},
        {"Model": {"vocab": {"a": 1}}},
        "text",
        42,
        None,
    ],
)
def test_hf_documents_without_vocab(tmp_path: Path, document) -> None:
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(document))
    with pytest.raises(RuntimeError, match=r"^tokenizer\.json loaded but vocab is empty\.$"):
        BPE.from_hf_json(str(path))


def test_hf_missing_file() -> None:
    with pytest.raises(RuntimeError) as info:
        BPE.from_hf_json("/no/such/tokenizer.json")
    assert str(info.value) == "Cannot open tokenizer.json: /no/such/tokenizer.json"


@pytest.mark.parametrize(
    "loader, prefix, good_file",
    [
        (BPE.from_hf_json, "Cannot open tokenizer.json: ", "ok.json"),
        (BPE.from_tiktoken_file, "Cannot open tiktoken file: ", "ok.tiktoken"),
    ],
)
def test_unopenable_paths(tmp_path: Path, loader, prefix: str, good_file: str) -> None:
    (tmp_path / "ok.json").write_text(hf_json_text({"a": 1}))
    write_tiktoken(tmp_path / "ok.tiktoken", [(b"a", 1)])
    good = str(tmp_path / good_file)
    assert loader(good).encode("a") == [1]

    for path in ["", str(tmp_path / "missing"), str(tmp_path)]:
        with pytest.raises(RuntimeError) as info:
            loader(path)
        assert str(info.value) == prefix + path

    # A NUL inside the path must not silently open the part before it.
    for path in [good + "\x00junk", good.encode() + b"\x00", "\x00" + good]:
        with pytest.raises(RuntimeError) as info:
            loader(path)
        assert str(info.value).startswith(prefix)


@pytest.mark.parametrize(
    "loader, prefix",
    [
        (BPE.from_hf_json, "Cannot open tokenizer.json: "),
        (BPE.from_tiktoken_file, "Cannot open tiktoken file: "),
    ],
)
def test_unopenable_path_that_is_not_utf8(loader, prefix: str) -> None:
    # The message carries the path; bytes that are not UTF-8 must not turn the
    # failure into a decoding error.
    with pytest.raises(RuntimeError) as info:
        loader(b"/no/such/\xff\xfe")
    assert str(info.value).startswith(prefix + "/no/such/")


# --------------------------------------------------------------------------
# tokenizer.json: what is stored


def load_hf(tmp_path: Path, vocab, merges=(), **kw):
    return BPE.from_hf_json(write_hf_json(tmp_path / "tokenizer.json", vocab, merges, **kw))


def test_hf_vocab_values_convert_to_int32(tmp_path: Path) -> None:
    tok = load_hf(
        tmp_path,
        {"a": 7.9, "b": True, "c": False, "d": -7.9, "e": 2**32 + 3, "f": -(2**32) - 3, "g": 1e1},
    )
    assert tok.encode("abcdefg") == [7, 1, 0, -7, 3, -3, 10]
    assert tok.decode([3, -3, 10]) == "efg"


@pytest.mark.parametrize(
    "pairs",
    [
        [("x", 5), ("y", 5)],
        [("y", 5), ("x", 5)],
    ],
)
def test_hf_shared_id_keeps_token_that_sorts_last(tmp_path: Path, pairs) -> None:
    tok = load_hf(tmp_path, pairs)
    assert tok.encode("x y") == [5, 0, 5]
    assert tok.decode([5]) == "y"


def test_hf_names_sort_by_utf8_bytes(tmp_path: Path) -> None:
    # UTF-16 order would put U+1F600 before U+FB01; byte order puts it last.
    tok = load_hf(tmp_path, [("\U0001f600", 5), ("\ufb01", 5), ("z", 5)], ensure_ascii=False)
    assert tok.decode([5]) == "\U0001f600"
    tok = load_hf(tmp_path, [("\U0001f600", 5), ("\ufb01", 5), ("z", 5)], ensure_ascii=True)
    assert tok.decode([5]) == "\U0001f600"


def test_hf_duplicate_name_keeps_last_value(tmp_path: Path) -> None:
    tok = load_hf(tmp_path, [("a", 1), ("b", 3), ("a", 2)])
    assert tok.encode("a") == [2]
    assert tok.decode([1, 2, 3]) == "ab"


def test_hf_escapes_become_utf8(tmp_path: Path) -> None:
    tok = load_hf(tmp_path, {"\u0120the": 3, "\u00e9": 4, "\t": 5, "\u0000": 6})
    assert tok.decode([3, 4, 5, 6]) == "\u0120the\u00e9\t\x00"
    assert tok.encode(" the") == [0, 0, 0, 0]
    assert tok.encode("\t\x00") == [5, 6]


@pytest.mark.parametrize(
    "vocab, probe",
    [
        ([5, 6], [("01", [5, 6]), (None, {0: "", 5: "0", 6: "1"})]),
        (list(range(100, 112)), [("9", [109]), (None, {111: "11", 110: "10"})]),
        (7, [("a", [0]), (None, {7: ""})]),
        (True, [("a", [0]), (None, {1: ""})]),
    ],
)
def test_hf_vocab_shapes(tmp_path: Path, vocab, probe) -> None:
    tok = load_hf(tmp_path, vocab)
    assert tok.is_loaded()
    (text, ids), (_, decoded) = probe
    assert tok.encode(text) == ids
    for i, expected in decoded.items():
        assert tok.decode([i]) == expected


@pytest.mark.parametrize(
    "merges, expected",
    [
        (["a b", "b c"], [3, 4]),
        (["b c", "a b"], [1, 2]),
        ({"z": "a b", "y": "b c"}, [1, 2]),  # member values in name order: "b c" first
        ({"y": "a b", "z": "b c"}, [3, 4]),
        ("b c", [1, 2]),
        (None, [1, 5, 4]),
        (OMIT, [1, 5, 4]),
        ([], [1, 5, 4]),
        (["a b", "b c", "a b"], [1, 2]),  # the later duplicate sets the rank
    ],
)
def test_hf_merge_shapes(tmp_path: Path, merges, expected: list[int]) -> None:
    vocab = {"a": 1, "bc": 2, "ab": 3, "c": 4, "b": 5}
    assert load_hf(tmp_path, vocab, merges).encode("abc") == expected


def test_hf_ignores_everything_but_model_vocab_and_merges(tmp_path: Path) -> None:
    doc = {
        "added_tokens": [{"id": 9, "content": "<|x|>"}],
        "normalizer": {"type": "Lowercase"},
        "model": {"type": "WordPiece", "vocab": {"a": 1, "A": 2}, "merges": [], "unk_token": "a"},
    }
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc))
    tok = BPE.from_hf_json(str(path))
    assert tok.encode("Aa<|x|>") == [2, 1, 0, 0, 0, 0, 0]
    assert tok.decode([9]) == ""


json_values = st.one_of(
    st.integers(-(2**40), 2**40),
    st.floats(-1e6, 1e6, allow_nan=False),
    st.booleans(),
    st.none(),
    st.sampled_from(["1", [], [1], {}, {"a": 1}]),
)


@settings(max_examples=300, deadline=None)
@given(
    pairs=st.lists(
        st.tuples(st.text(alphabet="ab é\t\u0120", max_size=3), json_values), max_size=8
    ),
    merges=st.one_of(
        st.lists(
            st.one_of(
                st.text(alphabet="ab é", max_size=4),
                st.sampled_from([None, 1, True, ["a", "b"], {"a": "b"}]),
            ),
            max_size=6,
        ),
        st.none(),
        st.text(alphabet="ab ", max_size=4),
        st.dictionaries(st.text(alphabet="xyz", max_size=2), st.text(alphabet="ab ", max_size=4)),
    ),
)
def test_hf_loader_matches_reference(scratch_dir: Path, pairs, merges) -> None:
    path = write_hf_json(scratch_dir / "loader.json", pairs, merges)
    try:
        ref = ref_bpe.load_hf_json(path)
    except RuntimeError as e:
        with pytest.raises(RuntimeError) as info:
            BPE.from_hf_json(path)
        assert str(info.value) == str(e)
        return
    tok = BPE.from_hf_json(path)
    ids = list(ref.id_to_token) + [0, 1, -1]
    assert loaded_state(tok, ids) == ref_state(ref, ids)
    for text in ["ab", "a b", "ba\tab", "\u0120a", "é"]:
        assert tok.encode(text) == ref.encode(text)


# --------------------------------------------------------------------------
# .tiktoken


def b64(token: bytes) -> bytes:
    return base64.b64encode(token)


@pytest.mark.parametrize(
    "content, exc",
    [
        (b"IQ== 0\nIg== \n", ValueError),
        (b"IQ== 0\nIg== x1\n", ValueError),
        (b"IQ== +\n", ValueError),
        (b"IQ== -\n", ValueError),
        (b"IQ== 2147483648\n", IndexError),
        (b"IQ== -2147483649\n", IndexError),
        (b"IQ== 99999999999999999999999\n", IndexError),
        (b"IQ== 0\nIg== 1\nIw== \r\n", ValueError),
    ],
)
def test_tiktoken_bad_ranks(tmp_path: Path, content: bytes, exc) -> None:
    path = write_tiktoken(tmp_path / "t.tiktoken", content)
    with pytest.raises(exc) as info:
        BPE.from_tiktoken_file(path)
    assert type(info.value) is exc
    assert str(info.value) == "stoi"
    with pytest.raises(exc, match="^stoi$"):
        ref_bpe.load_tiktoken(path)


@pytest.mark.parametrize(
    "content",
    [b"", b"\n\n\n", b"IQ==\nIg==\n", b"IQ==\t0\n", b"\r\n"],
)
def test_tiktoken_without_entries(tmp_path: Path, content: bytes) -> None:
    path = write_tiktoken(tmp_path / "t.tiktoken", content)
    with pytest.raises(RuntimeError) as info:
        BPE.from_tiktoken_file(path)
    assert str(info.value) == TT_EMPTY


def test_tiktoken_missing_file() -> None:
    with pytest.raises(RuntimeError) as info:
        BPE.from_tiktoken_file("/no/such/file.tiktoken")
    assert str(info.value) == "Cannot open tiktoken file: /no/such/file.tiktoken"


@pytest.mark.parametrize(
    "content, encodes, decodes",
    [
        (b"IQ== 0\nIg== 1\n", {'!"#': [0, 1, 0]}, {0: "!", 1: '"'}),
        (b"IQ== 0\r\nIg== 1\r\n", {'!"': [0, 1]}, {0: "!", 1: '"'}),
        (b"IQ== 0\nIg== 1", {'!"': [0, 1]}, {1: '"'}),  # last line without LF
        (b"IQ== -3\n", {"!": [-3]}, {-3: "!"}),
        (b"IQ== 0x1F\n", {"!": [0]}, {0: "!", 31: ""}),
        (b"IQ== +5\nIg== \t6\nIw== \x0b\x0c 7zz\n", {'!"#': [5, 6, 7]}, {}),
        (b"IQ== 7\na b 7\n", {"!": [7]}, {7: ""}),  # splits at the last blank: empty token
        (b"IQ== 7\n 7\n", {"!": [7]}, {7: ""}),
        (b"IQ== 5\nIQ== 9\n", {"!": [9]}, {5: "!", 9: "!"}),
        (b"IQ== 5\nIg== 5\n", {'!"': [5, 5]}, {5: '"'}),
        (
            b"SGVsbG8= 1\nSGVsbG8 2\nSGVsbA 3\nSGVsb 4\n",
            {},
            {1: "Hello", 2: "Hello", 3: "Hell", 4: "Hel"},
        ),
        (
            b"SGVs-bG8= 1\nSGVs_bG8= 2\nSG=Vs 3\nSGVs\rbG8 4\n",
            {},
            {1: "Hel", 2: "Hel", 3: "H", 4: "Hel"},
        ),
        (b"IQ== 1\nno-blank-here\n\nIg== 2\n", {'!"': [1, 2]}, {}),
    ],
)
def test_tiktoken_loads(tmp_path: Path, content: bytes, encodes, decodes) -> None:
    path = write_tiktoken(tmp_path / "t.tiktoken", content)
    tok = BPE.from_tiktoken_file(path)
    assert tok.is_loaded()
    for text, ids in encodes.items():
        assert tok.encode(text) == ids
    for i, text in decodes.items():
        assert tok.decode([i]) == text


def test_tiktoken_tokens_may_be_any_bytes(tmp_path: Path) -> None:
    entries = [(b"\xff\xfe", 1), (b"\xc3", 2), (b"\xa9", 3), (b"\x00", 4), (b"_", 5), (b"", 6)]
    tok = BPE.from_tiktoken_file(write_tiktoken(tmp_path / "t.tiktoken", entries))
    assert tok.encode("é\x00_") == [2, 3, 4]
    assert tok.encode(b"\xff\xfe") == [0, 0]  # one id per byte: no merges
    assert tok.decode([2, 3, 6, 4]) == "é\x00"
    with pytest.raises(UnicodeDecodeError):
        tok.decode([1])


b64_texts = st.one_of(
    st.binary(max_size=6).map(base64.b64encode),
    st.binary(max_size=6).map(lambda b: base64.b64encode(b).rstrip(b"=")),
    st.text(alphabet="ABCab019+/=-_\r\t", max_size=8).map(str.encode),
)
rank_texts = st.one_of(
    st.integers(-(2**31), 2**31 - 1).map(lambda i: str(i).encode()),
    st.integers(-5, 300).map(lambda i: str(i).encode()),
    st.tuples(
        st.sampled_from([b"", b"+", b"-", b" \t", b"\x0b"]),
        st.integers(0, 99),
        st.sampled_from([b"", b"\r", b"x", b"0x", b".5"]),
    ).map(lambda t: t[0] + str(t[1]).encode() + t[2]),
)
tiktoken_lines = st.one_of(
    st.tuples(b64_texts, rank_texts).map(lambda t: t[0] + b" " + t[1]),
    st.sampled_from([b"", b"no-blank", b"\r", b"IQ==  3", b" 4"]),
)


@settings(max_examples=300, deadline=None)
@given(
    lines=st.lists(tiktoken_lines, max_size=12),
    rare=st.sampled_from([b"", b"", b"", b"", b"IQ== \n", b"IQ== 4294967296\n"]),
    final_newline=st.booleans(),
)
def test_tiktoken_loader_matches_reference(scratch_dir: Path, lines, rare, final_newline) -> None:
    content = b"\n".join(lines) + (b"\n" if final_newline else b"") + rare
    path = write_tiktoken(scratch_dir / "loader.tiktoken", content)
    try:
        ref = ref_bpe.load_tiktoken(path)
    except (RuntimeError, ValueError, IndexError) as e:
        with pytest.raises(type(e)) as info:
            BPE.from_tiktoken_file(path)
        assert type(info.value) is type(e)
        assert str(info.value) == str(e)
        return
    tok = BPE.from_tiktoken_file(path)
    ids = list(ref.id_to_token) + [0, -1]
    assert loaded_state(tok, ids) == ref_state(ref, ids)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=40))
def test_reference_base64_agrees_with_stdlib(data: bytes) -> None:
    encoded = base64.b64encode(data)
    assert ref_bpe.base64_decode(encoded) == data
    assert ref_bpe.base64_decode(encoded.rstrip(b"=")) == data
    assert ref_bpe.base64_decode(encoded + b"\r") == data


@pytest.mark.parametrize(
    "members",
    [
        '"merges": ["a b"], "merges": "c d"',
        '"merges": "a b", "merges": "c d"',
        '"merges": ["a b"], "merges": ["c d"]',
        '"merges": ["a b"], "merges": null',
    ],
)
def test_hf_repeated_merges_member_keeps_only_the_last(tmp_path: Path, members: str) -> None:
    # A repeated member replaces the earlier one, whatever kind either is.
    vocab = '{"a": 1, "b": 2, "c": 3, "d": 4, "ab": 5, "cd": 6}'
    path = tmp_path / "tokenizer.json"
    path.write_text('{"model": {"vocab": ' + vocab + ", " + members + "}}", encoding="utf-8")
    expected = [1, 2] + ([6] if "c d" in members else [3, 4])
    assert BPE.from_hf_json(str(path)).encode("abcd") == expected
