"""SentencePiece's compiled character map, as each peer applies it.

A `.model` file's normalizer must give what `SentencePieceProcessor.normalize` gives, and
tokenizers' `Precompiled` normalizer what `normalizers.Precompiled(charsmap).normalize_str`
gives: on the corpora line by line, on generated text of every Unicode category with blank
runs, on every code point in four contexts, on combining sequences and on hand-made
charsmaps (trained with rules of our own) that show the two peers' lookup rules apart.
"""

from __future__ import annotations

import base64
import io
import itertools
import json
import random
import unicodedata

import pytest
from conftest import data_file, run_isolated

engine = pytest.importorskip("lexmill._testing")
spm = pytest.importorskip("sentencepiece")
normalizers = pytest.importorskip("tokenizers.normalizers")

MODELS = [
    "mistral-v1.model",
    "mistral-v3.model",
    "gemma-shape.model",
    "unigram-8k.model",
    "unigram-8k-bf.model",
]
CHARSMAP_JSONS = ["unigram-8k.json", "unigram-8k-bf.json"]
CORPORA = ["email", "mixed", "code"]
CODE_POINTS = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
BLANKS = [" ", "  ", "   ", "\t", "\n", "\u3000", "\u00a0", "\u2581", " \u2581 ", "\u200b"]


def ours_sp(model: bytes, texts: list[str]) -> list[str]:
    return [b.decode() for b in engine._sp_normalize(model, texts)]


def ours_hf(blob: bytes, texts: list[str]) -> list[str]:
    return [b.decode() for b in engine._precompiled_normalize(blob, texts, "hf")]


def mismatches_sp(model: bytes, texts: list[str]) -> list[tuple[str, str, str]]:
    sp = spm.SentencePieceProcessor(model_proto=model)
    return [
        (t, want, got)
        for t, got in zip(texts, ours_sp(model, texts), strict=True)
        if got != (want := sp.normalize(t))
    ]


def mismatches_hf(blob: bytes, texts: list[str]) -> list[tuple[str, str, str]]:
    peer = normalizers.Precompiled(blob)
    return [
        (t, want, got)
        for t, got in zip(texts, ours_hf(blob, texts), strict=True)
        if got != (want := peer.normalize_str(t))
    ]


def charsmap_of_json(name: str) -> bytes:
    doc = json.loads(data_file("sp", name).read_text(encoding="utf-8"))
    (pre,) = [n for n in doc["normalizer"]["normalizers"] if n["type"] == "Precompiled"]
    return base64.b64decode(pre["precompiled_charsmap"])


def corpus_lines(name: str) -> list[str]:
    return data_file("corpus", f"{name}.txt").read_text(encoding="utf-8").split("\n")


def category_text(seed: int) -> list[str]:
    """Strings of every general category, joined by blank runs, with leading/trailing blanks."""
    rng = random.Random(seed)
    by_cat: dict[str, list[str]] = {}
    for c in CODE_POINTS:
        by_cat.setdefault(unicodedata.category(c), []).append(c)
    out = []
    for cat in sorted(by_cat):
        chars = by_cat[cat]
        for _ in range(40):
            words = ["".join(rng.choices(chars, k=rng.randint(1, 4))) for _ in range(4)]
            text = "".join(w + rng.choice(BLANKS) for w in words)
            out.append(rng.choice(["", *BLANKS]) + text + rng.choice(["", *BLANKS]))
    return out


GENERATED = {
    "alone": lambda: CODE_POINTS,
    "between letters": lambda: ["a" + c + "b" for c in CODE_POINTS],
    "before U+0301": lambda: [c + "\u0301" for c in CODE_POINTS],
    "among blanks": lambda: [" " + c + "  " + c + " " for c in CODE_POINTS],
    "categories": lambda: category_text(20240601),
}

