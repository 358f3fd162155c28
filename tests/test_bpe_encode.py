"""encode, count and decode of BPETokenizer against the reference model."""

from __future__ import annotations

import itertools
from pathlib import Path

import pytest
import ref_bpe
from conftest import assert_decode_matches, hang_guard, write_hf_json, write_tiktoken
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lexmill_core

BPE = lexmill_core.BPETokenizer

# A small alphabet so that generated merges meet generated text often.
CHARS = ["a", "b", "e", "l", "s", "t", "'", "_", "0", "1", " ", "\t", "\n", "\r", "!", "é", "\x00"]

TEXT_FRAGMENTS = [
    *CHARS,
    "'s",
    "'t",
    "'re",
    "'ve",
    "'m",
    "'ll",
    "'d",
    "'S",
    "  ",
    "   ",
    "\r\n",
    "\x0b",
    "\x0c",
    "\x01",
    "\x1f",
    "\x7f",
    "42",
    "__",
    "hello",
    " the",
    "Z",
    "€",
    "中文",
    "😀",
    "\u00a0",
]

INVALID_UTF8 = [b"\xc3", b"\xa9", b"\xff", b"\xe4\xb8", b"\xed\xa0\x80", b"\xf0\x9f\x98"]

str_texts = st.lists(st.sampled_from(TEXT_FRAGMENTS), max_size=30).map("".join)
byte_texts = st.one_of(
    str_texts.map(lambda s: s.encode("utf-8")),
    st.lists(
        st.one_of(
            st.sampled_from(TEXT_FRAGMENTS).map(lambda s: s.encode("utf-8")),
            st.sampled_from(INVALID_UTF8),
        ),
        max_size=30,
    ).map(b"".join),
    st.binary(max_size=40),
)

# Merges only ever apply inside one pre-token, so most generated merges join
# bytes of one class; a few odd strings test the parsing of merge entries.
# The last alphabet joins an apostrophe to letters, as in the pre-tokens 's and 'll.
CLASS_ALPHABETS = ["abelst", "01", "'!.\x00", "\t\n\r", "'dls"]


@st.composite
def class_merges(draw) -> list[str]:
    alphabet = draw(st.sampled_from(CLASS_ALPHABETS))
    if draw(st.booleans()):
        # A chain that builds a whole word piece by piece.
        word = draw(st.text(alphabet=alphabet, min_size=2, max_size=5))
        return [f"{word[:k]} {word[k]}" for k in range(1, len(word))]
    # A blank can end a right part: whitespace runs and contractions meet it.
    left = draw(st.text(alphabet=alphabet, min_size=1, max_size=2))
    right = draw(st.text(alphabet=alphabet + " ", min_size=1, max_size=2))
    return [f"{left} {right}"]


odd_merges = st.one_of(
    st.text(alphabet=st.sampled_from(CHARS), max_size=5),  # no blank, several, leading
    st.tuples(
        st.text(alphabet=st.sampled_from([c for c in CHARS if c != " "]), max_size=3),
        st.text(alphabet=st.sampled_from(CHARS), min_size=1, max_size=3),
    ).map(" ".join),
).map(lambda m: [m])
merge_lists = (
    st.lists(st.one_of(class_merges(), class_merges(), odd_merges), min_size=1, max_size=12)
    .map(lambda groups: [m for g in groups for m in g])
    .flatmap(st.permutations)
)
json_ids = st.one_of(
    st.integers(-3, 12),
    st.integers(-(2**31), 2**31 - 1),
    st.integers(-(2**63), 2**64 - 1),  # outside 32 bits: the low 32 bits are kept
    st.floats(-1000, 1000, allow_nan=False),
    st.booleans(),
)


@st.composite
def hf_models(draw):
    merges = draw(merge_lists)
    if draw(st.booleans()):
        merges += draw(st.lists(st.sampled_from(merges), max_size=5)) if merges else []
    tokens = draw(st.lists(st.text(alphabet=st.sampled_from(CHARS), max_size=4), max_size=20))
    tokens += draw(st.lists(st.sampled_from(CHARS), max_size=len(CHARS)))
    if draw(st.integers(0, 2)):
        # Make most merge results tokens too, so that merged pieces get real ids.
        tokens += [m.replace(" ", "", 1) for m in merges if draw(st.integers(0, 3))]
    if not tokens:
        tokens = ["a"]
    pairs = [(t, draw(json_ids)) for t in tokens]  # repeated names: the last value wins
    return pairs, merges, draw(st.booleans())


