"""Write src/exact/unicode_data.{hpp,cpp}, the Unicode tables of the model-exact engine.

Both files hold data only: the header declares the tables (their element types, sizes and
the class bits), the .cpp defines them, and every lookup over them is hand-written in
src/exact/unicode.hpp. Keeping the six thousand lines of numbers in one translation unit
of their own means no other file recompiles them.

The data comes from the pinned unicodedata2 package, not from the interpreter's own
unicodedata: the peers (tiktoken's regex engine and tokenizers' Oniguruma) classify code
points by Unicode 16.0, and Python 3.11 ships 14.0. unicodedata2 has no case mappings, so
lowercase and simple case folding come from the interpreter (full, unconditional mappings)
for the code points it knows, and the few cased letters added since are paired by name
(CAPITAL -> SMALL); tests/test_unicode_tables.py checks the result against tokenizers.

tokenizers normalizes (NFC, NFD, NFKC, NFKD, BERT's accent stripping) with Unicode 9.0 data,
so every code point assigned since carries kSinceUnicode10, from the Age property of the pinned
unicodedataplus (unicodedata2 has no Age). Its BERT classes (punctuation, nonspacing marks,
controls) follow the Unicode 8.0 categories: kSinceUnicode9 marks what 8.0 did not have,
and UNICODE8_CATEGORIES the few code points whose category changed since.

tokenizers' Precompiled normalizer works on extended grapheme clusters (Rust's
unicode-segmentation), so each code point also gets its Grapheme_Cluster_Break value,
Extended_Pictographic and Indic_Conjunct_Break, from unicodedataplus, packed in one byte
(GRAPHEME_BREAKS in the low four bits, then one bit and two bits); the segmentation rules over
them are hand-written in src/exact/grapheme.cpp. tokenizers 0.23.3 segments with Unicode 17.0
data, and unicodedataplus gives unassigned code points no Grapheme_Cluster_Break of their own
(GraphemeBreakProperty.txt makes some Control); GRAPHEME_OVERRIDES holds both differences
(checked against tokenizers on every code point by tests/test_precompiled.py).

Every table is two-stage (a block index per 128 code points, blocks shared when equal),
so a lookup is two loads, and the whole file stays a few hundred KB of source. The
compatibility decompositions share the mapping entries of the canonical ones (a position
and a length more per entry, the three lengths packed in one field so an entry stays 12
bytes), and every mapped sequence is stored once: one that already occurs inside the
sequence table, as most one-character compatibility mappings do, points into it.

Usage: python tools/gen_unicode_data.py [OUTPUT.hpp]   (default src/exact/unicode_data.hpp;
the tables go to the .cpp of the same name beside it)
"""

from __future__ import annotations

import sys
import unicodedata as interp_ucd
from pathlib import Path

import unicodedata2 as ucd
import unicodedataplus

UNICODE_VERSION = "16.0.0"
SHIFT = 7
BLOCK = 1 << SHIFT
MAX_CP = 0x110000

CATEGORIES = (
    "Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Pc Pd Ps Pe Pi Pf Po Sm Sc Sk So Zs Zl Zp Cc Cf Cs Co Cn"
).split()

# White_Space, the set that `\s` means in both peers' regex engines (checked against both
# on every code point by the tests). It has not changed since Unicode 6.3.
WHITE_SPACE = (
    list(range(0x09, 0x0E))
    + [0x20, 0x85, 0xA0, 0x1680]
    + list(range(0x2000, 0x200B))
    + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)

PROP_BITS = {
    "kLetter": 1 << 0,
    "kNumber": 1 << 1,
    "kMark": 1 << 2,
    "kUpperTitle": 1 << 3,
    "kLowerish": 1 << 4,
    "kWhiteSpace": 1 << 5,
    "kPunct": 1 << 6,
    "kControlFormatPrivate": 1 << 7,
    "kMn": 1 << 8,
    "kSymbol": 1 << 9,
    "kNfcMaybe": 1 << 10,
    "kNfcNo": 1 << 11,
    "kSinceUnicode10": 1 << 12,
    "kSinceUnicode9": 1 << 13,
    "kNfkcNo": 1 << 14,
    "kNfkdNo": 1 << 15,
}

