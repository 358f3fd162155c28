"""The block-classified fast path of the cl100k and o200k splits against the exact scanner.

The fast path decides ASCII pieces from 64-byte class masks and hands every other piece
to the exact scanner (itself checked against tokenizers and tiktoken in
test_pretokenize_exact.py), so the two must give the same piece ends on any text. The
test module runs both in one call and compares them in C++, which lets these tests
cover every code point, every pair of ASCII bytes and many generated strings; the
texts are long enough for runs to cross the blocks.

    python tests/test_pretokenize_fast.py 1000000   # the long differential run
"""

from __future__ import annotations

import random
import sys

import pytest
from conftest import data_file

engine = pytest.importorskip("lexmill._testing")

SPLITS = ["cl100k", "cl100k_one_digit", "o200k"]
CORPORA = ["email", "mixed", "code"]

# Non-ASCII characters next to which an ASCII piece must not be decided alone: letters
# of each case class, a mark, numbers, blanks (NBSP, NEL, line separator), punctuation.
NEAR = (
    "\u00e9\u00c9\u01c5\u02b0\u4e2d\u0301\u0903\u0663"
    "\u2167\u00bd\u00a0\u0085\u2028\u2014\u017f\u212a"
)


def assert_same(split: str, texts: list[str]) -> None:
    bad = engine._first_split_mismatch(split, texts)
    if bad is not None:
        fast, exact = engine._pretokenize_both_ends(split, bad.decode("utf-8"))
        pairs = zip(fast + [-1], exact + [-1], strict=False)
        k = next(i for i, (a, b) in enumerate(pairs) if a != b)
        start = fast[k - 1] if k else 0
        raise AssertionError(
            f"{split}: piece from byte {start} of a {len(bad)}-byte text, "
            f"around {bad[max(0, start - 20) : start + 40]!r}: "
            f"fast ends at {fast[k : k + 1]}, exact at {exact[k : k + 1]}"
        )


@pytest.mark.parametrize("corpus", CORPORA)
@pytest.mark.parametrize("split", SPLITS)
def test_corpora_whole_and_per_line(split: str, corpus: str) -> None:
    text = data_file("corpus", f"{corpus}.txt").read_text(encoding="utf-8")
    assert_same(split, [text])
    # Line starts shift every piece against the block boundaries.
    assert_same(split, text.splitlines(keepends=True))
    fast, exact = engine._pretokenize_both_ends(split, text)
    assert fast == exact and fast[-1] == len(text.encode("utf-8"))


CONTEXTS = [
    "{c}",
    "a{c}",
    "{c}a",
    " {c}",
    "{c} x",
    "A{c}a",
    "'{c}",
    "{c}'s",
    "1{c}",
    "\n{c}",
    "!{c}",
]


@pytest.mark.parametrize("split", SPLITS)
def test_every_code_point_in_context(split: str) -> None:
    cps = [c for c in range(0x110000) if not 0xD800 <= c < 0xE000]
    texts = []
    for ctx in CONTEXTS:
        # 200 code points a text, each in its context: a run of ASCII between them
        # lands on every offset of a block.
        for i in range(0, len(cps), 200):
            texts.append("".join(ctx.format(c=chr(c)) for c in cps[i : i + 200]))
    assert_same(split, texts)


FRAMES = [("", "", ""), ("x", " ", "y"), ("  ", "\n", "'d"), ("Ab", "9", " ")]


@pytest.mark.parametrize("split", SPLITS)
def test_every_ascii_pair_in_context(split: str) -> None:
    chars = [chr(b) for b in range(128)] + list(NEAR)
    texts = []
    for a in chars:
        row = [a + b for b in chars]
        for lead, sep, tail in FRAMES:
            texts.append(lead + sep.join(row) + tail)
        texts.extend(row)
    assert_same(split, texts)


# Constructs whose pieces depend on bytes further off than the neighbours the block
# masks look at: a blank run whose last CR/LF comes after a blank (\s*[\r\n]+ reaches
# back over the whole run), one whose blank is of another script, digits grouped from a
# number of another script, a punctuation run that takes the CR/LF and slashes after it,
# and long runs. Each is put at every offset of a block, so that it straddles the
# boundary between two blocks (and a run longer than a block spans three).
STRADDLING = [
    "x\n        \ny",
    "x \n\ny",
    "x\n \n \n  y",
    "x\r     \u2028\ny",
    "x\u00a0  \ny",
    "x\n\u3000   y",
    "\u00bd91234 5",
    "\u0663123456",
    "a;\n// b",
    "a.\n/\n/c",
    "x.\n" + "/" * 40 + "+For",
    "x.\n\n" + "/" * 70 + "(t",
    "x" + " " * 70 + "\n" + " " * 3 + "y",
    "x" + "\n" * 70 + " y",
    "x\n" + " \x0b" * 40 + "\u2028" * 30 + "\ny",
    "1" * 70 + "a",
    "don't" + " " * 65 + "'ll",
    "ABCdefGHI" * 10 + " x",
]


@pytest.mark.parametrize("split", SPLITS)
def test_constructs_across_block_boundaries(split: str) -> None:
    texts = []
    for construct in STRADDLING:
        for offset in range(130):
            texts.append("w" * offset + construct)
            texts.append("w." * (offset // 2) + " " * (offset % 2) + construct + " end")
    assert_same(split, texts)


# Weighted towards what the fast path decides on: ASCII of every class, long blank and
# letter runs (which cross blocks), apostrophes before contraction letters, and the
# non-ASCII characters it must hand back.
PIECES = (
    list("abcdefghijklmnopqrstuvwxyz") * 3
    + list("ABCDEFGHIJKLMNOPQRSTUVWXYZ") * 2
    + list("0123456789") * 2
    + list("  \t\n\r\x0b\x0c") * 3
    + list("'''sStTlLdDmMvVrReE")
    + list('!"#$%&()*+,-./:;<=>?@[\\]^_`{|}~/\x00\x1f\x7f')
    + list(NEAR)
    + ["    ", "\r\n", "\n\n", "        ", "'ll", "'re", "http://", "Hello", "WORLD", "1234"]
)


def random_text(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(PIECES) for _ in range(n))


def random_texts(seed: int, count: int) -> list[str]:
    rng = random.Random(seed)
    return [random_text(rng, rng.choice((1, 3, 10, 40, 120, 400))) for _ in range(count)]


@pytest.mark.parametrize("split", SPLITS)
def test_generated_text(split: str) -> None:
    assert_same(split, random_texts(19, 20_000))


def main(count: int) -> None:
    """Compares `count` generated strings per split, 100,000 at a time, and reports."""
    done = 0
    seed = 1_000
    while done < count:
        batch = random_texts(seed, min(100_000, count - done))
        for split in SPLITS:
            assert_same(split, batch)
        done += len(batch)
        seed += 1
    print(f"{done} generated strings x {len(SPLITS)} splits: fast path == exact scanner")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
