"""BERT-family WordPiece in the model-exact engine, checked against the tokenizers library.

The reference is ``tokenizers`` 0.23.3: ``Tokenizer.from_file`` for the real
bert-base-uncased file and ``BertWordPieceTokenizer`` (or a pipeline assembled from its
parts) for ``Tokenizer.from_vocab_txt``. The peer classifies characters with Unicode
tables older than the engine's own (Unicode 16); the engine's BERT classes follow the
peer's, and a sweep over every code point checks that no code point gives other ids.
"""

from __future__ import annotations

import json
import pickle
from array import array
from functools import cache
from pathlib import Path

import pytest
from conftest import data_file, run_isolated
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lexmill

tokenizers = pytest.importorskip("tokenizers")
unicodedata2 = pytest.importorskip("unicodedata2")

# Code points whose category the peer's older tables give differently, so that it keeps
# a nonspacing mark, a format character or a punctuation sign inside a word (or splits
# at one that Unicode 16 no longer calls punctuation). Found by the sweep below, which
# checks that the list is exact.


@pytest.fixture(scope="module")
def bert_json() -> tuple[lexmill.Tokenizer, object]:
    path = data_file("hf", "bert-base-uncased.json")
    return lexmill.Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(str(path))


@pytest.fixture(scope="module")
def vocab_path() -> Path:
    return data_file("bert", "vocab.txt")


def peer_ids(peer: object, texts: list[str], specials: bool = False) -> list[list[int]]:
    return [e.ids for e in peer.encode_batch(texts, add_special_tokens=specials)]


def assert_same(tok: lexmill.Tokenizer, peer: object, texts: list[str]) -> None:
    mine = tok.encode_batch(texts)
    ref = peer_ids(peer, texts)
    for text, a, b in zip(texts, mine, ref, strict=True):
        assert a == b, f"{text[:200]!r}"
    assert tok.count_batch(texts) == [len(b) for b in ref]
    for ids in ref[:300]:
        assert tok.decode(ids) == peer.decode(ids, skip_special_tokens=False)


# --------------------------------------------------------------------------
# Real data


@pytest.mark.parametrize("corpus", ["email.txt", "code.txt", "mixed.txt"])
def test_corpus_ids_equal_peer(bert_json, corpus: str) -> None:
    tok, peer = bert_json
    text = data_file("corpus", corpus).read_text(encoding="utf-8")
    lines = text.split("\n")
    # In slices, so that the id lists of a whole corpus never live at once.
    total = 0
    for start in range(0, len(lines), 4000):
        chunk = lines[start : start + 4000]
        ref = peer_ids(peer, chunk)
        assert tok.encode_batch(chunk) == ref
        total += sum(map(len, ref))
        sample = ref[::97]
        assert [tok.decode(ids) for ids in sample] == peer.decode_batch(
            sample, skip_special_tokens=False
        )
    # A line feed always ends a word, so a long text gives its lines' ids in a row; one
    # long call also runs the memo and the released-lock path.
    assert tok.count(text) == total
    head = lines[:4000]
    assert tok.encode("\n".join(head)) == [i for ids in peer_ids(peer, head) for i in ids]


SPECIAL_TEXTS = [
    "Hello, World!",
    "",
    "[CLS] already [SEP] inside",
    "x[MASK]y",
    "[cls] lowercase spellings are text",
]


def test_add_special_tokens(bert_json) -> None:
    tok, peer = bert_json
    ref = peer_ids(peer, SPECIAL_TEXTS, specials=True)
    assert [tok.encode(t, add_special_tokens=True) for t in SPECIAL_TEXTS] == ref
    assert tok.encode_batch(SPECIAL_TEXTS, add_special_tokens=True) == ref
    assert tok.count_batch(SPECIAL_TEXTS, add_special_tokens=True) == [len(r) for r in ref]
    assert tok.count(SPECIAL_TEXTS[0], add_special_tokens=True) == len(ref[0])
    assert tok.special_tokens == {
        "[PAD]": 0,
        "[UNK]": 100,
        "[CLS]": 101,
        "[SEP]": 102,
        "[MASK]": 103,
    }


# --------------------------------------------------------------------------
# Every code point


