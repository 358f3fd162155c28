"""The generated Unicode tables: reproducible from the pinned data, and right per code point."""

from __future__ import annotations

import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
GENERATED = ROOT / "src" / "exact" / "unicode_data.hpp"


def test_regenerating_gives_the_committed_file(tmp_path: Path) -> None:
    ucd = pytest.importorskip("unicodedata2")
    if ucd.unidata_version != "16.0.0":
        pytest.skip(f"unicodedata2 gives Unicode {ucd.unidata_version}, the tables are 16.0.0")
    out = tmp_path / "unicode_data.hpp"
    subprocess.run(
        [sys.executable, str(ROOT / "tools" / "gen_unicode_data.py"), str(out)], check=True
    )
    committed = GENERATED.read_bytes()
    assert out.read_bytes() == committed
    text = committed.decode()
    assert re.search(r'kUnicodeVersion\[\] = "16\.0\.0";', text)
    assert "(Unicode 16.0.0)" in text.splitlines()[0]


# --------------------------------------------------------------------------
# Lookups, per code point

engine = pytest.importorskip("lexmill._engine")
CODE_POINTS = [cp for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
ALL_TEXT = "".join(map(chr, CODE_POINTS))
CATEGORIES = (
    "Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Pc Pd Ps Pe Pi Pf Po Sm Sc Sk So Zs Zl Zp Cc Cf Cs Co Cn"
).split()


def bit(name: str) -> int:
    """A class bit's value, as the generated header defines it."""
    m = re.search(rf"inline constexpr uint16_t {name} = (0x[0-9a-f]+);", GENERATED.read_text())
    assert m, name
    return int(m.group(1), 16)


@pytest.fixture(scope="module")
def tables() -> tuple[bytes, list[int], bytes]:
    cats, props, ccc = engine._unicode_tables()
    return cats, [int.from_bytes(props[2 * i : 2 * i + 2], "little") for i in range(0x110000)], ccc


def test_category_and_combining_class_of_every_code_point(tables) -> None:
    ucd = pytest.importorskip("unicodedata2")
    cats, _, ccc = tables
    for cp in CODE_POINTS:
        ch = chr(cp)
        assert (CATEGORIES[cats[cp]], ccc[cp]) == (ucd.category(ch), ucd.combining(ch)), hex(cp)
    assert {CATEGORIES[cats[cp]] for cp in range(0xD800, 0xE000)} == {"Cs"}


# The classes that the split patterns name, and the bit that stands for each.
CLASS_BITS = [
    ("kWhiteSpace", r"\s"),
    ("kLetter", r"\p{L}"),
    ("kNumber", r"\p{N}"),
    ("kUpperTitle", r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]"),
    ("kLowerish", r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]"),
    ("kMark", r"\p{M}"),
    ("kPunct", r"\p{P}"),
    ("kControlFormatPrivate", r"[\p{Cc}\p{Cf}\p{Co}]"),
    ("kMn", r"\p{Mn}"),
    ("kSymbol", r"\p{S}"),
]


@pytest.mark.parametrize(("name", "regex"), CLASS_BITS)
def test_class_bits_match_tiktoken_on_every_code_point(tables, name: str, regex: str) -> None:
    tiktoken = pytest.importorskip("tiktoken")
    enc = tiktoken.Encoding(
        "class",
        pat_str=regex,
        mergeable_ranks={bytes([b]): b for b in range(256)},
        special_tokens={},
    )
    # tiktoken encodes only what the pattern matches; with single-byte ranks the ids are bytes
    peer = {ord(c) for c in bytes(enc.encode_ordinary(ALL_TEXT)).decode()}
    mask = bit(name)
    ours = {cp for cp in CODE_POINTS if tables[1][cp] & mask}
    assert sorted(map(hex, ours ^ peer)) == []


# Oniguruma is slow over a million code points: the classes the split patterns use.
@pytest.mark.parametrize(("name", "regex"), CLASS_BITS[:5])
def test_class_bits_match_tokenizers_on_every_code_point(tables, name: str, regex: str) -> None:
    tokenizers = pytest.importorskip("tokenizers")
    split = tokenizers.pre_tokenizers.Split(
        tokenizers.Regex(regex), behavior="removed", invert=True
    )
    peer = {ord(c) for piece, _ in split.pre_tokenize_str(ALL_TEXT) for c in piece}
    mask = bit(name)
    ours = {cp for cp in CODE_POINTS if tables[1][cp] & mask}
    assert sorted(map(hex, ours ^ peer)) == []


def test_lowercase_matches_tokenizers() -> None:
    """Full lowercase of every code point assigned in 16.0 (tokenizers lowercases with Rust's
    own tables, a newer Unicode that also maps some code points unassigned in 16.0)."""
    tokenizers = pytest.importorskip("tokenizers")
    ucd = pytest.importorskip("unicodedata2")
    assigned = [cp for cp in CODE_POINTS if ucd.category(chr(cp)) != "Cn" and cp != 1]
    text = "\x01".join(map(chr, assigned))
    ours = engine._lowercase(text).split("\x01")
    peer = tokenizers.normalizers.Lowercase().normalize_str(text).split("\x01")
    wrong = [(hex(cp), o, p) for cp, o, p in zip(assigned, ours, peer, strict=True) if o != p]
    assert wrong == []


@pytest.mark.parametrize(
    ("cp", "folded"),
    [
        (0x41, 0x61),
        (0x17F, 0x73),  # long s
        (0x212A, 0x6B),  # Kelvin sign
        (0x1E9E, 0xDF),  # capital sharp s: the one-to-one fold, not "ss"
        (0x130, 0x130),  # dotted capital I has no one-to-one fold
        (0x3A3, 0x3C3),
        (0x3C2, 0x3C3),  # final sigma
        (0x1F88, 0x1F80),
        (0x1C5, 0x1C6),  # title case
        (0xAB70, 0x13A0),  # Cherokee folds to its capitals
        (0x13A0, 0x13A0),
        (0x1C89, 0x1C8A),  # new in 16.0
        (0x10D50, 0x10D70),  # Garay, new in 16.0
        (0xDF, 0xDF),
    ],
)
def test_simple_case_fold(cp: int, folded: int) -> None:
    assert engine._simple_case_fold(chr(cp)) == chr(folded)


def test_normalization_of_every_code_point() -> None:
    ucd = pytest.importorskip("unicodedata2")
    # NUL never composes, so the joined text normalizes code point by code point
    text = "\0".join(map(chr, CODE_POINTS))
    assert engine._nfd(text) == ucd.normalize("NFD", text)
    assert engine._nfc(text) == ucd.normalize("NFC", text)


def combining_sequences(seed: int, count: int) -> list[str]:
    """Starters, Hangul jamo and marks of mixed classes in random order: the cases where
    reordering, blocking and composition interact."""
    rng = random.Random(seed)
    pool = (
        "aeoAEOsS\u0391\u03c9\u0415\u0438\u0627\u0928\u0b47\u0bc6\u0dd9"
        "\u1100\u1112\u1161\u1175\u11a8\u11c2\uac00\ud7a3"
        "\u0300\u0301\u0302\u0308\u0323\u0327\u0328\u031b\u0345\u0344\u0340\u0343"
        "\u093c\u094d\u0b3e\u0b57\u0bbe\u0dca\u0dcf\u0ddf\u05b0\u05bc\u0651\u0670"
        "\u1e9b\u212b\u2126\u00c5\u1e0a\u0387\uf900\u2adc\U0001d15e\U000110ab"
    )
    return ["".join(rng.choice(pool) for _ in range(rng.randint(1, 12))) for _ in range(count)]


def test_normalization_of_mark_sequences_matches_unicodedata2_and_tokenizers() -> None:
    ucd = pytest.importorskip("unicodedata2")
    tokenizers = pytest.importorskip("tokenizers")
    nfc, nfd = tokenizers.normalizers.NFC(), tokenizers.normalizers.NFD()
    for s in combining_sequences(15, 20000):
        assert engine._nfd(s) == ucd.normalize("NFD", s) == nfd.normalize_str(s), s
        assert engine._nfc(s) == ucd.normalize("NFC", s) == nfc.normalize_str(s), s


def test_long_mark_runs_normalize() -> None:
    # more marks than the short-run sort handles at once, in every class order
    ucd = pytest.importorskip("unicodedata2")
    s = "a" + "\u0301\u0323\u0328\u0345\u031b" * 200 + "e\u0301"
    assert engine._nfd(s) == ucd.normalize("NFD", s)
    assert engine._nfc(s) == ucd.normalize("NFC", s)


def test_nfc_of_real_text_matches_tokenizers(shared_data: Path) -> None:
    tokenizers = pytest.importorskip("tokenizers")
    text = (shared_data / "corpus" / "mixed.txt").read_text(encoding="utf-8")
    nfd = tokenizers.normalizers.NFD().normalize_str(text)
    assert engine._nfc(text) == tokenizers.normalizers.NFC().normalize_str(text)
    assert engine._nfc(nfd) == tokenizers.normalizers.NFC().normalize_str(nfd)
    assert engine._nfd(text) == nfd
