"""NFKC and NFKD, checked against tokenizers' normalizers and whole pipelines.

tokenizers runs both compatibility forms on Unicode 9.0 data, as it runs NFC and NFD: a
code point assigned since is a starter without a decomposition there. The sweeps put every
code point alone and among marks, Hangul jamo and halfwidth kana, where decomposition,
reordering and composition meet; the pipelines are small byte-level BPE files whose only
difference from the peer's count would be the normalizer.
"""

from __future__ import annotations

import random

import pytest
from test_exact_hf import assert_same_ids, category_texts, load_both, small_doc

tokenizers = pytest.importorskip("tokenizers")
ucd = pytest.importorskip("unicodedata2")
engine = pytest.importorskip("lexmill._testing")

CODE_POINTS = [cp for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
FORMS = {
    "NFKC": (engine._nfkc, tokenizers.normalizers.NFKC()),
    "NFKD": (engine._nfkd, tokenizers.normalizers.NFKD()),
}
# Code points that the compatibility forms change on their own (in the 16.0 data).
COMPAT = [
    chr(cp)
    for cp in CODE_POINTS
    if ucd.decomposition(chr(cp)).startswith("<") or 0x3131 <= cp <= 0x318E
]


def assert_pieces_equal(mine: str, peer: str, pieces: list[str]) -> None:
    """NUL never composes, decomposes or reorders, so joined pieces compare piece by piece."""
    if mine == peer:
        return
    for piece, a, b in zip(pieces, mine.split("\0"), peer.split("\0"), strict=True):
        assert a == b, f"{piece!r}: {a!r} != {b!r}"


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "template",
    [
        "{c}",
        # after a base, before marks of low and high class that may reorder with its own
        "a{c}\u0323\u0301",
        # between a leading and a trailing jamo, and between a kana and a voicing mark
        "\u1100{c}\u11a8",
        "\u30ab{c}\uff9e",
    ],
)
def test_every_code_point_matches_tokenizers(form: str, template: str) -> None:
    mine, peer = FORMS[form]
    pieces = [template.format(c=chr(cp)) for cp in CODE_POINTS if cp != 0]
    text = "\0".join(pieces)
    assert_pieces_equal(mine(text, 9), peer.normalize_str(text), pieces)


@pytest.mark.parametrize("form", FORMS)
def test_unicode_16_view_matches_unicodedata2(form: str) -> None:
    """The tables themselves: with all of their data the forms are unicodedata2's."""
    mine, _ = FORMS[form]
    pieces = [chr(cp) for cp in CODE_POINTS if cp != 0]
    text = "\0".join(pieces)
    assert_pieces_equal(mine(text), ucd.normalize(form, text), pieces)


@pytest.mark.parametrize(
    ("text", "nfkc", "nfkd"),
    [
        ("\ufb01", "fi", "fi"),
        ("\u2460", "1", "1"),
        ("\uff21", "A", "A"),
        ("\u1e9b\u0323", "\u1e69", "s\u0323\u0307"),
        ("\u0344", "\u0308\u0301", "\u0308\u0301"),
        ("\u00a8", " \u0308", " \u0308"),
        ("\uac01", "\uac01", "\u1100\u1161\u11a8"),
        # compatibility jamo become conjoining jamo, which then compose
        ("\u3131\u314f", "\uac00", "\u1100\u1161"),
        # halfwidth kana and voicing mark compose into one fullwidth kana
        ("\uff76\uff9e", "\u30ac", "\u30ab\u3099"),
        ("\ufdfa", ucd.normalize("NFKC", "\ufdfa"), ucd.normalize("NFKD", "\ufdfa")),
        # added after 9.0 (12.1, 14.0, 16.0): kept, where Unicode 16.0 would map them
        ("\u32ff", "\u32ff", "\u32ff"),
        ("\ua7f2", "\ua7f2", "\ua7f2"),
        ("\U000105c9", "\U000105c9", "\U000105c9"),
        ("plain ascii", "plain ascii", "plain ascii"),
    ],
)
def test_named_cases(text: str, nfkc: str, nfkd: str) -> None:
    assert engine._nfkc(text, 9) == nfkc == FORMS["NFKC"][1].normalize_str(text)
    assert engine._nfkd(text, 9) == nfkd == FORMS["NFKD"][1].normalize_str(text)