def ids_for_decode(draw, known: list[int]):
    pool = st.sampled_from(known) if known else st.integers(-3, 3)
    return draw(st.lists(st.one_of(pool, st.integers(-(2**31), 2**31 - 1)), max_size=12))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    model=hf_models(),
    texts=st.lists(st.one_of(str_texts, byte_texts), max_size=2),
    data=st.data(),
)
def test_hf_tokenizer_matches_reference(scratch_dir: Path, model, texts, data) -> None:
    pairs, merges, ensure_ascii = model
    texts = list(texts)
    # Texts built from the merge parts themselves, so that merges fire often.
    parts = [p for m in merges for p in m.split(" ", 1) if p]
    for pool in [parts, parts + TEXT_FRAGMENTS]:
        if pool:
            texts.append(
                data.draw(st.lists(st.sampled_from(pool), min_size=2, max_size=12).map("".join))
            )
    path = write_hf_json(scratch_dir / "gen.json", pairs, merges, ensure_ascii=ensure_ascii)
    tok = BPE.from_hf_json(path)
    ref = ref_bpe.load_hf_json(path)
    assert tok.is_loaded()
    for text in texts:
        ids = ref.encode(text)
        assert tok.encode(text) == ids
        assert tok.count(text) == len(ids)
        assert_decode_matches(tok, ids, ref.decode(ids))
    extra = ids_for_decode(data.draw, list(ref.id_to_token))
    assert_decode_matches(tok, extra, ref.decode(extra))


@st.composite
def tiktoken_files(draw):
    token_bytes = st.one_of(
        st.binary(min_size=0, max_size=3),
        st.sampled_from([c.encode("utf-8") for c in CHARS] + INVALID_UTF8),
    )
    ranks = st.one_of(st.integers(-3, 40), st.integers(-(2**31), 2**31 - 1))
    entries = draw(st.lists(st.tuples(token_bytes, ranks), min_size=1, max_size=40))
    return entries


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(entries=tiktoken_files(), texts=st.lists(byte_texts, min_size=1, max_size=4), data=st.data())
def test_tiktoken_tokenizer_matches_reference(scratch_dir: Path, entries, texts, data) -> None:
    path = write_tiktoken(scratch_dir / "gen.tiktoken", entries)
    tok = BPE.from_tiktoken_file(path)
    ref = ref_bpe.load_tiktoken(path)
    assert tok.is_loaded()
    for text in texts:
        ids = ref.encode(text)
        assert tok.encode(text) == ids
        assert tok.count(text) == len(ids)
        # No merges: one id per byte that is not an underscore.
        assert len(ids) == len(text) - text.count(b"_")
        assert_decode_matches(tok, ids, ref.decode(ids))
    extra = ids_for_decode(data.draw, list(ref.id_to_token))
    assert_decode_matches(tok, extra, ref.decode(extra))


@settings(max_examples=300, deadline=None)
@given(st.one_of(str_texts, byte_texts))
def test_empty_tokenizer_counts_words(text) -> None:
    tok = BPE()
    ids = ref_bpe.naive_word_count(ref_bpe.as_bytes(text))
    assert tok.encode(text) == ids
    assert tok.count(text) == len(ids)
    assert tok.decode(ids) == ""


# --------------------------------------------------------------------------
# Worked examples


@pytest.fixture
def hf(tmp_path):
    def load(vocab, merges=()):
        return BPE.from_hf_json(write_hf_json(tmp_path / "tokenizer.json", vocab, merges))

    return load


HELLO_MERGES = ["h e", "l l", "he ll", "o w"]