# The README's cases where the two peers differ, and sequences around them.
COMBINING = [
    "e\u0308\u0301",
    "o\u0302\u0301",
    "e\u0308\u0323",
    "\uff21\u0301",
    "e\u0308\u0301\u0301",
    "a\u0301\u0301\u0301\u0301",
    "\u1100\u1161\u11a8",
    "\u0915\u094d\u0937",
    "\U0001f469\u200d\U0001f4bb",
    "\U0001f1e9\U0001f1ea\U0001f1eb",
    "\r\n\u0301",
    "\u0600a",
    "\u00a9\u200d\u00a9",
    "\u2581",
    "\u2581\u2581",
    " \u2581",
    "\u2581 a",
    "a\u2581",
]


def combining_sequences(seed: int) -> list[str]:
    rng = random.Random(seed)
    bases = ["a", "e", "o", "A", "\uff21", "\u3042", "\u1100", "\u0915", "\u00a9", " "]
    marks = ["\u0301", "\u0308", "\u0323", "\u0302", "\u3099", "\u094d", "\u200d", "\ufe0f"]
    return COMBINING + [
        "".join(rng.choice(bases) + "".join(rng.choices(marks, k=rng.randint(0, 4))))
        for _ in range(3000)
    ]


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("corpus", CORPORA)
def test_sp_normalize_matches_sentencepiece_per_line(name: str, corpus: str) -> None:
    model = data_file("sp", name).read_bytes()
    assert mismatches_sp(model, corpus_lines(corpus))[:5] == []


@pytest.mark.parametrize("name", ["mistral-v1.model", "unigram-8k.model"])
@pytest.mark.parametrize("kind", sorted(GENERATED))
def test_sp_normalize_matches_sentencepiece_on_generated_text(name: str, kind: str) -> None:
    model = data_file("sp", name).read_bytes()
    assert mismatches_sp(model, GENERATED[kind]())[:5] == []


@pytest.mark.parametrize("name", ["mistral-v1.model", "unigram-8k.model"])
def test_sp_normalize_matches_sentencepiece_on_combining_sequences(name: str) -> None:
    model = data_file("sp", name).read_bytes()
    assert mismatches_sp(model, combining_sequences(7))[:5] == []


@pytest.mark.parametrize("name", CHARSMAP_JSONS)
@pytest.mark.parametrize("corpus", CORPORA)
def test_hf_precompiled_matches_tokenizers_per_line(name: str, corpus: str) -> None:
    assert mismatches_hf(charsmap_of_json(name), corpus_lines(corpus))[:5] == []


@pytest.mark.parametrize("kind", sorted(GENERATED))
def test_hf_precompiled_matches_tokenizers_on_generated_text(kind: str) -> None:
    assert mismatches_hf(charsmap_of_json("unigram-8k.json"), GENERATED[kind]())[:5] == []


def test_hf_precompiled_matches_tokenizers_on_combining_sequences() -> None:
    blob = charsmap_of_json("unigram-8k.json")
    assert mismatches_hf(blob, combining_sequences(7))[:5] == []
    # The two peers do differ here, so each mode is its own rule, not a shared one.
    sp_mode = [b.decode() for b in engine._precompiled_normalize(blob, COMBINING[:5], "sp")]
    assert sp_mode != ours_hf(blob, COMBINING[:5])


def test_the_json_and_the_model_carry_the_same_charsmap() -> None:
    pb = pytest.importorskip("sentencepiece.sentencepiece_model_pb2")
    for stem in ("unigram-8k", "unigram-8k-bf"):
        model = pb.ModelProto.FromString(data_file("sp", f"{stem}.model").read_bytes())
        assert model.normalizer_spec.precompiled_charsmap == charsmap_of_json(f"{stem}.json")


# --------------------------------------------------------------------------
# Hand-made charsmaps: sentencepiece compiles rules we choose, so the lookup rules
# (longest key against the shortest key of a whole cluster) and the cluster boundaries
# show on short texts over an alphabet of one character per grapheme-break class.

