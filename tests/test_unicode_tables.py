"""The generated Unicode tables: reproducible from the pinned data, and right per code point."""

from __future__ import annotations

import random
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import data_file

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
    # The tables themselves, beside the declarations.
    assert out.with_suffix(".cpp").read_bytes() == GENERATED.with_suffix(".cpp").read_bytes()
    text = committed.decode()
    assert re.search(r'kUnicodeVersion\[\] = "16\.0\.0";', text)
    assert "(Unicode 16.0.0)" in text.splitlines()[0]


# --------------------------------------------------------------------------
# Lookups, per code point

# The lookups, one call per text or per table, from the test-only module.
engine = pytest.importorskip("lexmill._testing")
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
    # all of these have been in Unicode since 9.0, so both data versions agree
    ucd = pytest.importorskip("unicodedata2")
    tokenizers = pytest.importorskip("tokenizers")
    nfc, nfd = tokenizers.normalizers.NFC(), tokenizers.normalizers.NFD()
    sequences = combining_sequences(15, 20000)
    for s in sequences:
        assert engine._nfd(s) == ucd.normalize("NFD", s) == nfd.normalize_str(s), s
        assert engine._nfc(s) == ucd.normalize("NFC", s) == nfc.normalize_str(s), s
        assert engine._nfc(s, 9) == engine._nfc(s), s
    # one text, so that normalized segments alternate with text kept as it is
    text = "x\u00e9 ".join(sequences)
    assert engine._nfc(text) == ucd.normalize("NFC", text)


def test_long_mark_runs_normalize() -> None:
    # more marks than the short-run sort handles at once, in every class order
    ucd = pytest.importorskip("unicodedata2")
    s = "a" + "\u0301\u0323\u0328\u0345\u031b" * 200 + "e\u0301"
    assert engine._nfd(s) == ucd.normalize("NFD", s)
    assert engine._nfc(s) == ucd.normalize("NFC", s)


@pytest.mark.parametrize("version", [16, 9])
def test_nfc_of_real_text_matches_tokenizers(shared_data: Path, version: int) -> None:
    tokenizers = pytest.importorskip("tokenizers")
    text = (shared_data / "corpus" / "mixed.txt").read_text(encoding="utf-8")
    nfd = tokenizers.normalizers.NFD().normalize_str(text)
    assert engine._nfc(text, version) == tokenizers.normalizers.NFC().normalize_str(text)
    assert engine._nfc(nfd, version) == tokenizers.normalizers.NFC().normalize_str(nfd)
    assert engine._nfd(text, version) == nfd


def test_unicode_9_normalization_matches_tokenizers_on_every_code_point() -> None:
    """tokenizers normalizes with Unicode 9.0 data: code points assigned since are starters
    without a decomposition there. Each code point after a base, before and after marks of
    low and high class, and after a starter it could compose with."""
    tokenizers = pytest.importorskip("tokenizers")
    nfc, nfd = tokenizers.normalizers.NFC(), tokenizers.normalizers.NFD()
    contexts = ["a{c}\u0316", "{c}\u0334\u0301", "e\u0301{c}\u05b0", "\u0b47{c}", "{c}\u0b3e"]
    for template in contexts:
        text = "\0".join(template.format(c=c) for c in ALL_TEXT if c != "\0")
        assert engine._nfd(text, 9) == nfd.normalize_str(text), template
        assert engine._nfc(text, 9) == nfc.normalize_str(text), template


def test_unicode8_categories_give_tokenizers_bert_classes() -> None:
    """BERT's punctuation, nonspacing marks and controls in tokenizers follow the Unicode 8.0
    categories: each code point between letters, through the pre-tokenizer and through the
    normalizer's accent stripping and control removal."""
    tokenizers = pytest.importorskip("tokenizers")
    cats8 = engine._categories_unicode8()
    cps = [cp for cp in CODE_POINTS if cp != ord("a")]
    pre = tokenizers.pre_tokenizers.BertPreTokenizer()
    strip = tokenizers.normalizers.BertNormalizer(
        clean_text=False, handle_chinese_chars=False, strip_accents=True, lowercase=False
    )
    clean = tokenizers.normalizers.BertNormalizer(
        clean_text=True, handle_chinese_chars=False, strip_accents=False, lowercase=False
    )
    ascii_punct = {*range(0x21, 0x30), *range(0x3A, 0x41), *range(0x5B, 0x61), *range(0x7B, 0x7F)}

    # pre-tokenizer: "a" c "a" stays one word unless c is punctuation or a blank
    text = " ".join(f"a{chr(cp)}a" for cp in cps)
    words = iter(piece for piece, _ in pre.pre_tokenize_str(text))
    punct = set()
    for cp in cps:
        first = next(words)
        if first == "a":
            second = next(words)
            if second == chr(cp):
                punct.add(cp)
                second = next(words)
            assert second == "a", hex(cp)
    expected = {cp for cp in cps if cp in ascii_punct or CATEGORIES[cats8[cp]][0] == "P"}
    assert sorted(map(hex, punct ^ expected)) == []

    # normalizer: what accent stripping drops, and what control removal drops ("|" is in no
    # decomposition and neither drops it)
    cps = [cp for cp in cps if cp != ord("|")]
    for normalizer, kinds, extra in [
        (strip, {"Mn"}, set()),
        (clean, {"Cc", "Cf", "Co"}, {0, 0xFFFD}),
    ]:
        kept = normalizer.normalize_str("|".join(map(chr, cps))).split("|")
        dropped = {cp for cp, out in zip(cps, kept, strict=True) if out == ""}
        blanks = {cp for cp, out in zip(cps, kept, strict=True) if out == " " and cp != 0x20}
        expected = {cp for cp in cps if CATEGORIES[cats8[cp]] in kinds} - blanks | extra
        assert sorted(map(hex, dropped ^ expected)) == []


@pytest.mark.parametrize(
    "text",
    [
        "a\u061da b",  # punctuation since 14.0: part of the word for BERT
        "x\u0897y",  # a nonspacing mark since 16.0: kept
        "a\u1885b",  # a letter in 8.0, a mark now: kept
        "q\U000111c9q",  # punctuation in 8.0, a mark now: split off
        "e\u08e2e",  # a format character since 9.0: not cleaned away
        "a\u0d3b\u0301x",  # a mark since 10.0: class 0 in the accent stripping's decomposition
    ],
)
def test_bert_pipeline_uses_the_old_classes(text: str) -> None:
    tokenizers = pytest.importorskip("tokenizers")
    lexmill = pytest.importorskip("lexmill")
    path = data_file("hf", "bert-base-uncased.json")
    peer = tokenizers.Tokenizer.from_file(str(path))
    ours = lexmill.Tokenizer.from_file(str(path))
    assert ours.encode(text) == peer.encode(text, add_special_tokens=False).ids
