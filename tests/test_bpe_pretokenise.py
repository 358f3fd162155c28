"""Pre-tokenisation: the reference's two cutters agree, and the module cuts as they do.

Pre-tokens are not visible from Python, so the module is observed through a
tokenizer.json whose merges build whole pre-tokens and also "trap" merges that
would join bytes across a wrong boundary: a wrong cut changes the ids.
"""

from __future__ import annotations

import itertools

import pytest
import ref_bpe
from conftest import write_hf_json
from hypothesis import given, settings
from hypothesis import strategies as st

import lexmill_core

PRE_TOKEN_TABLE = [
    (b"Hello world", [b"Hello", b" world"]),
    (b"Hello  world", [b"Hello", b" ", b" world"]),
    (b"I'm fine", [b"I", b"'m", b" fine"]),
    (b"it's 2024!", [b"it", b"'s", b" 2024", b"!"]),
    (b"Hello, world!", [b"Hello", b",", b" world", b"!"]),
    (b"HELLO'S", [b"HELLO", b"'", b"S"]),
    (b"''s", [b"''", b"s"]),
    (b" 's", [b" '", b"s"]),
    (b"snake_case", [b"snake", b"case"]),
    (b" _", [b" "]),
    (b"a\n\nb", [b"a", b"\n", b"\n", b"b"]),
    (b"x\t y", [b"x", b"\t", b" y"]),
    (b"x  \n y", [b"x", b"  \n", b" y"]),
    (b"end.  ", [b"end", b".", b"  "]),
    (b"3.14", [b"3", b".", b"14"]),
    (b"abc123def", [b"abc", b"123", b"def"]),
    # Further cases from the rules on contractions, blanks and byte classes.
    (b"", []),
    (b"___", []),
    (b"'sun", [b"'s", b"un"]),
    (b"don't", [b"don", b"'t"]),
    (b"!'s", [b"!'", b"s"]),
    (b"we'll'd've're", [b"we", b"'ll", b"'d", b"'ve", b"'re"]),
    (b"'S'T'LL", [b"'", b"S", b"'", b"T", b"'", b"LL"]),
    ("café".encode(), [b"caf", "é".encode()]),
    ("a, é!".encode(), [b"a", b",", " é!".encode()]),
    (b"\x00\x01!\x1f", [b"\x00\x01!\x1f"]),
    (b"a\tb", [b"a", b"\t", b"b"]),
    (b"a \tb", [b"a", b" ", b"\t", b"b"]),
    (b"a\r\n", [b"a", b"\r\n"]),
    (b"a\r\nb", [b"a", b"\r", b"\n", b"b"]),
    (b"   ", [b"   "]),
    (b" 1 2", [b" 1", b" 2"]),
    (b"a _b", [b"a", b" ", b"b"]),
    (b"x" * 10_000, [b"x" * 10_000]),
    (b" " * 10_000 + b"word", [b" " * 9_999, b" word"]),
]

# Bytes chosen to hit every rule: contraction letters, every class boundary,
# every whitespace byte, underscore, NUL and other controls, UTF-8 lead and
# continuation bytes, and a few invalid ones.
FRAGMENTS = [
    b"'",
    b"'s",
    b"'t",
    b"'re",
    b"'ve",
    b"'m",
    b"'ll",
    b"'d",
    b"'S",
    b"s",
    b"t",
    b"r",
    b"e",
    b"v",
    b"m",
    b"l",
    b"d",
    b"A",
    b"z",
    b"0",
    b"9",
    b" ",
    b"  ",
    b"\t",
    b"\n",
    b"\r\n",
    b"\x0b",
    b"\x0c",
    b"_",
    b"!",
    b".",
    b"\x00",
    b"\x01",
    b"\x1f",
    b"\x7f",
    "é".encode(),
    "中".encode(),
    "😀".encode(),
    b"\xc3",
    b"\xa9",
    b"\xff",
]

texts = st.one_of(
    st.lists(st.sampled_from(FRAGMENTS), max_size=40).map(b"".join),
    st.binary(max_size=60),
)