# Unicode 8.0 categories of code points that 8.0 had but that have changed category since,
# among the classes BERT's normalizer and pre-tokenizer ask for (checked against tokenizers
# on every code point by tests/test_unicode_tables.py).
UNICODE8_CATEGORIES = {
    0x166D: "Po",  # CANADIAN SYLLABICS CHI SIGN, So since 12.0
    0x1734: "Mn",  # HANUNOO SIGN PAMUDPOD, Mc since 14.0
    0x1885: "Lo",  # MONGOLIAN LETTER ALI GALI BALUDA, Mn since 9.0
    0x1886: "Lo",  # MONGOLIAN LETTER ALI GALI THREE BALUDA, Mn since 9.0
    0xA9BD: "Mc",  # JAVANESE CONSONANT SIGN KERET, Mn since 12.0
    0x111C9: "Po",  # SHARADA SANDHI MARK, Mn since 11.0
    0x1171E: "Mn",  # AHOM CONSONANT SIGN MEDIAL RA, Mc since 14.0
}

# Grapheme_Cluster_Break values, in the order of the enum in unicode_data.hpp.
GRAPHEME_BREAKS = (
    "Other CR LF Control Extend ZWJ Regional_Indicator Prepend SpacingMark L V T LV LVT"
).split()
# (first, last, Grapheme_Cluster_Break, Indic_Conjunct_Break) where the 16.0 values of
# unicodedataplus are not those tokenizers segments with: the Control default of unassigned
# code points (U+2065, U+FFF0..U+FFF8, tag and variation-selector blocks), and Unicode 17.0's
# new extenders and spacing marks, its wider InCB consonant and linker sets, and U+11A3A
# (Prepend until 16.0).
GRAPHEME_OVERRIDES = (
    (0x1000, 0x102A, "Other", "Consonant"),
    (0x1039, 0x1039, "Extend", "Linker"),
    (0x103F, 0x103F, "Other", "Consonant"),
    (0x1050, 0x1055, "Other", "Consonant"),
    (0x105A, 0x105D, "Other", "Consonant"),
    (0x1061, 0x1061, "Other", "Consonant"),
    (0x1065, 0x1066, "Other", "Consonant"),
    (0x106E, 0x1070, "Other", "Consonant"),
    (0x1075, 0x1081, "Other", "Consonant"),
    (0x108E, 0x108E, "Other", "Consonant"),
    (0x1780, 0x17B3, "Other", "Consonant"),
    (0x17D2, 0x17D2, "Extend", "Linker"),
    (0x1A20, 0x1A54, "Other", "Consonant"),
    (0x1A60, 0x1A60, "Extend", "Linker"),
    (0x1ACF, 0x1ADD, "Extend", "Extend"),
    (0x1AE0, 0x1AEB, "Extend", "Extend"),
    (0x1B0B, 0x1B0C, "Other", "Consonant"),
    (0x1B13, 0x1B33, "Other", "Consonant"),
    (0x1B44, 0x1B44, "Extend", "Linker"),
    (0x1B45, 0x1B4C, "Other", "Consonant"),
    (0x1B83, 0x1BA0, "Other", "Consonant"),
    (0x1BAB, 0x1BAB, "Extend", "Linker"),
    (0x1BAE, 0x1BAF, "Other", "Consonant"),
    (0x1BBB, 0x1BBD, "Other", "Consonant"),
    (0x2065, 0x2065, "Control", "None"),
    (0xA989, 0xA98B, "Other", "Consonant"),
    (0xA98F, 0xA9B2, "Other", "Consonant"),
    (0xA9C0, 0xA9C0, "Extend", "Linker"),
    (0xA9E0, 0xA9E4, "Other", "Consonant"),
    (0xA9E7, 0xA9EF, "Other", "Consonant"),
    (0xA9FA, 0xA9FE, "Other", "Consonant"),
    (0xAA60, 0xAA6F, "Other", "Consonant"),
    (0xAA71, 0xAA73, "Other", "Consonant"),
    (0xAA7A, 0xAA7A, "Other", "Consonant"),
    (0xAA7E, 0xAA7F, "Other", "Consonant"),
    (0xAAE0, 0xAAEA, "Other", "Consonant"),
    (0xAAF6, 0xAAF6, "Extend", "Linker"),
    (0xABC0, 0xABDA, "Other", "Consonant"),
    (0xFFF0, 0xFFF8, "Control", "None"),
    (0x10A00, 0x10A00, "Other", "Consonant"),
    (0x10A10, 0x10A13, "Other", "Consonant"),
    (0x10A15, 0x10A17, "Other", "Consonant"),
    (0x10A19, 0x10A35, "Other", "Consonant"),
    (0x10A3F, 0x10A3F, "Extend", "Linker"),
    (0x10EFA, 0x10EFB, "Extend", "Extend"),
    (0x11103, 0x11126, "Other", "Consonant"),
    (0x11133, 0x11133, "Extend", "Linker"),
    (0x11144, 0x11144, "Other", "Consonant"),
    (0x11147, 0x11147, "Other", "Consonant"),
    (0x11380, 0x11389, "Other", "Consonant"),
    (0x1138B, 0x1138B, "Other", "Consonant"),
    (0x1138E, 0x1138E, "Other", "Consonant"),
    (0x11390, 0x113B5, "Other", "Consonant"),
    (0x113D0, 0x113D0, "Extend", "Linker"),
    (0x11900, 0x11906, "Other", "Consonant"),
    (0x11909, 0x11909, "Other", "Consonant"),
    (0x1190C, 0x11913, "Other", "Consonant"),
    (0x11915, 0x11916, "Other", "Consonant"),
    (0x11918, 0x1192F, "Other", "Consonant"),
    (0x1193E, 0x1193E, "Extend", "Linker"),
    (0x11A00, 0x11A00, "Other", "Consonant"),
    (0x11A0B, 0x11A32, "Other", "Consonant"),
    (0x11A3A, 0x11A3A, "Other", "None"),
    (0x11A47, 0x11A47, "Extend", "Linker"),
    (0x11A50, 0x11A50, "Other", "Consonant"),
    (0x11A5C, 0x11A83, "Other", "Consonant"),
    (0x11A99, 0x11A99, "Extend", "Linker"),
    (0x11B60, 0x11B60, "Extend", "Extend"),
    (0x11B61, 0x11B61, "SpacingMark", "None"),
    (0x11B62, 0x11B64, "Extend", "Extend"),
    (0x11B65, 0x11B65, "SpacingMark", "None"),
    (0x11B66, 0x11B66, "Extend", "Extend"),
    (0x11B67, 0x11B67, "SpacingMark", "None"),
    (0x11F04, 0x11F10, "Other", "Consonant"),
    (0x11F12, 0x11F33, "Other", "Consonant"),
    (0x11F42, 0x11F42, "Extend", "Linker"),
    (0x1E6E3, 0x1E6E3, "Extend", "Extend"),
    (0x1E6E6, 0x1E6E6, "Extend", "Extend"),
    (0x1E6EE, 0x1E6EF, "Extend", "Extend"),
    (0x1E6F5, 0x1E6F5, "Extend", "Extend"),
    (0xE0000, 0xE0000, "Control", "None"),
    (0xE0002, 0xE001F, "Control", "None"),
    (0xE0080, 0xE00FF, "Control", "None"),
    (0xE01F0, 0xE0FFF, "Control", "None"),
)
EXT_PICT_BIT = 1 << 4
INCB_SHIFT = 5
INCB_VALUES = ("None", "Linker", "Consonant", "Extend")


