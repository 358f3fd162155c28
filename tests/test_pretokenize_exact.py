"""The exact pre-tokenisers against both peers.

tokenizers runs the published patterns through Oniguruma and gives the pieces directly.
tiktoken runs them through fancy-regex but only returns ids, so its side is checked by
encoding each of our pieces on its own and comparing the joined ids with what tiktoken
gives for the whole text: BPE never crosses a piece, so a wrong boundary shows up in the
ids (it needs the real ranks from the shared data and is skipped without them).
"""

from __future__ import annotations

import base64
import functools
import json
import random
import re

import pytest
from conftest import DATA_DIR, data_file, run_isolated

# The pre-tokenisers, one call per text, from the test-only module.
engine = pytest.importorskip("lexmill._testing")
tokenizers = pytest.importorskip("tokenizers")
tiktoken = pytest.importorskip("tiktoken")
ucd = pytest.importorskip("unicodedata2")

PATTERNS = {
    "gpt2": r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
    "cl100k": r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    "cl100k_one_digit": r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    "o200k": r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    "tekken": r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
    r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+",
}
SPLITS = list(PATTERNS)
RANKS = {
    "gpt2": "r50k_base",
    "cl100k": "cl100k_base",
    "cl100k_one_digit": "cl100k_base",
    "o200k": "o200k_base",
    # Tekken's own ranks are JSON (test_tekken.py uses them); any ranks show boundaries.
    "tekken": "o200k_base",
}
CORPORA = ["mixed", "email", "code"]
BYTE_RANKS = {bytes([b]): b for b in range(256)}


@functools.cache
def hf_splitter(split: str):
    return tokenizers.pre_tokenizers.Split(tokenizers.Regex(PATTERNS[split]), behavior="isolated")


def hf_pieces(split: str, text: str) -> list[str]:
    return [piece for piece, _ in hf_splitter(split).pre_tokenize_str(text)]


@functools.cache
def load_ranks(name: str) -> dict[bytes, int]:
    ranks = {}
    with open(data_file("tiktoken", f"{name}.tiktoken"), "rb") as f:
        for line in f:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


@functools.cache
def tiktoken_pair(split: str):
    """The split's encoding, and one with the same ranks that keeps its input whole."""
    ranks = load_ranks(RANKS[split])
    enc = tiktoken.Encoding(
        split, pat_str=PATTERNS[split], mergeable_ranks=ranks, special_tokens={}
    )
    whole = tiktoken.Encoding(
        split + "-whole", pat_str=r"(?s:.+)", mergeable_ranks=ranks, special_tokens={}
    )
    return enc, whole


def tiktoken_matches(pattern: str, text: str) -> str:
    """What tiktoken's regex matches in text, joined: it encodes only the matches, and with
    single-byte ranks the ids are their bytes."""
    enc = tiktoken.Encoding(
        "matches", pat_str=pattern, mergeable_ranks=BYTE_RANKS, special_tokens={}
    )
    return bytes(enc.encode_ordinary(text)).decode()


def assert_same_pieces(expected: list[str], got: list[str]) -> None:
    if got == expected:
        return
    i = next(
        (k for k, (a, b) in enumerate(zip(expected, got, strict=False)) if a != b),
        min(len(expected), len(got)),
    )
    lo, hi = max(0, i - 3), i + 3
    pytest.fail(f"pieces differ at {i}: peer {expected[lo:hi]!r}, ours {got[lo:hi]!r}")


def assert_tiktoken_agrees(split: str, text: str, pieces: list[str]) -> None:
    enc, whole = tiktoken_pair(split)
    cache: dict[str, list[int]] = {}
    ids: list[int] = []
    for piece in pieces:
        got = cache.get(piece)
        if got is None:
            got = cache[piece] = whole.encode_ordinary(piece)
        ids.extend(got)
    expected = enc.encode_ordinary(text)
    if ids != expected:
        i = next(k for k, (a, b) in enumerate(zip(expected, ids, strict=False)) if a != b)
        near = enc.decode_bytes(expected[max(0, i - 5) : i + 5])
        pytest.fail(f"tiktoken ids differ at token {i}, near {near!r}")


def check_both(split: str, text: str, *, with_tiktoken: bool = True) -> None:
    ours = engine._pretokenize(split, text)
    assert "".join(ours) == text
    assert_same_pieces(hf_pieces(split, text), ours)
    if with_tiktoken and (DATA_DIR / "tiktoken").is_dir():
        assert_tiktoken_agrees(split, text, ours)


