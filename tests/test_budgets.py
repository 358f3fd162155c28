"""Budgets on every tokenizer kind: offsets, truncate, split and within_limit.

Every property is checked against plain counts of the candidate text itself, so a
wrong cut, a count that does not add up or a broken character shows as a failure.
"""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest
import tokenizers
from conftest import DATA_DIR
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from peer_tiktoken import oracle
from test_exact_hf import added, byte_level, small_doc

import lexmill
from lexmill.budgets import Chunk

NAMED = ["o200k_base", "cl100k_base", "r50k_base", "o200k_harmony"]

BERT_WORDS = [
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", "the", "un", "##aff",
    "##able", "##s", "a", "##b", "b", ",", ".", "!", "naive", "cafe", "中", "文", "line",
    "##e", "e", "x", "##x",
]  # fmt: skip


def _hf(doc: dict) -> lexmill.Tokenizer:
    return lexmill.Tokenizer.from_hf_json_bytes(json.dumps(doc).encode())


def _bert(tmp: Path) -> lexmill.Tokenizer:
    path = tmp / "vocab.txt"
    path.write_text("\n".join(BERT_WORDS) + "\n", encoding="utf-8")
    return lexmill.Tokenizer.from_vocab_txt(path)


def _real(*parts: str) -> lexmill.Tokenizer:
    path = DATA_DIR.joinpath(*parts)
    if not path.is_file():
        pytest.skip(f"shared data file not available: {path}")
    return lexmill.Tokenizer.from_file(path)


# Each kind the engine runs; the crafted ones with a prefix space or a stripping added
# token are pipelines where no cut is trusted, so the uncut paths are covered too.
KINDS = {
    "o200k_base": lambda tmp: lexmill.get_encoding("o200k_base"),
    "cl100k_base": lambda tmp: lexmill.get_encoding("cl100k_base"),
    "r50k_base": lambda tmp: lexmill.get_encoding("r50k_base"),
    "o200k_harmony": lambda tmp: lexmill.get_encoding("o200k_harmony"),
    "hf-small": lambda tmp: _hf(small_doc()),
    "hf-prefix-space": lambda tmp: _hf(small_doc(pre_tokenizer=byte_level(add_prefix_space=True))),
    "hf-lstrip-added": lambda tmp: _hf(
        small_doc(added_tokens=[added("line", 5000, lstrip=True, special=False)])
    ),
    "bert-small": _bert,
    "hf-gpt2": lambda tmp: _real("hf", "gpt2.json"),
    "hf-qwen2": lambda tmp: _real("hf", "cl100k-qwen2.json"),
    "bert-base": lambda tmp: _real("hf", "bert-base-uncased.json"),
}


@pytest.fixture(scope="module", params=list(KINDS))
def tok(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory):
    return KINDS[request.param](tmp_path_factory.mktemp("vocab"))


PIECES = [
    "hello", " world", "line", "\n", "\n\n", "  ", " ", "\t", ".", "! ", ", ", "é", "naïve",
    "中文", "🌍", "e\u0301", "\u00a0", "\u2028", "aaaa", "the", "0123", "<|endoftext|>",
    "Hello", "A", "\r\n", "x",
]  # fmt: skip
texts = st.lists(st.one_of(st.sampled_from(PIECES), st.text(max_size=3)), max_size=40).map("".join)

SETTINGS = settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)


def count(tok: lexmill.Tokenizer, text: str) -> int:
    return tok.count_ordinary(text)


# -- truncate -------------------------------------------------------------------------


@SETTINGS
@given(text=texts, budget=st.integers(0, 30))
def test_truncate_end_gives_a_maximal_prefix(tok, text, budget) -> None:
    out = tok.truncate(text, budget)
    assert text.startswith(out)
    assert out.count("\ufffd") <= text.count("\ufffd")
    assert count(tok, out) <= budget
    if out != text:
        assert count(tok, text[: len(out) + 1]) > budget


@SETTINGS
@given(text=texts, budget=st.integers(0, 30))
def test_truncate_start_gives_a_maximal_suffix(tok, text, budget) -> None:
    out = tok.truncate(text, budget, side="start")
    assert text.endswith(out)
    assert count(tok, out) <= budget
    if out != text:
        assert count(tok, text[len(text) - len(out) - 1 :]) > budget


def _around(text: str, out: str, marker: str) -> bool:
    """out is a prefix of text, the marker, and a suffix of text that do not overlap."""
    for i in range(len(out) - len(marker) + 1):
        tail = out[i + len(marker) :]
        if (
            out[:i] == text[:i]
            and out[i:].startswith(marker)
            and text.endswith(tail)
            and i + len(tail) <= len(text)
        ):
            return True
    return False