def grapheme_byte(cp: int) -> int:
    if is_surrogate(cp):
        return GRAPHEME_BREAKS.index("Control")
    c = chr(cp)
    v = GRAPHEME_BREAKS.index(unicodedataplus.grapheme_cluster_break(c))
    if unicodedataplus.is_extended_pictographic(c):
        v |= EXT_PICT_BIT
    v |= INCB_VALUES.index(unicodedataplus.indic_conjunct_break(c)) << INCB_SHIFT
    return v


def grapheme_bytes() -> list[int]:
    values = [grapheme_byte(cp) for cp in range(MAX_CP)]
    for first, last, gcb, incb in GRAPHEME_OVERRIDES:
        for cp in range(first, last + 1):
            values[cp] = (
                GRAPHEME_BREAKS.index(gcb)
                | (values[cp] & EXT_PICT_BIT)
                | INCB_VALUES.index(incb) << INCB_SHIFT
            )
    return values


S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
S_COUNT = L_COUNT * V_COUNT * T_COUNT


def is_surrogate(cp: int) -> bool:
    return 0xD800 <= cp < 0xE000


def category(cp: int) -> str:
    return ucd.category(chr(cp))


def canonical_pair(cp: int) -> tuple[int, ...] | None:
    """The one-level canonical decomposition of cp, or None."""
    field = ucd.decomposition(chr(cp))
    if not field or field.startswith("<"):
        return None
    return tuple(int(x, 16) for x in field.split())