# --------------------------------------------------------------------------
# Cases that pin the semantics (each checked against the peers as well)

KELVIN = "\u212a"
LONG_S = "\u017f"

CASES = [
    # contractions: case-sensitive in GPT-2, simple case folding elsewhere
    ("gpt2", "it's I'M we'Re", ["it", "'s", " I", "'", "M", " we", "'", "Re"]),
    ("cl100k", "it's I'M we'Re", ["it", "'s", " I", "'M", " we", "'Re"]),
    ("cl100k", f"'{LONG_S}x '{KELVIN}", [f"'{LONG_S}", "x", " '", KELVIN]),
    ("o200k", f"it'{LONG_S} A'{KELVIN}", [f"it'{LONG_S}", " A", f"'{KELVIN}"]),
    ("o200k", "DON'T don'T", ["DON'T", " don'T"]),
    ("cl100k", "'rex 'lol", ["'re", "x", " '", "lol"]),
    # o200k: the first word alternative backs off inside the upper run, or fails and the
    # second one takes the run
    ("o200k", "HelloWorld ABC中A", ["Hello", "World", " ABC中", "A"]),
    ("o200k", "ABCdef'llx", ["ABCdef'll", "x"]),
    # marks: a prefix character of their own, and in o200k a word by themselves
    ("o200k", "\u0301\u0301!", ["\u0301\u0301", "!"]),
    ("cl100k", "!\u0301a \u0301b", ["!\u0301", "a", " \u0301", "b"]),
    # the last blank goes to the next piece; line breaks end a blank run
    ("gpt2", "a   b\t\tc  ", ["a", "  ", " b", "\t", "\t", "c", "  "]),
    ("cl100k", "a  \n \n  b\r\n", ["a", "  \n \n", " ", " b", "\r\n"]),
    ("o200k", "x!!\n/\n/y", ["x", "!!\n/\n/", "y"]),
    ("cl100k", "x!!\n/\n", ["x", "!!\n", "/\n"]),
    ("cl100k", "\u3000word \x85word", ["\u3000word", " ", "\x85word"]),
    # digits: at most three in a piece (one in Qwen2's pattern), any script
    ("cl100k", "1234567 ١٢٣٤", ["123", "456", "7", " ", "١٢٣", "٤"]),
    ("cl100k_one_digit", "123", ["1", "2", "3"]),
    ("gpt2", "a1234 ٣٤", ["a", "1234", " ٣٤"]),
    ("o200k", "snake_case __x", ["snake", "_case", " __", "x"]),
    # tekken: o200k's words without the contraction endings, one digit a piece
    ("tekken", "DON'T don't it'S", ["DON", "'T", " don", "'t", " it", "'S"]),
    ("tekken", "HelloWorld ABC中A 204", ["Hello", "World", " ABC中", "A", " ", "2", "0", "4"]),
    ("tekken", "x!!\n/\n/y \u0301\u0301!", ["x", "!!\n/\n/", "y", " \u0301\u0301", "!"]),
    ("tekken", "a  \n \n  b\r\n", ["a", "  \n \n", " ", " b", "\r\n"]),
]


@pytest.mark.parametrize(("split", "text", "expected"), CASES)
def test_pinned_cases(split: str, text: str, expected: list[str]) -> None:
    assert engine._pretokenize(split, text) == expected
    check_both(split, text)


def test_unknown_split_is_refused() -> None:
    with pytest.raises(ValueError, match="unknown split"):
        engine._pretokenize("llama", "text")


# --------------------------------------------------------------------------
# Real text


def corpus_text(name: str, limit: int | None = None) -> str:
    text = data_file("corpus", f"{name}.txt").read_text(encoding="utf-8")
    if limit is not None and len(text) > limit:
        text = text[: text.rindex("\n", 0, limit) + 1]
    return text


@pytest.mark.parametrize("corpus", CORPORA)
@pytest.mark.parametrize("split", SPLITS)
def test_corpus_pieces_match_tokenizers(split: str, corpus: str) -> None:
    # Oniguruma through tokenizers is the slow side: a megabyte of each corpus is enough.
    text = corpus_text(corpus, 1 << 20)
    assert_same_pieces(hf_pieces(split, text), engine._pretokenize(split, text))


@pytest.mark.parametrize("corpus", CORPORA)
@pytest.mark.parametrize("split", SPLITS)
def test_corpus_ids_match_tiktoken(split: str, corpus: str) -> None:
    text = corpus_text(corpus)
    assert_tiktoken_agrees(split, text, engine._pretokenize(split, text))