@pytest.mark.parametrize("text, expected", PRE_TOKEN_TABLE, ids=lambda v: repr(v)[:30])
def test_reference_cuts_match_table(text: bytes, expected: list[bytes]) -> None:
    assert ref_bpe.pre_tokenise(text) == expected
    assert ref_bpe.pre_tokenise_scan(text) == expected


@settings(max_examples=500, deadline=None)
@given(texts)
def test_regex_and_scan_agree(text: bytes) -> None:
    tokens = ref_bpe.pre_tokenise(text)
    assert tokens == ref_bpe.pre_tokenise_scan(text)
    # Every byte but the underscore belongs to exactly one pre-token.
    assert b"".join(tokens) == text.replace(b"_", b"")
    assert all(tokens)


def probe_vocabulary(pre_tokens: list[bytes]) -> tuple[dict[str, int], list[str]]:
    """Merges that rebuild each expected pre-token, plus merges that span boundaries.

    A merge's left part cannot hold a blank (the merge string is split at its
    first blank), so chains start after a leading blank.
    """
    merges: list[str] = []
    vocab: dict[str, int] = {}
    for token in pre_tokens:
        word = token.decode("utf-8")
        body = word.lstrip(" ")
        for k in range(1, len(body)):
            left, right = body[:k], body[k]
            if " " not in left:
                merges.append(f"{left} {right}")
        vocab[word] = len(vocab) + 1
        vocab.setdefault(body, len(vocab) + 1)
    chars = sorted({c for t in pre_tokens for c in t.decode("utf-8")} | set(" \t\n'"))
    for c in chars:
        vocab.setdefault(c, len(vocab) + 1)
    # Trap merges come after the chains: any non-blank char followed by any char.
    for a, b in itertools.product(chars, repeat=2):
        if a != " ":
            merges.append(f"{a} {b}")
            vocab.setdefault(a + b, len(vocab) + 1)
    return vocab, merges


@pytest.mark.parametrize(
    "text, expected",
    [row for row in PRE_TOKEN_TABLE if len(row[0]) < 100],
    ids=lambda v: repr(v)[:30],
)
def test_module_cuts_as_table(tmp_path, text: bytes, expected: list[bytes]) -> None:
    vocab, merges = probe_vocabulary(expected)
    path = write_hf_json(tmp_path / "probe.json", vocab, merges)
    tok = lexmill_core.BPETokenizer.from_hf_json(path)
    ref = ref_bpe.load_hf_json(path)
    want = [i for word in expected for i in ref_bpe.bpe_word(word, ref.merges, ref.vocab)]
    assert tok.encode(text) == want
    assert ref.encode(text) == want


def test_probe_rebuilds_whole_pre_tokens(tmp_path) -> None:
    # Without traps the chains turn every blank-free pre-token into one id.
    text = b"it's 2024!"
    expected = [b"it", b"'s", b" 2024", b"!"]
    vocab = {"it": 1, "'s": 2, "2024": 3, "!": 4, " ": 5}
    merges = ["i t", "' s", "2 0", "20 2", "202 4"]
    tok = lexmill_core.BPETokenizer.from_hf_json(write_hf_json(tmp_path / "t.json", vocab, merges))
    assert ref_bpe.pre_tokenise(text) == expected
    assert tok.encode(text) == [1, 2, 5, 3, 4]


@pytest.mark.parametrize("run", [b" ", b"\t", b"!", b"a", b"7", "é".encode()])
def test_long_runs_match_reference(tmp_path, run: bytes) -> None:
    # A merge for the run's first two bytes would make merging quadratic; the
    # chosen merges touch only the word that follows the run.
    text = run * 10_000 + b" word"
    vocab = {"w": 1, "o": 2, "wo": 3, "rd": 4, " ": 5, "\t": 6, "!": 7, "a": 8, "7": 9}
    merges = ["w o", "r d"]
    tok = lexmill_core.BPETokenizer.from_hf_json(write_hf_json(tmp_path / "t.json", vocab, merges))
    ref = ref_bpe.load_hf_json(tmp_path / "t.json")
    assert tok.encode(text) == ref.encode(text)
    assert tok.count(text) == len(ref.encode(text))