# The case mappings that come from the interpreter are those of code points assigned
# by Unicode 14.0, which every supported interpreter (3.11: 14.0, 3.12: 15.0, 3.13:
# 15.1) knows alike; later ones are paired by name on all of them, so the output does
# not depend on which interpreter runs the generator.
CASE_DATA_AGE = (14, 0)


def interp_knows(cp: int) -> bool:
    if interp_ucd.category(chr(cp)) == "Cn":
        return False
    age = unicodedataplus.age(chr(cp))
    return age[:1].isdigit() and tuple(int(x) for x in age.split(".")[:2]) <= CASE_DATA_AGE


def new_small_partner(cp: int) -> int | None:
    """For a capital letter the interpreter does not know, its small letter by name."""
    if category(cp) not in ("Lu", "Lt"):
        return None
    name = ucd.name(chr(cp), "")
    if "CAPITAL" not in name:
        return None
    try:
        return ord(ucd.lookup(name.replace("CAPITAL", "SMALL", 1)))
    except KeyError:
        return None


def lowercase_of(cp: int) -> tuple[int, ...]:
    if is_surrogate(cp):
        return (cp,)
    if interp_knows(cp):
        return tuple(ord(c) for c in chr(cp).lower())
    partner = new_small_partner(cp)
    return (partner,) if partner is not None else (cp,)


def simple_fold_of(cp: int) -> int:
    """Simple case folding: the one-character fold, else the one-character lowercase."""
    if is_surrogate(cp):
        return cp
    if not interp_knows(cp):
        partner = new_small_partner(cp)
        return partner if partner is not None else cp
    full = chr(cp).casefold()
    if len(full) == 1:
        return ord(full)
    lower = chr(cp).lower()
    if len(lower) == 1:
        return ord(lower)
    return cp