RULES = {
    "a": "x",
    "a\u0301": "y",  # a longer key that starts with a shorter one
    "a\u0301\u0302": "z",
    "\u00a9": "C",  # Extended_Pictographic, 2 bytes
    "\u0600": "P",  # Prepend
    "\u1100": "L",
    "\uac00": "S",  # LV
    "\u0915": "K",  # InCB consonant
    "\U0001f1e6": "R",
    "\u3000": " ",
    "\u00a0": "  ",  # a replacement with two spaces in it
    "b": "b b",
    "\u0903": "",  # a rule that deletes
}
ALPHABET = [
    "a",
    "b",
    "c",
    " ",
    "\r",
    "\n",
    "\u0001",
    "\u0301",
    "\u0302",
    "\u200d",
    "\u0903",
    "\u0600",
    "\u00a9",
    "\u1100",
    "\u1161",
    "\u11a8",
    "\uac00",
    "\uac01",
    "\U0001f1e6",
    "\u0915",
    "\u094d",
    "\u3000",
    "\u00a0",
    "\u2581",
]


def train_with_rules(d, rules: dict[str, str]) -> bytes:
    """A small model whose charsmap sentencepiece compiles from our rules."""
    (d / "corpus.txt").write_text("abc b a c\n" * 20, encoding="utf-8")
    tsv = "".join(
        " ".join(f"{ord(c):X}" for c in k) + "\t" + " ".join(f"{ord(c):X}" for c in v) + "\n"
        for k, v in rules.items()
    )
    (d / "rules.tsv").write_text(tsv, encoding="utf-8")
    out = io.BytesIO()
    spm.SentencePieceTrainer.train(
        input=str(d / "corpus.txt"),
        model_writer=out,
        vocab_size=8,
        model_type="char",
        normalization_rule_tsv=str(d / "rules.tsv"),
        hard_vocab_limit=False,
        minloglevel=2,
    )
    return out.getvalue()