@SETTINGS
@given(text=texts, budget=st.integers(3, 30), marker=st.sampled_from(["", " … ", "\n[...]\n"]))
def test_truncate_middle_keeps_both_ends(tok, text, budget, marker) -> None:
    assume(count(tok, marker) <= budget)
    out = tok.truncate(text, budget, side="middle", marker=marker)
    assert count(tok, out) <= budget
    assert out == text or _around(text, out, marker)


@SETTINGS
@given(text=texts, budget=st.integers(4, 30), side=st.sampled_from(["end", "start"]))
def test_truncate_with_marker_fits_and_marks_the_cut(tok, text, budget, side) -> None:
    marker = "..."
    out = tok.truncate(text, budget, side=side, marker=marker)
    assert count(tok, out) <= budget
    if out != text:
        if side == "end":
            assert out.endswith(marker) and text.startswith(out[: -len(marker)])
        else:
            assert out.startswith(marker) and text.endswith(out[len(marker) :])


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"max_tokens": -1}, ValueError),
        ({"max_tokens": 1.5}, TypeError),
        ({"max_tokens": 5, "side": "both"}, ValueError),
        ({"max_tokens": 1, "marker": "a long marker of many tokens"}, ValueError),
    ],
)
def test_truncate_refuses_bad_arguments(kwargs, error) -> None:
    with pytest.raises(error):
        lexmill.get_encoding("o200k_base").truncate("some text " * 10, **kwargs)


# -- split ----------------------------------------------------------------------------


def assert_tiles(tok, text: str, chunks: list[Chunk], max_tokens: int) -> None:
    if not text:
        assert chunks == []
        return
    assert chunks[0].start == 0
    assert chunks[-1].end == len(text)
    for chunk in chunks:
        assert chunk.text == text[chunk.start : chunk.end]
        assert chunk.text
        assert chunk.text.count("\ufffd") <= text.count("\ufffd")
        assert chunk.tokens == count(tok, chunk.text) <= max_tokens
    for before, after in zip(chunks, chunks[1:], strict=False):
        assert before.start < after.start <= before.end < after.end
    assert "".join(c.text[max(0, prev - c.start) :] for c, prev in _with_prev(chunks)) == text


def _with_prev(chunks: list[Chunk]):  # noqa: ANN202
    prev = 0
    for chunk in chunks:
        yield chunk, prev
        prev = chunk.end


@SETTINGS
@given(
    text=texts,
    max_tokens=st.integers(4, 24),
    overlap=st.integers(0, 3),
    prefer=st.sampled_from(["paragraph", "line", "sentence", "token"]),
)
def test_split_chunks_tile_the_text(tok, text, max_tokens, overlap, prefer) -> None:
    try:
        chunks = tok.split(text, max_tokens, overlap=overlap, prefer=prefer)
    except ValueError as exc:  # only when one character alone is over the budget
        offset = int(re.search(r"offset (\d+)", str(exc)).group(1))
        assert count(tok, text[offset]) > max_tokens
        return
    assert_tiles(tok, text, chunks, max_tokens)


def test_split_prefers_paragraphs_in_the_last_quarter() -> None:
    tok = lexmill.get_encoding("o200k_base")
    paragraph = "This sentence has some words in it. " * 3 + "\n\n"
    text = paragraph * 20
    chunks = tok.split(text, 100)
    assert_tiles(tok, text, chunks, 100)
    assert all(c.text.endswith("\n\n") for c in chunks)
    assert all(c.tokens >= 75 for c in chunks[:-1])
    lines = tok.split(text.replace("\n\n", "\n"), 100, prefer="line")
    assert all(c.text.endswith("\n") for c in lines)


def test_split_with_overlap_repeats_the_end_of_each_chunk() -> None:
    tok = lexmill.get_encoding("cl100k_base")
    text = " ".join(f"word{i}" for i in range(400))
    chunks = tok.split(text, 50, overlap=10, prefer="token")
    assert_tiles(tok, text, chunks, 50)
    for before, after in zip(chunks, chunks[1:], strict=False):
        shared = text[after.start : before.end]
        assert 8 <= count(tok, shared) <= 12


# Lines shorter than a quarter of the budget of 100, so that one always ends in it.
HTML = ("<p>" + "word " * 12 + "</p>\n") * 200  # no line starts with a letter: no cuts
PROSE = ("Plain words, a line.\n" * 6 + "\n") * 40