def compute() -> dict:
    cats = [0] * MAX_CP
    cccs = [0] * MAX_CP
    props = [0] * MAX_CP
    ws = set(WHITE_SPACE)
    for cp in range(MAX_CP):
        cat = "Cs" if is_surrogate(cp) else category(cp)
        cats[cp] = CATEGORIES.index(cat)
        cccs[cp] = 0 if is_surrogate(cp) else ucd.combining(chr(cp))
        p = 0
        major = cat[0]
        if major == "L":
            p |= PROP_BITS["kLetter"]
        if major == "N":
            p |= PROP_BITS["kNumber"]
        if major == "M":
            p |= PROP_BITS["kMark"]
        if major == "P":
            p |= PROP_BITS["kPunct"]
        if major == "S":
            p |= PROP_BITS["kSymbol"]
        if cat in ("Lu", "Lt", "Lm", "Lo") or major == "M":
            p |= PROP_BITS["kUpperTitle"]
        if cat in ("Ll", "Lm", "Lo") or major == "M":
            p |= PROP_BITS["kLowerish"]
        if cat in ("Cc", "Cf", "Co"):
            p |= PROP_BITS["kControlFormatPrivate"]
        if cat == "Mn":
            p |= PROP_BITS["kMn"]
        if cp in ws:
            p |= PROP_BITS["kWhiteSpace"]
        if cat != "Cn" and not is_surrogate(cp):
            major_age = int(unicodedataplus.age(chr(cp)).split(".")[0])
            if major_age >= 10:
                p |= PROP_BITS["kSinceUnicode10"]
            if major_age >= 9:
                p |= PROP_BITS["kSinceUnicode9"]
        props[cp] = p

    # Canonical composition pairs: every two-character canonical decomposition whose
    # composite survives NFC (that leaves out the composition exclusions).
    pairs: dict[tuple[int, int], int] = {}
    decomp: dict[int, tuple[int, ...]] = {}
    compat: dict[int, tuple[int, ...]] = {}
    for cp in range(MAX_CP):
        if is_surrogate(cp):
            continue
        # NFKC_Quick_Check and NFKD_Quick_Check are No exactly where the form changes the
        # code point on its own (a Maybe code point is kept when alone).
        if ucd.normalize("NFKC", chr(cp)) != chr(cp):
            props[cp] |= PROP_BITS["kNfkcNo"]
        if ucd.normalize("NFKD", chr(cp)) != chr(cp):
            props[cp] |= PROP_BITS["kNfkdNo"]
        if S_BASE <= cp < S_BASE + S_COUNT or not ucd.decomposition(chr(cp)):
            continue
        # The full compatibility decomposition; where it is the canonical one, the entry
        # gives the same sequence twice.
        compat[cp] = tuple(ord(c) for c in ucd.normalize("NFKD", chr(cp)))
        one = canonical_pair(cp)
        if one is None:
            continue
        full = tuple(ord(c) for c in ucd.normalize("NFD", chr(cp)))
        decomp[cp] = full
        if ucd.normalize("NFC", chr(cp)) != chr(cp):
            props[cp] |= PROP_BITS["kNfcNo"]
        elif len(one) == 2:
            pairs[one] = cp
    for _, second in pairs:
        props[second] |= PROP_BITS["kNfcMaybe"]
    for cp in list(range(V_BASE, V_BASE + V_COUNT)) + list(range(T_BASE + 1, T_BASE + T_COUNT)):
        props[cp] |= PROP_BITS["kNfcMaybe"]

    lower = {}
    fold = {}
    for cp in range(MAX_CP):
        lo = lowercase_of(cp)
        if lo != (cp,):
            lower[cp] = lo
        f = simple_fold_of(cp)
        if f != cp:
            fold[cp] = f
    return {
        "grapheme": grapheme_bytes(),
        "cats": cats,
        "cccs": cccs,
        "props": props,
        "pairs": pairs,
        "decomp": decomp,
        "compat": compat,
        "lower": lower,
        "fold": fold,
    }


def two_stage(values: list[int]) -> tuple[list[int], list[int]]:
    """Stage 1: block number per 128 code points; stage 2: the distinct blocks, concatenated."""
    index: list[int] = []
    blocks: list[int] = []
    seen: dict[tuple[int, ...], int] = {}
    for start in range(0, MAX_CP, BLOCK):
        block = tuple(values[start : start + BLOCK])
        if block not in seen:
            seen[block] = len(seen)
            blocks.extend(block)
        index.append(seen[block])
    return index, blocks