@pytest.fixture(scope="module")
def ruled_model(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    return train_with_rules(tmp_path_factory.mktemp("rules"), RULES)


def short_texts(n: int) -> list[str]:
    return ["".join(t) for k in range(1, n + 1) for t in itertools.product(ALPHABET, repeat=k)]


def ruled_charsmap(model: bytes) -> bytes:
    return engine._sp_read_model(model)["normalizer_spec"]["precompiled_charsmap"]


def test_hand_made_charsmap_in_both_modes(ruled_model: bytes) -> None:
    blob = ruled_charsmap(ruled_model)
    assert blob
    texts = short_texts(3)
    assert mismatches_hf(blob, texts)[:5] == []
    assert mismatches_sp(ruled_model, texts)[:5] == []
    # sentencepiece takes the longest key, tokenizers the shortest key of a short cluster.
    got = engine._precompiled_normalize(blob, ["a\u0301\u0302", "\u00a9\u200d"], "sp")
    assert [g.decode() for g in got] == ["z", "C\u200d"]
    assert ours_hf(blob, ["a\u0301\u0302", "\u00a9\u200d"]) == ["x", "C"]


def test_grapheme_boundaries_as_tokenizers_draws_them(tmp_path) -> None:
    """Where a cluster ends shows when its first character has a rule: a cluster under six
    bytes loses the rest. So every code point after `a`, every Prepend character before a
    letter or an unassigned Control, and the short emoji ZWJ sequences."""
    ucd = pytest.importorskip("unicodedataplus")
    # Those we join to what follows, and those the 16.0 data calls Prepend.
    prepend = [
        c
        for c in CODE_POINTS
        if engine._grapheme_clusters(c + "a") == [c + "a"]
        or ucd.grapheme_cluster_break(c) == "Prepend"
    ]
    assert "\u0600" in prepend and "\U00011a3a" in prepend
    rules = {"a": "x", "\u00a9": "C", "\u00ae": "R", "\u2065": "Q", "\ufff0": "Q"}
    rules.update({p: "P" for p in prepend if p != "a"})
    blob = ruled_charsmap(train_with_rules(tmp_path, rules))
    texts = ["a" + c for c in CODE_POINTS]
    texts += [p + c for p in prepend for c in ("a", "\u2065", "\ufff0", "\u0301", "\r")]
    texts += ["\u2065\u0301", "\ufff0\u0301", "\u00a9\u200d\u00a9", "\u00a9\u0301\u200d\u00ae"]
    assert mismatches_hf(blob, texts)[:5] == []


def test_grapheme_clusters_match_an_independent_segmenter() -> None:
    """The regex module's \\X on random strings, one character of each break class as of
    Unicode 15.0 (where the two sets of tables agree)."""
    regex = pytest.importorskip("regex")
    ucd = pytest.importorskip("unicodedataplus")
    rng = random.Random(1)
    by_class: dict[tuple, list[str]] = {}
    for c in CODE_POINTS:
        age = ucd.age(c)
        if age == "Unassigned" or float(age) > 15.0:
            continue
        key = (ucd.grapheme_cluster_break(c), ucd.indic_conjunct_break(c))
        by_class.setdefault(key, []).append(c)
    alphabet = [c for chars in by_class.values() for c in rng.sample(chars, min(3, len(chars)))]
    alphabet += ["\u00a9", "\U0001f469", "\u200d", "\U0001f3fb"]
    for _ in range(100_000):
        s = "".join(rng.choices(alphabet, k=rng.randint(1, 8)))
        assert engine._grapheme_clusters(s) == regex.findall(r"\X", s), [hex(ord(c)) for c in s]


FLAG_SETS = list(itertools.product([False, True], repeat=3))


@pytest.mark.parametrize("flags", FLAG_SETS, ids=lambda f: "".join("01"[x] for x in f))
def test_every_whitespace_option_of_the_normalizer(ruled_model: bytes, flags) -> None:
    """add_dummy_prefix, remove_extra_whitespaces and escape_whitespaces, all eight ways."""
    pb = pytest.importorskip("sentencepiece.sentencepiece_model_pb2")
    m = pb.ModelProto.FromString(ruled_model)
    spec = m.normalizer_spec
    spec.add_dummy_prefix, spec.remove_extra_whitespaces, spec.escape_whitespaces = flags
    model = m.SerializeToString()
    rng = random.Random(3)
    texts = short_texts(2) + [
        "".join(rng.choices(ALPHABET + BLANKS, k=rng.randint(1, 12))) for _ in range(3000)
    ]
    assert mismatches_sp(model, texts)[:5] == []


def test_user_defined_pieces_pass_through_the_normalizer() -> None:
    """sentencepiece keeps user-defined pieces as they are (spaces inside them too)."""
    pb = pytest.importorskip("sentencepiece.sentencepiece_model_pb2")
    m = pb.ModelProto.FromString(data_file("sp", "unigram-8k.model").read_bytes())
    for piece in ["\uff21\uff22", "a  b", "\uff51", " zz ", "ab ", "\uff31\u0301x"]:
        p = m.pieces.add()
        p.piece, p.type, p.score = piece, m.SentencePiece.USER_DEFINED, 0.0
    model = m.SerializeToString()
    texts = [
        "x\uff21\uff22y",
        " \uff21\uff22 ",
        "x a  b y",
        "x  zz  y",
        " ab   ",
        "\uff31\u0301x",
        "\uff31\u0301",
        "\uff31\uff21\uff22",
        "\uff51\u0301",
    ]
    rng = random.Random(5)
    alphabet = ["a", "b", " ", "z", "x", "\uff21", "\uff22", "\uff31", "\uff51", "\u0301", "\u3000"]
    texts += ["".join(rng.choices(alphabet, k=rng.randint(1, 10))) for _ in range(5000)]
    assert mismatches_sp(model, texts)[:5] == []


def test_malformed_utf8_is_replaced_as_sentencepiece_does() -> None:
    model = data_file("sp", "unigram-8k.model").read_bytes()
    sp = spm.SentencePieceProcessor(model_proto=model)
    for raw in [b"a\xffb", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf"]:
        assert engine._sp_normalize(model, [raw]) == [sp.normalize(raw)]


# --------------------------------------------------------------------------
# Malformed blobs and cost


def test_malformed_blobs_are_refused() -> None:
    blob = charsmap_of_json("unigram-8k.json")
    size = int.from_bytes(blob[:4], "little")
    cases = {
        "three bytes": blob[:3],
        "trie past the end": blob[: 4 + size - 4],
        "trie size not whole units": (size + 2).to_bytes(4, "little") + blob[4:],
        "zero trie": b"\0\0\0\0" + blob[4:],
        "huge trie size": b"\xff\xff\xff\xff" + blob[4:],
    }
    for what, bad in cases.items():
        with pytest.raises(RuntimeError, match="malformed precompiled_charsmap"):
            engine._precompiled_normalize(bad, ["\uff21 text"], "sp")
        assert what
    # The trie still points into a pool that is cut short or lost its terminators.
    for bad in [blob[: 4 + size + 10], blob[: 4 + size] + blob[4 + size :].replace(b"\0", b"x")]:
        for mode in ("sp", "hf"):
            with pytest.raises(RuntimeError, match="malformed precompiled_charsmap"):
                engine._precompiled_normalize(bad, ["\uff21\uff22\u2474 \u00bd"], mode)


def test_garbage_blobs_never_crash() -> None:
    """Random tries and pools: an error or some output, never a crash (in a child process)."""
    code = """
        import random, sys
        from lexmill import _testing as t
        real = open(sys.argv[1], "rb").read()
        rng = random.Random(11)
        text = ["\\uff21\\u0301 a\\u00bd\\u2474", "abc", "\\u1100\\u1161 \\U0001f469\\u200d"]
        errors = 0
        for i in range(3000):
            if i % 2:
                blob = bytearray(real[: rng.randint(8, 4000)])
                for _ in range(rng.randint(1, 20)):
                    blob[rng.randrange(4, len(blob))] = rng.randrange(256)
                blob[:4] = (rng.randrange(len(blob)) & ~3).to_bytes(4, "little")
            else:
                n = rng.randint(0, 200)
                blob = (rng.randrange(n + 1) & ~3).to_bytes(4, "little") + rng.randbytes(n)
            for mode in ("sp", "hf"):
                try:
                    t._precompiled_normalize(bytes(blob), text, mode)
                except RuntimeError:
                    errors += 1
        print(errors)
    """
    import tempfile

    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(charsmap_of_json("unigram-8k.json"))
        f.flush()
        errors = run_isolated(code, [f.name], timeout=300)
    assert isinstance(errors, int)


def test_long_hostile_texts_take_linear_time() -> None:
    """Megabytes of marks, of one mapped character, of keys that almost match."""
    code = """
        import sys
        from lexmill import _testing as t
        from sentencepiece import sentencepiece_model_pb2 as pb
        model = open(sys.argv[1], "rb").read()
        blob = pb.ModelProto.FromString(model).normalizer_spec.precompiled_charsmap
        texts = ["a" + "\\u0301" * 2_000_000, "\\uff21" * 1_000_000, "a\\u0301" * 1_000_000,
                 " " * 3_000_000, "\\u1100" * 1_000_000, "\\U0001f1e6" * 1_000_000]
        for mode in ("sp", "hf"):
            t._precompiled_normalize(blob, texts, mode)
        t._sp_normalize(model, texts)
        print(1)
    """
    pytest.importorskip("sentencepiece.sentencepiece_model_pb2")
    path = str(data_file("sp", "unigram-8k.model"))
    assert run_isolated(code, [path], timeout=120) == 1