@pytest.mark.parametrize(
    ("kind", "text", "prefer", "ending"),
    [
        ("o200k_base", HTML, "line", "\n"),
        ("o200k_base", HTML, "paragraph", "\n"),  # no paragraph in reach: lines then
        ("o200k_base", HTML, "token", ""),
        ("cl100k_base", (HTML[:3000] + PROSE) * 4, "paragraph", "\n"),
        ("hf-prefix-space", PROSE, "line", "\n"),  # its cuts need a blank: none here
        ("bert-small", HTML, "line", "\n"),
    ],
    ids=["html-line", "html-paragraph", "html-token", "html-and-prose", "no-cut", "bert"],
)
def test_split_fills_chunks_where_text_has_no_cuts(kind, text, prefer, ending, tmp_path) -> None:
    tok = KINDS[kind](tmp_path)
    chunks = tok.split(text, 100, prefer=prefer)
    assert_tiles(tok, text, chunks, 100)
    assert all(c.tokens >= 75 and c.text.endswith(ending) for c in chunks[:-1])


@pytest.mark.parametrize("name", ["o200k_base", "cl100k_base"])
def test_split_tiles_the_email_corpus(name) -> None:
    path = DATA_DIR / "corpus" / "email.txt"
    if not path.is_file():
        pytest.skip(f"shared data file not available: {path}")
    tok = lexmill.get_encoding(name)
    text = path.read_text(encoding="utf-8")
    chunks = tok.split(text, 512)
    assert_tiles(tok, text, chunks, 512)


def test_split_refuses_a_character_over_the_budget() -> None:
    tok = lexmill.get_encoding("r50k_base")
    with pytest.raises(ValueError, match="offset 0"):
        tok.split("🌍🌍", 1)  # each takes two tokens there


# -- within_limit ---------------------------------------------------------------------


@SETTINGS
@given(text=texts, budget=st.integers(0, 30))
def test_within_limit_is_the_count_or_none(tok, text, budget) -> None:
    n = count(tok, text)
    assert tok.within_limit(text, budget) == (n if n <= budget else None)
    assert tok.within_limit(text.encode("utf-8"), budget) == (n if n <= budget else None)


READABLE = 20_000


class Bounded(str):
    """Text that fails when anything past its first READABLE characters is sliced."""

    __slots__ = ()

    def __getitem__(self, key):  # noqa: ANN001, ANN204
        if isinstance(key, slice) and (key.stop is None or key.stop > READABLE):
            raise AssertionError(f"read past {READABLE}: {key}")
        return str.__getitem__(self, key)


class BoundedTail(str):
    """Text that fails when anything before its last READABLE characters is sliced."""

    __slots__ = ()

    def __getitem__(self, key):  # noqa: ANN001, ANN204
        if isinstance(key, slice) and (key.start or 0) < len(self) - READABLE:
            raise AssertionError(f"read before the last {READABLE}: {key}")
        return str.__getitem__(self, key)