def _sweep_differences(tok, peer, context: str, batch: int = 512) -> set[int]:
    cps = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    chunks = [cps[i : i + batch] for i in range(0, len(cps), batch)]
    differ: set[int] = set()
    for first in range(0, len(chunks), 256):
        group = chunks[first : first + 256]
        texts = ["".join(context.format(chr(c)) for c in chunk) for chunk in group]
        for chunk, a, b in zip(group, tok.encode_batch(texts), peer_ids(peer, texts), strict=True):
            if a == b:
                continue
            for c in chunk:
                one = context.format(chr(c))
                if tok.encode(one) != peer.encode(one, add_special_tokens=False).ids:
                    differ.add(c)
    return differ


# Inside a word; between an accented capital and a mark that must be reordered before
# the accents go; alone between blanks.
SWEEP_CONTEXTS = ["a{}b ", "E\u0301{}\u0316x ", " {} "]


@pytest.mark.parametrize("context", SWEEP_CONTEXTS)
def test_every_code_point_matches(bert_json, context: str) -> None:
    tok, peer = bert_json
    differ = _sweep_differences(tok, peer, context)
    assert not differ, sorted(f"{c:04X}" for c in differ)


# --------------------------------------------------------------------------
# Generated text from every category


@cache
def _pools() -> dict[str, array]:
    pools: dict[str, array] = {}
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        pools.setdefault(unicodedata2.category(chr(c)), array("I")).append(c)
    return pools


# Pieces that meet the pipeline's corners: marks to reorder and strip, characters whose
# lowercase is longer, CJK and compatibility ideographs, blanks the cleaner maps, the
# special tokens, and runs that make long words.
EXTRA = [
    "\u0301",
    "\u0316",
    "e\u0301",
    "\u0130",
    "\u03a3",
    "\u1e9e",
    "\ufb01",
    "\u4e2d",
    "\uf900",
    "\U00020000",
    "\u3000",
    "\u00a0",
    "\u0085",
    "\x0b",
    "\x1c",
    "\ufffd",
    "\x00",
    "\u200b",
    "[CLS]",
    "[SEP]",
    "[MASK]",
    "##",
    "don't",
    " .",
    "a" * 60,
    "\u00e9" * 30,
]


@st.composite
def bert_texts(draw) -> str:
    pools = _pools()
    categories = sorted(pools)
    parts = []
    for _ in range(draw(st.integers(0, 24))):
        kind = draw(st.integers(0, 3))
        if kind == 0:
            pool = pools[draw(st.sampled_from(categories))]
            parts.append(chr(pool[draw(st.integers(0, len(pool) - 1))]))
        elif kind == 1:
            parts.append(draw(st.sampled_from(EXTRA)))
        elif kind == 2:
            parts.append(draw(st.sampled_from(["the", "Hello", "UNAFFABLE", "x", "\u00c9t\u00e9"])))
        else:
            parts.append(draw(st.sampled_from([" ", "  ", "\t", "\n", ",", ""])))
    return "".join(parts)


@settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(texts=st.lists(bert_texts(), min_size=1, max_size=8))
def test_generated_text_matches_peer(bert_json, texts: list[str]) -> None:
    tok, peer = bert_json
    assert_same(tok, peer, texts)


# --------------------------------------------------------------------------
# Word length limit


@pytest.mark.parametrize(
    "word",
    [
        "a" * 100,
        "a" * 101,
        "\u00e9" * 100,  # two bytes a character; accents stripped
        "\u00e9" * 101,
        "e\u0301" * 50,  # 100 characters before stripping, 50 after
        "e\u0301" * 51,
        "\u0130" * 50,  # lowercases to two characters each: 100
        "\u0130" * 51,
        "ab" * 50,
        "ab" * 50 + "c",
    ],
    ids=lambda w: f"{len(w)}x{w[:2]!r}",
)
def test_word_length_limit_counts_normalised_characters(bert_json, word: str) -> None:
    tok, peer = bert_json
    texts = [word, f"x {word} y", f"{word},{word}"]
    assert tok.encode_batch(texts) == peer_ids(peer, texts)


# --------------------------------------------------------------------------
# vocab.txt with options, against BertWordPieceTokenizer


OPTIONS = [
    {},
    {"lowercase": False},
    {"lowercase": False, "strip_accents": True},
    {"lowercase": True, "strip_accents": False},
    {"clean_text": False},
    {"handle_chinese_chars": False},
    {"lowercase": False, "clean_text": False, "handle_chinese_chars": False},
]