def test_random_sequences_match_tokenizers() -> None:
    """Compatibility characters, marks, jamo and letters in random order, one text each, and
    all of them in one text so that rewritten segments alternate with kept ones."""
    rng = random.Random(23)
    marks = [chr(cp) for cp in CODE_POINTS if ucd.combining(chr(cp))]
    pool = (
        rng.sample(COMPAT, 600)
        + rng.sample(marks, 200)
        + [chr(cp) for cp in range(0x1100, 0x1113)]
        + [chr(cp) for cp in range(0x1161, 0x1176)]
        + [chr(cp) for cp in range(0x11A8, 0x11C3)]
        + list("aeoAEOsS \u00c5\u1e0a\uac00\u30ab\u304b")
    )
    texts = ["".join(rng.choices(pool, k=rng.randint(1, 12))) for _ in range(20000)]
    for form, (mine, peer) in FORMS.items():
        for s in texts:
            assert mine(s, 9) == peer.normalize_str(s), (form, s)
        text = "x\u00e9 ".join(texts)
        assert mine(text, 9) == peer.normalize_str(text), form


def test_long_runs() -> None:
    # a long run of marks behind one base, and a long compatibility expansion repeated
    text = "a" + "\u0301\u0323\ufe20\u0345" * 300 + "\ufdfa" * 200 + "\u2474" * 300
    for mine, peer in FORMS.values():
        assert mine(text, 9) == peer.normalize_str(text)


# --------------------------------------------------------------------------
# Whole pipelines


def normalizer(*types: str) -> dict:
    parts = [{"type": t} for t in types]
    return parts[0] if len(parts) == 1 else {"type": "Sequence", "normalizers": parts}


PIPELINES = {
    "nfkc": normalizer("NFKC"),
    "nfkd": normalizer("NFKD"),
    "nfkc-lowercase": normalizer("NFKC", "Lowercase"),
    "lowercase-nfkd": normalizer("Lowercase", "NFKD"),
    "nfd-nfkc": normalizer("NFD", "NFKC"),
}


def pipeline_texts() -> list[str]:
    glue = [" ", "  ", "\n", "\t", "", "a", "A", "1", "'s", ".", "\u00a0", "\u3000", "\u2002"]
    texts = ["", "hello world", "  the aaaa ab\n", "\ufb01ne \u2460 \uff28ello \u33a1 \u2163"]
    texts += category_texts(31, glue)
    # every compatibility character, in runs and between words
    texts += ["".join(COMPAT[i : i + 40]) for i in range(0, len(COMPAT), 40)]
    texts += [" hello ".join(COMPAT[i : i + 40]) for i in range(0, len(COMPAT), 400)]
    return texts


@pytest.mark.parametrize("norm", PIPELINES.values(), ids=PIPELINES.keys())
def test_pipeline_equals_peer(norm: dict) -> None:
    tok, peer = load_both(small_doc(normalizer=norm))
    assert_same_ids(tok, peer, pipeline_texts())


def test_pipeline_with_normalized_added_token_equals_peer() -> None:
    """An added token matched in the NFKC text: U+FB01 and U+2460 spell it after NFKC."""
    doc = small_doc(normalizer=normalizer("NFKC", "Lowercase"))
    doc["added_tokens"] = [
        {
            "id": 4000,
            "content": "fi1",
            "single_word": False,
            "lstrip": False,
            "rstrip": False,
            "normalized": True,
            "special": False,
        }
    ]
    tok, peer = load_both(doc)
    texts = ["\ufb01\u2460", "FI1 x", "a\ufb01\u2460b", "\uff26\uff29\uff11", "f\u0131 1", "fi 1"]
    assert_same_ids(tok, peer, texts + pipeline_texts()[:200])