@pytest.mark.parametrize(
    "vocab, text, expected",
    [
        ({"hell": 7, "o": 8}, "hello", [7, 8]),
        ({"o": 8}, "hello", [0, 8]),  # the merged piece is not a token
        ({"hell": 7, "o": 8, "ow": 9}, "hellow", [7, 9]),
        ({"he": 1, "l": 2, "o": 8}, "he lo", [1, 0, 2, 8]),  # the blank starts " lo"
    ],
)
def test_hello_merge_example(hf, vocab, text, expected) -> None:
    assert hf(vocab, HELLO_MERGES).encode(text) == expected


def test_merge_ties_go_leftmost(hf) -> None:
    # (a, a) occurs at 0 and 1 with the same rank: the left one merges first.
    assert hf({"aa": 1, "a": 2, "aaa": 3}, ["a a"]).encode("aaa") == [1, 2]
    assert hf({"aa": 1, "a": 2, "aaa": 3}, ["a a", "aa a"]).encode("aaa") == [3]
    # Every pass looks at the pairs the previous merges made.
    assert hf({"ab": 5, "x": 6, "abab": 7}, ["a b", "ab ab"]).encode("xababx") == [6, 7, 6]


def test_lowest_rank_wins_over_position(hf) -> None:
    # (b, c) ranks before (a, b) although it lies further right.
    assert hf({"a": 1, "bc": 2, "ab": 3, "c": 4}, ["b c", "a b"]).encode("abc") == [1, 2]
    assert hf({"a": 1, "bc": 2, "ab": 3, "c": 4}, ["a b", "b c"]).encode("abc") == [3, 4]


def test_duplicate_merge_keeps_last_rank(hf) -> None:
    # "a b" at 0 and 3 ranks 3, so "b c" (rank 1) goes first.
    vocab = {"a": 1, "bc": 2, "ab": 3, "c": 4}
    assert hf(vocab, ["a b", "b c", "x y", "a b"]).encode("abc") == [1, 2]


@pytest.mark.parametrize(
    "merges, text, expected",
    [
        (["a b c"], "ab", [1, 2]),  # the pair is (a, "b c"), not (a, b)
        (["ab"], "ab", [1, 2]),  # no blank: no merge
        ([" a", " b"], "ab", [1, 2]),  # empty left part never meets a piece
        (["a ", "a b"], "ab", [3]),  # (a, "") never applies, (a, b) still does
    ],
)
def test_odd_merge_strings(hf, merges, text, expected) -> None:
    assert hf({"a": 1, "b": 2, "ab": 3}, merges).encode(text) == expected


def test_right_part_may_end_in_blank(hf) -> None:
    # A merge can join a trailing whitespace byte, but never across a pre-token.
    tok = hf({"a": 1, " ": 2, "a ": 3, "\t": 4, "a\t": 5, "b": 6}, ["a  ", "a \t"])
    assert tok.encode("a b") == [1, 2, 6]
    assert tok.encode("a ") == [1, 2]
    assert tok.encode("a\tb") == [1, 4, 6]


def test_multibyte_character_without_tokens_gives_zero_per_byte(hf) -> None:
    assert hf({"a": 1}).encode("é") == [0, 0]
    assert hf({"a": 1, "é": 9}).encode("é") == [0, 0]  # bytes are never merged
    assert hf({"a": 1, "é": 9}).decode([9]) == "é"


def test_printable_byte_alphabet_is_not_translated(hf) -> None:
    tok = hf({"\u0120the": 3, "the": 4, "Ġ": 5}, [])
    assert tok.encode(" the") == [0, 0, 0, 0]
    assert tok.decode([3]) == "\u0120the"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("a b", [0, 1]),
        (" \t\n\r\x0b\x0c ", []),
        ("  lead  trail  ", [0, 1]),
        ("snake_case_name", [0]),
        ("one\u00a0two", [0]),
        ("a\x00b c\x1cd", [0, 1]),
        (b"\xff\xfe x", [0, 1]),
    ],
)
def test_empty_tokenizer_examples(text, expected) -> None:
    tok = BPE()
    assert not tok.is_loaded()
    assert tok.encode(text) == expected
    assert tok.count(text) == len(expected)
    assert tok.decode([0, 1, 2, -1]) == ""