@pytest.mark.parametrize(
    "options", OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items())
)
def test_vocab_txt_options_match_peer(vocab_path: Path, options: dict) -> None:
    tok = lexmill.Tokenizer.from_vocab_txt(vocab_path, **options)
    peer = tokenizers.BertWordPieceTokenizer(str(vocab_path), **options)
    mixed = data_file("corpus", "mixed.txt").read_text(encoding="utf-8").split("\n")
    texts = mixed[::7] + EXTRA + ["".join(EXTRA)]
    assert_same(tok, peer, texts)
    assert tok.encode(texts[1], add_special_tokens=True) == peer.encode(texts[1]).ids


def test_vocab_txt_and_json_agree(bert_json, vocab_path: Path) -> None:
    tok, _ = bert_json
    from_txt = lexmill.Tokenizer.from_vocab_txt(vocab_path)
    assert lexmill.Tokenizer.from_file(vocab_path) == from_txt
    text = data_file("corpus", "mixed.txt").read_text(encoding="utf-8")[:200_000]
    assert from_txt.encode(text) == tok.encode(text)
    assert from_txt.special_tokens == tok.special_tokens


@pytest.mark.parametrize("source", ["json", "txt"])
def test_pickle_round_trip(bert_json, vocab_path: Path, source: str) -> None:
    tok = bert_json[0] if source == "json" else lexmill.Tokenizer.from_vocab_txt(vocab_path)
    back = pickle.loads(pickle.dumps(tok))
    assert back == tok
    text = "Pickled BERT: na\u00efve caf\u00e9, \u4e2d\u6587 [SEP]"
    assert back.encode(text, add_special_tokens=True) == tok.encode(text, add_special_tokens=True)


# --------------------------------------------------------------------------
# Small vocabularies against the peer's WordPiece model


def _peer_wordpiece(path: Path, prefix: str, max_chars: int, unk: str) -> object:
    from tokenizers import decoders, models, normalizers, pre_tokenizers

    model = models.WordPiece.from_file(
        str(path),
        unk_token=unk,
        continuing_subword_prefix=prefix,
        max_input_chars_per_word=max_chars,
    )
    peer = tokenizers.Tokenizer(model)
    peer.normalizer = normalizers.BertNormalizer(lowercase=False, strip_accents=False)
    peer.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    peer.decoder = decoders.WordPiece(prefix=prefix)
    return peer


LETTERS = ["a", "b", "\u00e9", "\u0436", "\U0001d49c"]  # one to four bytes a character
piece = st.lists(st.sampled_from(LETTERS), min_size=1, max_size=4).map("".join)


@settings(
    max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    prefix=st.sampled_from(["##", "@@", "", "a", "\u00e9b"]),
    max_chars=st.sampled_from([3, 8, 100]),
    tokens=st.lists(piece, min_size=1, max_size=12),
    continued=st.lists(piece, max_size=12),
    words=st.lists(
        st.lists(st.sampled_from(LETTERS), min_size=1, max_size=12).map("".join),
        min_size=1,
        max_size=6,
    ),
)
def test_small_vocabularies_match_peer_model(
    scratch_dir: Path, prefix, max_chars, tokens, continued, words
) -> None:
    lines = ["[UNK]", *tokens, *(prefix + t for t in continued)]
    path = scratch_dir / "bert_vocab.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    tok = lexmill.Tokenizer.from_vocab_txt(
        path,
        lowercase=False,
        strip_accents=False,
        continuing_subword_prefix=prefix,
        max_input_chars_per_word=max_chars,
    )
    peer = _peer_wordpiece(path, prefix, max_chars, "[UNK]")
    peer.add_special_tokens(["[UNK]"])
    texts = [*words, " ".join(words)]
    assert tok.encode_batch(texts) == peer_ids(peer, texts)


def test_missing_unknown_token_fails_like_peer(tmp_path: Path) -> None:
    path = tmp_path / "vocab.txt"
    path.write_text("a\n##b\n", encoding="utf-8")
    tok = lexmill.Tokenizer.from_vocab_txt(path)
    peer = _peer_wordpiece(path, "##", 100, "[UNK]")
    assert tok.encode("ab a") == peer.encode("ab a").ids == [0, 1, 0]
    with pytest.raises(Exception, match="Missing \\[UNK\\] token"):
        peer.encode("c")
    with pytest.raises(RuntimeError, match="Missing \\[UNK\\] token"):
        tok.encode("c")