def render(d: dict) -> tuple[str, str]:
    # Records: the distinct (category, ccc, props) triples.
    rec_of: dict[tuple[int, int, int], int] = {}
    rec_index = []
    for cp in range(MAX_CP):
        key = (d["cats"][cp], d["cccs"][cp], d["props"][cp])
        rec_index.append(rec_of.setdefault(key, len(rec_of)))
    assert len(rec_of) < 256, len(rec_of)
    records = sorted(rec_of, key=rec_of.get)
    rec_stage1, rec_stage2 = two_stage(rec_index)

    # Mappings: one entry per code point that lowercases, folds or decomposes.
    mapped = sorted(set(d["lower"]) | set(d["fold"]) | set(d["decomp"]) | set(d["compat"]))
    # The sequences, longest first, each stored once: a sequence found inside the table
    # (as a run of code points, the text below holds one character per code point) is
    # not stored again.
    wanted = {s for table in ("lower", "decomp", "compat") for s in d[table].values()}
    seq_text = ""
    seq_pos: dict[tuple[int, ...], int] = {}
    for s in sorted(wanted, key=lambda s: (-len(s), s)):
        piece = "".join(map(chr, s))
        at = seq_text.find(piece)
        if at < 0:
            at = len(seq_text)
            seq_text += piece
        seq_pos[s] = at
    seq = [ord(c) for c in seq_text]

    def packed(lower_len: int, decomp_len: int, compat_len: int) -> int:
        assert lower_len < 4 and decomp_len < 8 and compat_len < 32
        return lower_len | (decomp_len << 2) | (compat_len << 5)

    entries = [(0, 0, 0, 0, 0)]  # entry 0: no mapping
    map_index = [0] * MAX_CP
    for cp in mapped:
        lo = d["lower"].get(cp, ())
        de = d["decomp"].get(cp, ())
        co = d["compat"].get(cp, ())
        fo = d["fold"].get(cp, cp)
        lower_pos = seq_pos[lo] if lo else 0
        decomp_pos = seq_pos[de] if de else 0
        compat_pos = seq_pos[co] if co else 0
        lens = packed(len(lo), len(de), len(co))
        entries.append((fo - cp, lower_pos, decomp_pos, compat_pos, lens))
        map_index[cp] = len(entries) - 1
    assert len(entries) < 65536 and len(seq) < 65536
    map_stage1, map_stage2 = two_stage(map_index)

    pair_keys = sorted((a << 21) | b for a, b in d["pairs"])
    pair_vals = [d["pairs"][(k >> 21, k & 0x1FFFFF)] for k in pair_keys]

    gr_stage1, gr_stage2 = two_stage(d["grapheme"])
    assert max(gr_stage1) < 256

    ascii_props = [d["props"][cp] for cp in range(128)]
    rec_t = "uint8_t" if max(rec_stage1) < 256 else "uint16_t"
    map_t = "uint8_t" if max(map_stage1) < 256 else "uint16_t"
    u8_keys = sorted(UNICODE8_CATEGORIES)
    u8_values = [CATEGORIES.index(UNICODE8_CATEGORIES[k]) for k in u8_keys]
    # (element type, name, values as text, values per line)
    tables = [
        ("Record", "kRecords", [f"{{{c}, {k}, {p:#x}}}" for c, k, p in records], 1),
        ("uint16_t", "kAsciiProps", [str(v) for v in ascii_props], 16),
        (rec_t, "kRecordStage1", [str(v) for v in rec_stage1], 24),
        ("uint8_t", "kRecordStage2", [str(v) for v in rec_stage2], 40),
        (map_t, "kMappingStage1", [str(v) for v in map_stage1], 24),
        ("uint16_t", "kMappingStage2", [str(v) for v in map_stage2], 24),
        ("Mapping", "kMappings", [f"{{{', '.join(map(str, e))}}}" for e in entries], 1),
        ("char32_t", "kSequences", [str(v) for v in seq], 16),
        ("char32_t", "kUnicode8Changed", [str(v) for v in u8_keys], 16),
        ("uint8_t", "kUnicode8Category", [str(v) for v in u8_values], 16),
        ("uint64_t", "kPairKeys", [str(v) for v in pair_keys], 8),
        ("char32_t", "kPairValues", [str(v) for v in pair_vals], 16),
        ("uint8_t", "kGraphemeStage1", [str(v) for v in gr_stage1], 24),
        ("uint8_t", "kGraphemeStage2", [str(v) for v in gr_stage2], 40),
    ]
    command = "tools/gen_unicode_data.py"
    header = [
        f"""\
// Generated by {command} from unicodedata2 (Unicode {UNICODE_VERSION}).
// Do not edit. Declarations of the tables in unicode_data.cpp; the lookups over them are
// in unicode.hpp. Two-stage tables: a block number per {BLOCK} code points, then the shared
// blocks, so every lookup is two loads; ASCII has its own direct table for the hot path.
#pragma once

#include <cstddef>
#include <cstdint>

// clang-format off
namespace lexmill::unicode {{

inline constexpr char kUnicodeVersion[] = "{UNICODE_VERSION}";

enum class Category : uint8_t {{ {", ".join(CATEGORIES)} }};

// Grapheme_Cluster_Break in the low four bits of a grapheme byte, then Extended_Pictographic,
// then Indic_Conjunct_Break (kInCbShift, values of InCb).
enum class GraphemeBreak : uint8_t {{ {", ".join(g.replace("_", "") for g in GRAPHEME_BREAKS)} }};
enum class InCb : uint8_t {{ {", ".join(INCB_VALUES)} }};
inline constexpr uint8_t kExtPictBit = {EXT_PICT_BIT:#x};
inline constexpr unsigned kInCbShift = {INCB_SHIFT};

"""
    ]
    for name, bit in PROP_BITS.items():
        header.append(f"inline constexpr uint16_t {name} = {bit:#x};\n")
    header.append(
        f"""
namespace data {{

struct Record {{
  uint8_t category;
  uint8_t ccc;
  uint16_t props;
}};

// fold is a delta so that blocks of regular case pairs stay small numbers. Each *_pos
// indexes kSequences; the lengths are packed in `lens`: lowercase in bits 0-1, canonical
// decomposition in bits 2-4, compatibility decomposition in bits 5-9 (0: none).
struct Mapping {{
  int32_t fold_delta;
  uint16_t lower_pos;
  uint16_t decomp_pos;
  uint16_t compat_pos;
  uint16_t lens;
}};

inline constexpr unsigned kShift = {SHIFT};
"""
    )
    for ctype, name, values, _ in tables:
        header.append(f"extern const {ctype} {name}[{len(values)}];\n")
    header.append("\n}  // namespace data\n}  // namespace lexmill::unicode\n// clang-format on\n")

    source = [
        f"""\
// Generated by {command} from unicodedata2 (Unicode {UNICODE_VERSION}).
// Do not edit: regenerate with `python {command}`.
#include "unicode_data.hpp"

// clang-format off
namespace lexmill::unicode::data {{
"""
    ]
    for ctype, name, values, per_line in tables:
        sep = ", " if per_line == 1 else ","
        rows = [sep.join(values[i : i + per_line]) for i in range(0, len(values), per_line)]
        body = "".join(f"    {row},\n" for row in rows)
        source.append(f"const {ctype} {name}[{len(values)}] = {{\n{body}}};\n")
    source.append("}  // namespace lexmill::unicode::data\n// clang-format on\n")
    return "".join(header), "".join(source)


def main() -> None:
    root = Path(__file__).resolve().parents[1]
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and sys.argv[1].startswith("-")):
        # An option taken for the output path once wrote the tables to "--help".
        sys.exit(f"usage: {sys.argv[0]} [OUTPUT.hpp]  (default: src/exact/unicode_data.hpp)")
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "src" / "exact" / "unicode_data.hpp"
    if unicodedataplus.unidata_version != UNICODE_VERSION:
        sys.exit(f"unicodedataplus gives Unicode {unicodedataplus.unidata_version}")
    if ucd.unidata_version != UNICODE_VERSION:
        sys.exit(f"unicodedata2 gives Unicode {ucd.unidata_version}, expected {UNICODE_VERSION}")
    target.parent.mkdir(parents=True, exist_ok=True)
    header, source = render(compute())
    target.write_text(header, encoding="utf-8")
    target.with_suffix(".cpp").write_text(source, encoding="utf-8")


if __name__ == "__main__":
    main()