# --------------------------------------------------------------------------
# Every code point


@functools.cache
def peer_class_signatures() -> dict[tuple[bool, ...], list[int]]:
    """Code points grouped by how the patterns' classes see them, as tiktoken sees them.

    The patterns only ask a code point for these classes (and name a few ASCII characters
    literally), so one that shares its group's classes behaves like every other member; the
    classes themselves are compared with both peers on every code point in
    test_unicode_tables.py.
    """
    classes = [
        r"\s",
        r"\p{L}",
        r"\p{N}",
        r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]",
        r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]",
    ]
    cps = [cp for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
    text = "".join(map(chr, cps))
    members = [{ord(c) for c in tiktoken_matches(cls, text)} for cls in classes]
    groups: dict[tuple[bool, ...], list[int]] = {}
    for cp in cps:
        groups.setdefault(tuple(cp in m for m in members), []).append(cp)
    return groups


def sample_code_points() -> list[int]:
    """All of ASCII and Latin-1, the literal characters' look-alikes, and a spread of every
    class group (its ends and a seeded random choice)."""
    rng = random.Random(16)
    chosen = set(range(0x100)) | {0x17F, 0x212A, 0x130, 0x131, 0x1E9E, 0xFB05, 0xFB06}
    for members in peer_class_signatures().values():
        chosen.update(members[:3] + members[-3:])
        chosen.update(rng.sample(members, min(len(members), 40)))
    return sorted(chosen)


CONTEXTS = ["{c}", " {c}", "a{c}", "{c}a", "'{c}", "\n{c}", "A{c}a", "{c}{c}{c}", "'{c}e", "'l{c}"]


@pytest.mark.parametrize("split", SPLITS)
def test_code_points_in_context(split: str) -> None:
    cps = sample_code_points()
    for template in CONTEXTS:
        # Joined with a letter-digit pair so that each context starts a fresh piece in
        # most cases; the joined text is compared as a whole either way.
        text = "".join(template.format(c=chr(cp)) + "x1" for cp in cps)
        check_both(split, text)


def test_every_code_point_folds_into_contractions_as_the_peers_do() -> None:
    """(?i:'s|...) in both engines, against the simple case folding that the scanner uses
    (its use in the scanner is pinned by the cases with the long s and the Kelvin sign)."""
    pattern = r"(?i:'s|'t|'re|'ve|'m|'ll|'d)"
    # every code point as the first letter of each contraction and as the second letter of
    # 're ('ve's is the same) and of 'll
    text = "".join(
        f"'{c}e'r{c}'l{c}" for c in map(chr, range(0x110000)) if not 0xD800 <= ord(c) < 0xE000
    )
    # Simple folding is one code point for one, so matches in the folded text are matches
    # in the text at the same offsets.
    folded = engine._simple_case_fold(text)
    assert len(folded) == len(text)
    expected = [text[m.start() : m.end()] for m in re.finditer(r"'(?:s|t|re|ve|m|ll|d)", folded)]

    hf = tokenizers.pre_tokenizers.Split(tokenizers.Regex(pattern), behavior="removed", invert=True)
    assert [piece for piece, _ in hf.pre_tokenize_str(text)] == expected
    assert tiktoken_matches(pattern, text) == "".join(expected)


# --------------------------------------------------------------------------
# Generated text

# Characters that the alternatives tell apart: every letter class (with the contraction
# letters and their fold look-alikes), marks of each kind, digits of three scripts, each kind
# of blank and line break, the literal '/', apostrophes, punctuation, symbols, controls.
ALPHABET = (
    "aszAZSTLDK\u212a\u017f\u0130\u01c5\u02b0\u4e2d\u0627\u1e9e"
    "\u0301\u0903\u20dd"
    "07\u0663\u2167\u00bd"
    " \t\n\r\x0b\x85\xa0\u2028\u3000"
    "'''/_.!-\u20ac\U0001f600\x00\u200d\ue000\u0378"
)


def random_text(rng: random.Random, n: int) -> str:
    out = []
    while len(out) < n:
        kind = rng.random()
        if kind < 0.1:  # a run, for the greedy classes and the blank lookahead
            out.append(rng.choice(ALPHABET) * rng.randint(2, 6))
        elif kind < 0.2:  # a contraction-shaped pair
            out.append(
                "'" + rng.choice(["s", "S", "\u017f", "re", "rE", "ll", "lL", "ve", "d", "m"])
            )
        else:
            out.append(rng.choice(ALPHABET))
    return "".join(out)


@pytest.mark.parametrize("split", SPLITS)
def test_generated_text_matches_both_peers(split: str) -> None:
    rng = random.Random(f"pretokenize-{split}")
    for _ in range(20):
        check_both(split, random_text(rng, 3000))


def byte_level_alphabet() -> dict[str, int]:
    """GPT-2's byte-to-character table, inverted."""
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    others = [b for b in range(256) if b not in printable]
    table = {chr(b): b for b in printable}
    table.update({chr(0x100 + i): b for i, b in enumerate(others)})
    return table


def test_gpt2_matches_tokenizers_byte_level() -> None:
    """HF's ByteLevel pre-tokenizer (use_regex) runs its own copy of the GPT-2 pattern."""
    alphabet = byte_level_alphabet()
    byte_level = tokenizers.pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    rng = random.Random("byte-level")
    texts = [random_text(rng, 3000) for _ in range(10)]
    if (DATA_DIR / "corpus").is_dir():
        texts.append(corpus_text("mixed", 1 << 18))
    for text in texts:
        peer = [
            bytes(alphabet[ch] for ch in piece).decode("utf-8")
            for piece, _ in byte_level.pre_tokenize_str(text)
        ]
        assert_same_pieces(peer, engine._pretokenize("gpt2", text))


# --------------------------------------------------------------------------
# Recognising the patterns


def published_patterns() -> list[tuple[str, str]]:
    """(split name, pattern) from every tiktoken encoding and tokenizer.json in the data."""
    names = {"gpt2": "gpt2", "r50k_base": "gpt2", "p50k_base": "gpt2"}
    names |= {"cl100k_base": "cl100k", "o200k_base": "o200k"}
    found = []
    patterns = json.loads(data_file("tiktoken", "patterns.json").read_text(encoding="utf-8"))
    for encoding, entry in patterns.items():
        found.append((names[encoding], entry["pat_str"]))
    files = {
        "hf/cl100k-llama3.json": "cl100k",
        "hf/cl100k-qwen2.json": "cl100k_one_digit",
        "gpt4o/tokenizer.json": "o200k",
    }
    for path, split in files.items():
        doc = json.loads(data_file(*path.split("/")).read_text(encoding="utf-8"))
        for pre in doc["pre_tokenizer"]["pretokenizers"]:
            if pre["type"] == "Split":
                found.append((split, pre["pattern"]["Regex"]))
    tekken = json.loads(data_file("sp", "tekken-240911.json").read_text(encoding="utf-8"))
    found.append(("tekken", tekken["config"]["pattern"]))
    return found


def test_published_patterns_are_recognised() -> None:
    for split, pattern in published_patterns():
        assert engine._split_from_pattern(pattern) == split, pattern
    for split, pattern in PATTERNS.items():
        assert engine._split_from_pattern(pattern) == split


@pytest.mark.parametrize(
    "pattern",
    [
        "",
        PATTERNS["gpt2"].replace(r"\p{N}+", r"\p{N}{1,3}"),
        PATTERNS["cl100k"].replace("(?i:", "(?:"),
        PATTERNS["o200k"] + "|x",
        PATTERNS["tekken"].replace(r"\p{N}|", r"\p{N}{1,3}|"),
        PATTERNS["cl100k"].upper(),
        r"\w+|\s+",
    ],
)
def test_other_patterns_are_refused(pattern: str) -> None:
    assert engine._split_from_pattern(pattern) is None


# --------------------------------------------------------------------------
# Linear time

HUGE_RUNS = [
    "  ",
    "ab",
    "AB",
    "12",
    "^^",
    "中文",
    "中A",
    "\n\n",
    "\n \n",
    "\u0301",
    "A\u0301",
    "'S",
    " a",
    "\t ",
]


def test_megabyte_runs_do_not_hang() -> None:
    # A backtracking engine is quadratic on several of these (a megabyte of blanks before a
    # letter under \s+(?!\S), an upper-case run o200k's first alternative must give up on).
    code = """
        import sys
        from lexmill import _testing
        runs = sys.argv[1:]
        counts = []
        for split in ("gpt2", "cl100k", "cl100k_one_digit", "o200k", "tekken"):
            for run in runs:
                text = run * (1 << 19) + "1"
                pieces = _testing._pretokenize(split, text)
                assert "".join(pieces) == text
                counts.append(len(pieces))
        print(len(counts))
    """
    assert run_isolated(code, HUGE_RUNS, timeout=300) == 5 * len(HUGE_RUNS)