def test_add_special_tokens_without_a_post_processor_gives_plain_ids(tmp_path: Path) -> None:
    # No [CLS]/[SEP] in the vocabulary: the file has no post-processor, and the peer
    # adds nothing.
    path = tmp_path / "vocab.txt"
    path.write_text("[UNK]\na\n", encoding="utf-8")
    tok = lexmill.Tokenizer.from_vocab_txt(path)
    peer = tokenizers.Tokenizer.from_str(tok._core.hf_json().decode())
    assert tok.encode("a b") == [1, 0]
    for text in ["a b", "", "[UNK] a"]:
        expected = peer.encode(text, add_special_tokens=True).ids
        assert tok.encode(text, add_special_tokens=True) == expected
        assert tok.count_batch([text], add_special_tokens=True) == [len(expected)]


# --------------------------------------------------------------------------
# Huge inputs, in a child process with a generous limit against a hang


HUGE_CODE = """
    import sys
    import lexmill
    tok = lexmill.Tokenizer.from_vocab_txt(sys.argv[1], max_input_chars_per_word=10**7)
    json = lexmill.Tokenizer.from_file(sys.argv[2])
    n = 10**6
    word = tok.encode("x" + "a" * n)
    cjk = json.encode("\\u4e2d" * (n // 3))
    print(repr((len(word), word[:2], sorted(set(word)), len(cjk), sorted(set(cjk)),
                json.encode("a" * n))))
"""


def test_megabyte_word_and_cjk(tmp_path: Path) -> None:
    # x 1, ##a 2 and a long ##aaa...ab: greedy matching that retried every length would
    # need hours on the word.
    path = tmp_path / "vocab.txt"
    path.write_text("[UNK]\nx\n##a\n##" + "a" * 100_000 + "b\n", encoding="utf-8")
    bert = data_file("hf", "bert-base-uncased.json")
    word_len, head, distinct, cjk_len, cjk_ids, long_word = run_isolated(
        HUGE_CODE, [str(path), str(bert)], timeout=120
    )
    assert (word_len, head, distinct) == (10**6 + 1, [1, 2], [1, 2])
    assert (cjk_len, cjk_ids) == (10**6 // 3, [1746])
    assert long_word == [100]


# --------------------------------------------------------------------------
# Pipelines the engine cannot run exactly are refused, naming the part


def _bert_doc(**changes) -> bytes:
    doc = json.loads(data_file("hf", "bert-base-uncased.json").read_text(encoding="utf-8"))
    for key, value in changes.items():
        part, _, member = key.partition("__")
        if member:
            doc[part][member] = value
        else:
            doc[part] = value
    return json.dumps(doc).encode()


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"normalizer": None}, "unsupported model: WordPiece with normalizer null"),
        (
            {"normalizer": {"type": "Sequence", "normalizers": []}},
            "unsupported model: WordPiece with normalizer Sequence",
        ),
        ({"normalizer__lowercase": "yes"}, "normalizer: lowercase is not a boolean"),
        (
            {"pre_tokenizer": {"type": "Whitespace"}},
            "unsupported model: WordPiece with pre_tokenizer Whitespace",
        ),
        (
            {"decoder": {"type": "ByteLevel"}},
            "unsupported model: WordPiece with decoder ByteLevel",
        ),
        ({"model__max_input_chars_per_word": -1}, "model: max_input_chars_per_word is not a count"),
        ({"model__unk_token": 5}, "model: unk_token is not a string"),
        ({"padding": {"strategy": "BatchLongest"}}, "unsupported padding: set"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_refusals_name_the_part(changes: dict, message: str) -> None:
    with pytest.raises(RuntimeError) as info:
        lexmill.Tokenizer.from_hf_json_bytes(_bert_doc(**changes))
    assert str(info.value).startswith(message)


def test_template_post_processor_and_no_decoder() -> None:
    template = {
        "type": "TemplateProcessing",
        "single": [
            {"SpecialToken": {"id": "[CLS]", "type_id": 0}},
            {"Sequence": {"id": "A", "type_id": 0}},
            {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
        ],
        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
        "special_tokens": {
            "[CLS]": {"id": "[CLS]", "ids": [101], "tokens": ["[CLS]"]},
            "[SEP]": {"id": "[SEP]", "ids": [102], "tokens": ["[SEP]"]},
        },
    }
    data = _bert_doc(post_processor=template, decoder=None)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data)
    peer = tokenizers.Tokenizer.from_str(data.decode())
    text = "Templates wrap, and undecoded pieces join with blanks."
    ids = peer.encode(text).ids
    assert tok.encode(text, add_special_tokens=True) == ids
    assert tok.decode(ids) == peer.decode(ids, skip_special_tokens=False)
