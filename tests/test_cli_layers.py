"""The command line's layers agree with each other and with the API.

Tokenizer files are loaded through the public constructors, so a file counts the same in
``lexmill count`` as in ``lexmill.Tokenizer``; every way of counting pieces (a file, a
stream, threads) is one counter, so they give one total; and only the failures an input
can cause become "cannot count" outcomes, while a fault in the code surfaces.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from cli_run import EXIT_TOKENIZER, assert_clean_failure, lexmill
from conftest import write_tiktoken
from hypothesis import given, settings
from hypothesis import strategies as st

import lexmill as lm
from lexmill.cli._counting import PieceCounter, count_all, count_bytes, count_source
from lexmill.cli._tokenizers import ExactCounter
from lexmill.cli._types import CountRefused, Failed, Row, Source

# --------------------------------------------------------------------------
# One reader per file kind: the command line counts what the API counts


def _cli_tokens(*args: str, text: bytes) -> int:
    proc = lexmill("count", "--json", *args, "-", stdin=text)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)["total"]["tokens"]


@pytest.mark.parametrize(
    ("lines", "text", "expected"),
    [
        # Trailing white space is trimmed from a vocabulary line, as the peer reads it:
        # "hello " is the token "hello", so "hellos" is two pieces, not one [UNK].
        ([b"[UNK]", b"hello ", b"##s"], b"hellos", 2),
        ([b"[UNK]", b"hello\t", b"##s"], b"hellos hello", 3),
        ([b"[UNK]", b"hello\r", b"##s"], b"hellos", 2),
        ([b"[UNK]", b"a\xc2\xa0", b"##b"], b"ab", 2),
    ],
)
@pytest.mark.parametrize("cased", [False, True])
def test_wordpiece_vocab_counts_as_the_api_and_the_peer(tmp_path, lines, text, expected, cased):
    path = tmp_path / "vocab.txt"
    path.write_bytes(b"\n".join([b"[CLS]", b"[SEP]", *lines]) + b"\n")
    api = lm.Tokenizer.from_vocab_txt(path, lowercase=not cased)
    assert api.count(text.decode()) == expected
    tokenizers = pytest.importorskip("tokenizers")
    peer = tokenizers.BertWordPieceTokenizer(str(path), lowercase=not cased)
    assert len(peer.encode(text.decode(), add_special_tokens=False).ids) == expected
    cli = _cli_tokens("--wordpiece", str(path), *(["--cased"] if cased else []), text=text)
    assert cli == expected


@pytest.mark.parametrize(
    ("name", "accepted"),
    [
        ("r50k_base.tiktoken", True),
        ("gpt2.tiktoken", True),
        ("cl100k_base.v2.tiktoken", True),
        ("custom.tiktoken", False),
        ("R50K_BASE.tiktoken", False),
        (".tiktoken", False),
    ],
)
def test_tiktoken_pattern_from_the_file_name_is_the_apis_rule(tmp_path, name, accepted):
    path = write_tiktoken(tmp_path / name, [(bytes([b]), b) for b in range(256)])
    try:
        api = lm.Tokenizer.from_file(path)
    except ValueError as exc:
        assert not accepted, exc
        assert "cannot tell the pre-tokenizer" in str(exc)
    else:
        assert accepted
        assert api.count("hello world") == 11
    proc = lexmill("count", "--json", "--tiktoken", path, "-", stdin=b"hello world")
    if accepted:
        assert json.loads(proc.stdout)["total"]["tokens"] == 11
    else:
        assert_clean_failure(proc, EXIT_TOKENIZER, "give --pattern")


# --------------------------------------------------------------------------
# One piece counter


class _Tally:
    """A counter whose count of a piece is its number of words and lines: cut-sensitive
    enough that a piece cut inside a word would change the sum."""

    def count(self, data: bytes) -> int:
        return len(data.split()) + data.count(b"\n")


_words = st.sampled_from([b"word", b" ", b"\n", b"x\n", b"caf\xc3\xa9", b"\n\n", b"  a", b"7"])


@settings(max_examples=200, deadline=None)
@given(
    parts=st.lists(_words, max_size=200),
    blocks=st.lists(st.integers(min_value=1, max_value=40), min_size=1, max_size=20),
    size=st.integers(min_value=1, max_value=64),
)
def test_piece_counter_gives_the_whole_count_for_any_blocks(parts, blocks, size):
    data = b"".join(parts)
    whole = _Tally().count(data)
    pc = PieceCounter(_Tally(), size=size)
    at = 0
    for i in range(len(data)):
        n = blocks[i % len(blocks)]
        pc.feed(data[at : at + n])
        at += n
        if at >= len(data):
            break
    pc.finish()
    assert pc.size == len(data)
    assert pc.total() == whole
    assert count_bytes(_Tally(), data, size) == whole


def test_files_threads_and_streams_give_one_total(tmp_path):
    tok = lm.get_encoding("o200k_base")
    counter = ExactCounter(tok)
    texts = [
        ("a.txt", "Hello, world!\nSecond line\n" * 50_000),  # several pieces
        ("b.txt", "caf\u00e9 \u00e0 la cr\u00e8me\n" * 10),
        ("empty.txt", ""),
    ]
    sources = []
    for name, text in texts:
        (tmp_path / name).write_text(text, encoding="utf-8")
        sources.append(Source(str(tmp_path / name)))
    expected = [
        Row(s.path, len(t.encode()), tok.count_ordinary(t))
        for s, (_, t) in zip(sources, texts, strict=True)
    ]
    assert [count_source(counter, s) for s in sources] == expected
    for jobs in (1, 3):
        assert list(count_all(sources, counter, None, jobs, lambda n: None)) == expected
    for (_, text), row in zip(texts, expected, strict=True):
        assert count_bytes(counter, text.encode()) == row.tokens


# --------------------------------------------------------------------------
# Expected failures become outcomes; faults surface


class _Refusing:
    def count(self, data: bytes) -> int:
        raise CountRefused("a piece the engine will not take")


class _Broken:
    def count(self, data: bytes) -> int:
        raise TypeError("a fault in the counting code")


@pytest.mark.parametrize("jobs", [1, 2])
def test_refusals_are_outcomes_and_faults_surface(tmp_path, jobs):
    path = tmp_path / "a.txt"
    path.write_text("some text\n")
    source = Source(str(path))
    refused = Failed(str(path), "cannot count: a piece the engine will not take")
    assert count_source(_Refusing(), source) == refused
    assert list(count_all([source], _Refusing(), None, jobs, lambda n: None)) == [refused]
    with pytest.raises(TypeError, match="a fault in the counting code"):
        count_source(_Broken(), source)
    with pytest.raises(TypeError, match="a fault in the counting code"):
        list(count_all([source], _Broken(), None, jobs, lambda n: None))


def test_engine_errors_while_counting_are_refusals():
    class Engine:
        def count_ordinary(self, text: str) -> int:
            raise ValueError("limit reached")

    with pytest.raises(CountRefused, match="limit reached"):
        ExactCounter(Engine()).count(b"text")


def test_missing_input_is_a_failed_outcome_not_an_exception(tmp_path: Path):
    source = Source(str(tmp_path / "absent.txt"))
    outcome = count_source(ExactCounter(lm.get_encoding("o200k_base")), source)
    assert outcome == Failed(source.path, "cannot read: No such file or directory")
