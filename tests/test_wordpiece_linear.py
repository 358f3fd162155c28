"""WordPiece matching stays linear in the word whatever the vocabulary, with unchanged ids.

Vocabularies built to make longest-match-first slow (one long continuation token that
shares a long run with a short one) run in a child process with a generous limit; random
small-alphabet vocabularies, where failing matches must emit several pieces at once, are
checked against the reference model.
"""

from __future__ import annotations

from pathlib import Path

from conftest import needs_plain_memory, run_isolated
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from ref_wordpiece import UNK_ID, RefWordPiece

from lexmill_core import WordPieceTokenizer

# A small alphabet with the prefix's own byte makes shared prefixes, prefix-looking words
# and long failure chains common.
ALPHABET = b"ab#"

token_bodies = st.binary(min_size=1, max_size=7).map(
    lambda raw: bytes(ALPHABET[b % len(ALPHABET)] for b in raw)
)
vocab_tokens = st.lists(
    st.tuples(st.sampled_from([b"", b"##"]), token_bodies).map(b"".join),
    min_size=1,
    max_size=14,
    unique=True,
)
long_words = st.binary(min_size=1, max_size=40).map(
    lambda raw: bytes(ALPHABET[b % len(ALPHABET)] for b in raw)
)


@settings(
    max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(tokens=vocab_tokens, words=st.lists(long_words, min_size=1, max_size=8))
def test_random_vocabularies_match_model(scratch_dir: Path, tokens: list[bytes], words) -> None:
    content = b"".join(tok + b"\n" for tok in tokens)
    path = scratch_dir / "linear_vocab.txt"
    path.write_bytes(content)
    tok = WordPieceTokenizer(str(path))
    ref = RefWordPiece.from_bytes(content)
    for word in words:
        assert tok.encode(word) == ref.encode(word), word
    text = b" ".join(words)
    assert tok.encode(text) == ref.encode(text)


HOSTILE_CODE = """
    import sys
    from lexmill_core import WordPieceTokenizer
    tok = WordPieceTokenizer(sys.argv[1])
    n = int(sys.argv[2])
    word = sys.argv[3].encode() + b"a" * n
    ids = tok.encode(word)
    whole = tok.encode(word + b"b")
    print(repr((len(ids), ids[:2], sorted(set(ids)), whole[:2], len(whole))))
"""

# Realistic size: a vocab.txt of about 100 KB and a word of 100 KB.
RUN = 100_000


def test_long_continuation_token_beside_a_short_one(tmp_path: Path) -> None:
    # x 0, ##a 1, ##aaa...ab 2: every position of a run of a's starts a walk down the
    # long token that fails only at its end.
    path = tmp_path / "vocab.txt"
    path.write_bytes(b"x\n##a\n##" + b"a" * RUN + b"b\n")
    length, head, distinct, whole_head, whole_len = run_isolated(
        HOSTILE_CODE, [str(path), str(RUN), "x"], timeout=120
    )
    assert (length, head, distinct) == (RUN + 1, [0, 1], [0, 1])
    assert (whole_head, whole_len) == ([0, 2], 2)


def test_long_first_token_whose_failure_emits_the_whole_run(tmp_path: Path) -> None:
    # a 0, ##a 1, aaa...ac 2: the first piece's walk fails only at the word's end, and
    # then every byte read so far comes out as a piece at once.
    path = tmp_path / "vocab.txt"
    path.write_bytes(b"a\n##a\n" + b"a" * RUN + b"c\n")
    length, head, distinct, whole_head, whole_len = run_isolated(
        HOSTILE_CODE, [str(path), str(RUN), ""], timeout=120
    )
    assert (length, head, distinct) == (RUN, [0, 1], [0, 1])
    # "b" has no piece, so the whole word is unknown.
    assert (whole_head, whole_len) == ([UNK_ID], 1)


MEMORY_CODE = """
    import sys
    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    from lexmill_core import WordPieceTokenizer
    before = resident()
    tok = WordPieceTokenizer(sys.argv[1])
    print(resident() - before)
"""


@needs_plain_memory
def test_memory_stays_proportional_to_the_vocabulary(tmp_path: Path) -> None:
    # Tokens that share nothing but a long run give one node per byte and failures that
    # would emit a piece per byte: a stored list of pieces per node would need gigabytes.
    run = 500_000
    content = b"a\n##a\n" + b"a" * run + b"c\n##" + b"a" * run + b"b\n"
    path = tmp_path / "vocab.txt"
    path.write_bytes(content)
    grown = run_isolated(MEMORY_CODE, [str(path)], timeout=120)
    assert grown < 40 * len(content)