def test_decode_examples(hf) -> None:
    tok = hf({"x": 5, "y": 6, "": 0})
    assert tok.decode([]) == ""
    assert tok.decode([-1]) == ""
    assert tok.decode([5, 5]) == "xx"
    assert tok.decode([5, -1, 0, 6, 99]) == "xy"


def test_decode_splitting_utf8_raises(tmp_path) -> None:
    tok = BPE.from_tiktoken_file(
        write_tiktoken(tmp_path / "t.tiktoken", [(b"\xc3", 1), (b"\xa9", 2)])
    )
    with pytest.raises(UnicodeDecodeError):
        tok.decode([1])
    with pytest.raises(UnicodeDecodeError):
        tok.decode([2, 1])
    assert tok.decode([1, 2]) == "é"


def test_tiktoken_encodes_byte_by_byte(tmp_path) -> None:
    entries = [(b"h", 1), (b"e", 2), (b"he", 3), (b" ", 4), (b"\xc3", 5), (b"_", 6)]
    tok = BPE.from_tiktoken_file(write_tiktoken(tmp_path / "t.tiktoken", entries))
    assert tok.encode("he heé_") == [1, 2, 4, 1, 2, 5, 0]
    assert tok.count("he heé_") == 7


# --------------------------------------------------------------------------
# Size and limits


@pytest.fixture(scope="module")
def small_merge_tokenizer(tmp_path_factory):
    path = tmp_path_factory.mktemp("robust") / "tokenizer.json"
    vocab = {" ": 1, "!": 2, "x": 3, "hell": 4, "o": 5, "he": 6, "\n": 7}
    write_hf_json(path, vocab, ["h e", "l l", "he ll", "o w"])
    return BPE.from_hf_json(str(path)), ref_bpe.load_hf_json(path)


@pytest.mark.parametrize(
    "text, expected",
    [
        (b" " * 1_000_000, [1] * 1_000_000),
        (b"!" * 1_000_000, [2] * 1_000_000),
        (b"hello" + b"x" * 999_995, [4, 5] + [3] * 999_995),
        (b"\n" * 999_999 + b"hello", [7] * 999_999 + [4, 5]),
        (b"_" * 1_000_000, []),
    ],
    ids=["blanks", "punctuation", "letters", "line-feeds", "underscores"],
)
def test_million_byte_runs(small_merge_tokenizer, text, expected) -> None:
    tok, _ = small_merge_tokenizer
    with hang_guard(120):
        assert tok.encode(text) == expected
        assert tok.count(text) == len(expected)


def test_many_short_pre_tokens(small_merge_tokenizer) -> None:
    tok, ref = small_merge_tokenizer
    text = "hello world! it's 42\n\t" * 20_000
    with hang_guard(120):
        ids = tok.encode(text)
    assert ids == ref.encode(text)
    assert tok.count(text) == len(ids)


def test_decode_of_huge_id_lists(small_merge_tokenizer) -> None:
    tok, _ = small_merge_tokenizer
    with hang_guard(120):
        assert tok.decode([4, 5] * 500_000) == "hello" * 500_000
        assert tok.decode(range(-1_000_000, 0)) == ""
        assert tok.decode(i for i in itertools.repeat(2, 1_000_000)) == "!" * 1_000_000


def test_ids_at_int32_limits(tmp_path) -> None:
    entries = [(b"lo", -(2**31)), (b"hi", 2**31 - 1), (b"a", 0)]
    tok = BPE.from_tiktoken_file(write_tiktoken(tmp_path / "t.tiktoken", entries))
    assert tok.decode([-(2**31), 2**31 - 1, 0]) == "lohia"
    with pytest.raises(TypeError):
        tok.decode([2**31])
    with pytest.raises(TypeError):
        tok.decode([-(2**31) - 1])
    hf_tok = BPE.from_hf_json(
        write_hf_json(tmp_path / "t.json", {"lo": -(2**31), "hi": 2**31 - 1, "l": 2**32 + 7})
    )
    assert hf_tok.decode([-(2**31), 2**31 - 1, 7]) == "lohil"
    assert hf_tok.encode("l") == [7]