class BoundedBytes:
    """A bytes-like source that fails when read past its first READABLE bytes."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def __len__(self) -> int:
        return len(self.data)

    def __getitem__(self, key: slice) -> bytes:
        if key.stop > READABLE:
            raise AssertionError(f"read past {READABLE}: {key}")
        return self.data[key]


LONG = "Dear reader, this line is long enough to be a line.\nAnd ünïcödé 🌍 too.\n" * 200_000


@pytest.mark.parametrize("name", NAMED)
def test_within_limit_stops_reading_early(name) -> None:
    tok = lexmill.get_encoding(name)
    assert tok.within_limit(Bounded(LONG), 10) is None
    assert tok.within_limit(BoundedBytes(LONG.encode()), 10) is None


# Lines that start with a letter and lines that start with a blank: every pipeline here
# can be cut before one or the other (a prefix blank needs the blank).
BOTH = "Dear reader, this line is long enough to be a line.\n And ünïcödé 🌍 too.\n" * 200_000


def test_budgets_stop_early_wherever_the_engine_cuts(tok) -> None:
    assert tok.safe_cut(BOTH[:1000].encode("utf-8")) is not None
    assert tok.within_limit(Bounded(BOTH), 10) is None
    assert tok.within_limit(BoundedBytes(BOTH.encode()), 10) is None
    head = tok.truncate(Bounded(BOTH), 300)
    assert BOTH.startswith(head) and count(tok, head) <= 300 < count(tok, BOTH[: len(head) + 1])
    tail = tok.truncate(BoundedTail(BOTH), 300, side="start")
    assert BOTH.endswith(tail) and count(tok, tail) <= 300
    assert count(tok, BOTH[len(BOTH) - len(tail) - 1 :]) > 300


@pytest.mark.parametrize("name", NAMED)
def test_truncate_reads_only_the_part_it_keeps(name) -> None:
    tok = lexmill.get_encoding(name)
    head = tok.truncate(Bounded(LONG), 1000)
    assert LONG.startswith(head) and count(tok, head) <= 1000 < count(tok, LONG[: len(head) + 1])
    tail = tok.truncate(BoundedTail(LONG), 1000, side="start")
    assert LONG.endswith(tail) and count(tok, tail) <= 1000
    assert count(tok, LONG[len(LONG) - len(tail) - 1 :]) > 1000


class Tally:
    """A core that passes every call on and adds up the characters it counts or encodes."""

    def __init__(self, core) -> None:  # noqa: ANN001
        self.core = core
        self.chars = 0

    def count(self, text, *args):  # noqa: ANN001, ANN201
        self.chars += len(text)
        return self.core.count(text, *args)

    def encode(self, text, *args):  # noqa: ANN001, ANN201
        self.chars += len(text)
        return self.core.encode(text, *args)

    def count_batch(self, texts, *args):  # noqa: ANN001, ANN201
        texts = list(texts)
        self.chars += sum(map(len, texts))
        return self.core.count_batch(texts, *args)

    def __getattr__(self, name: str):  # noqa: ANN204
        return getattr(self.core, name)


# 20,000 tokens of LONG are about 65,000 characters; the windows are at least 4096.
@pytest.mark.parametrize(
    ("call", "limit"),
    [
        (lambda t: t.within_limit(LONG, 100), 3 * 4096),
        (lambda t: t.within_limit(LONG, 20_000), 1.5 * 65_000),
        (lambda t: t.truncate(LONG, 100), 6 * 4096),
        (lambda t: t.truncate(LONG, 100, side="start"), 6 * 4096),
        (lambda t: t.truncate(LONG, 20_000), 1.5 * 65_000),
        (lambda t: t.truncate(LONG, 20_000, side="start"), 1.5 * 65_000),
    ],
)
def test_budget_work_follows_the_part_read(call, limit) -> None:
    base = lexmill.get_encoding("o200k_base")
    tally = Tally(base._core)
    call(lexmill.Tokenizer(tally))
    assert tally.chars <= limit


# -- offsets --------------------------------------------------------------------------

MULTIBYTE = st.lists(
    st.sampled_from(list("aé中🌍 \n.\u0301\u200d👍🏽ß") + ["<|endoftext|>"]), max_size=30
).map("".join)


@pytest.mark.parametrize("name", NAMED)
@settings(max_examples=150, deadline=None)
@given(text=MULTIBYTE)
def test_offsets_equal_tiktoken(name, text) -> None:
    tok = lexmill.get_encoding(name)
    peer = oracle(name)
    ids, starts = tok.encode_with_offsets(text)
    assert ids == peer.encode_ordinary(text)
    assert starts == peer.decode_with_offsets(ids)[1]
    assert tok.decode_with_offsets(ids) == peer.decode_with_offsets(ids)


def _char_of_byte(text: str) -> list[int]:
    return [i for i, c in enumerate(text) for _ in c.encode("utf-8")]


@SETTINGS
@given(text=texts)
def test_offsets_point_into_the_text(tok, text) -> None:
    ids, starts = tok.encode_with_offsets(text)
    assert ids == tok.encode_ordinary(text)
    assert starts == sorted(starts)
    assert all(0 <= s < len(text) for s in starts)
    raw_ids, raw_starts = tok.encode_with_offsets(text.encode("utf-8"))
    assert raw_ids == ids
    byte_char = _char_of_byte(text)
    assert [byte_char[s] for s in raw_starts] == starts


@pytest.mark.parametrize("kind", ["hf-small", "hf-gpt2"])
@SETTINGS
@given(text=MULTIBYTE)
def test_byte_level_offsets_follow_the_token_bytes(kind, text, tmp_path_factory) -> None:
    tok = KINDS[kind](tmp_path_factory.getbasetemp())
    ids, starts = tok.encode_with_offsets(text.encode("utf-8"))
    lengths = [len(tok.id_to_token(i)) for i in ids]
    assert starts == [sum(lengths[:k]) for k in range(len(ids))]


BERT_TEXTS = ["Hello, World!", "unaffable naïve café", "中文 hello", "  a\tb.c  ", "ÉCOLE", ""]


@pytest.mark.parametrize("text", BERT_TEXTS)
def test_bert_offsets_equal_tokenizers(text) -> None:
    path = DATA_DIR / "hf" / "bert-base-uncased.json"
    if not path.is_file():
        pytest.skip(f"shared data file not available: {path}")
    tok = lexmill.Tokenizer.from_file(path)
    peer = tokenizers.Tokenizer.from_file(str(path)).encode(text, add_special_tokens=False)
    ids, starts = tok.encode_with_offsets(text)
    assert ids == peer.ids
    assert starts == [a for a, _ in peer.offsets]
