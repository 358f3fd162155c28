"""SentencePiece-shaped tokenizer.json pipelines (Mistral, Llama 2, Gemma BPE; T5-style and
generic Unigram), against tokenizers.

The corpora, every Unicode category and the code point sweeps run in test_exact_hf.py
with the other real files; here are the cases these shapes add: the leading blank that
Metaspace does not double, the text of added tokens (split out before normalizing, so the
legacy shape's Prepend comes again after each), the word-start marker itself, characters
that only byte fallback can spell, and long inputs that the word cut keeps linear. For
Unigram: crafted pipelines in the shapes the converters write, and what is refused.
"""

from __future__ import annotations

import json

import pytest
from conftest import data_file, run_isolated

import lexmill

tokenizers = pytest.importorskip("tokenizers")

FILES = [
    "mistral-v1-legacy",
    "mistral-v1-metaspace",
    "mistral-v3-legacy",
    "mistral-v3-metaspace",
    "mistral-v3-idorder",
    "gemma-shape",
    "unigram-8k",
    "unigram-8k-bf",
]

TEXTS = [
    "",
    " ",
    "  ",
    "\u2581",
    "\u2581\u2581x",
    " x",
    "x ",
    "   dogma",
    "\t\n \u3000x",
    "\u2581\u2581 \u2581",
    "<s>",
    "<s>hello",
    "hello<s>",
    "[INST] </s>",
    "[INST]hello[/INST] world",
    "a[INST]b",
    "[REFERENCE_DOC_3]x",
    "<unk> <pad>",
    "\U0010fffd\U000e0041 \x00\x7f",
    "caf\u00e9 e\u0301 \ud55c\uad6d\uc5b4 \U0001f469\u200d\U0001f4bb",
    "com  Thu",
]


@pytest.fixture(scope="module", params=FILES)
def pair(request: pytest.FixtureRequest) -> tuple[lexmill.Tokenizer, object]:
    path = data_file("sp", request.param + ".json")
    return lexmill.Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(str(path))


def test_shape_specific_texts_equal_peer(pair) -> None:
    tok, peer = pair
    for text in TEXTS:
        ids = peer.encode(text, add_special_tokens=False).ids
        assert tok.encode(text) == ids, repr(text)
        assert tok.count(text) == len(ids)
        assert tok.decode(ids) == peer.decode(ids, skip_special_tokens=False), repr(text)


def test_add_special_tokens_follows_the_template(pair) -> None:
    tok, peer = pair
    for text in ["hello", " world", ""]:
        want = peer.encode(text, add_special_tokens=True).ids
        assert tok.encode(text, add_special_tokens=True) == want, repr(text)


def test_long_runs_stay_linear_in_child_process() -> None:
    """One piece of a megabyte (no word starts), a megabyte of word starts, and characters
    that fall back to four bytes each: exact on a prefix the peer can do, and done in time."""
    path = data_file("sp", "mistral-v3-metaspace.json")
    out = run_isolated(
        """
        import sys, lexmill, tokenizers
        tok = lexmill.Tokenizer.from_file(sys.argv[1])
        peer = tokenizers.Tokenizer.from_file(sys.argv[1])
        n = 1 << 20
        texts = ["a" * n, " " * n, "\\u2581" * n, "\\U0010fffd" * (n // 4), "x\\u2581" * (n // 2)]
        ok = []
        for t in texts:
            tok.count(t)
            head = t[:30000]
            ok.append(tok.encode(head) == peer.encode(head, add_special_tokens=False).ids)
        print(ok)
        """,
        [str(path)],
        timeout=600,
    )
    assert out == [True] * 5


def _with_model(**changes: object) -> bytes:
    doc = json.loads(data_file("sp", "mistral-v1-legacy.json").read_text(encoding="utf-8"))
    doc["model"].update(changes)
    return json.dumps(doc).encode()


def test_a_vocabulary_whose_tokens_span_a_word_start_is_merged_whole() -> None:
    """A token with the marker after another character can join across it: the engine
    must then merge the stretch whole, as the peer does, not word by word."""
    doc = json.loads(data_file("sp", "mistral-v1-legacy.json").read_text(encoding="utf-8"))
    vocab = doc["model"]["vocab"]
    vocab["e\u2581"] = max(vocab.values()) + 1
    doc["model"]["merges"].insert(0, ["e", "\u2581"])
    data = json.dumps(doc).encode()
    tok = lexmill.Tokenizer.from_hf_json_bytes(data)
    peer = tokenizers.Tokenizer.from_str(data.decode())
    for text in ["the end of the line", "see  me", "e e e"]:
        want = peer.encode(text, add_special_tokens=False).ids
        assert vocab["e\u2581"] in want
        assert tok.encode(text) == want


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (_with_model(dropout=0.1), "dropout"),
        (_with_model(continuing_subword_prefix="##"), "continuing_subword_prefix"),
    ],
)
def test_options_not_run_exactly_are_refused(data: bytes, message: str) -> None:
    with pytest.raises(RuntimeError, match=message):
        lexmill.Tokenizer.from_hf_json_bytes(data)


def _with_strip(content: str) -> bytes:
    doc = json.loads(data_file("sp", "mistral-v1-legacy.json").read_text(encoding="utf-8"))
    for step in doc["decoder"]["decoders"]:
        if step["type"] == "Strip":
            step["content"] = content
    return json.dumps(doc).encode()


@pytest.mark.parametrize("content", [" ", "\u00e9", "\u2581", "\U0001f600"])
def test_strip_decoder_of_one_character_decodes_as_peer(content: str) -> None:
    data = _with_strip(content)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data)
    peer = tokenizers.Tokenizer.from_str(data.decode())
    for text in [" hello world", content + "x" + content, "  a", ""]:
        ids = peer.encode(text, add_special_tokens=False).ids
        assert tok.encode(text) == ids
        assert tok.decode(ids) == peer.decode(ids)


@pytest.mark.parametrize("content", ["", "ab", " \u00e9"])
def test_strip_decoder_content_the_peer_refuses_is_refused(content: str) -> None:
    data = _with_strip(content)
    with pytest.raises(Exception):  # noqa: B017, PT011 - the peer's own message
        tokenizers.Tokenizer.from_str(data.decode())
    with pytest.raises(RuntimeError, match="Strip content .* is not one character"):
        lexmill.Tokenizer.from_hf_json_bytes(data)


# --------------------------------------------------------------------------
# Unigram


def test_unigram_long_runs_in_child_process() -> None:
    """A megabyte with no word start (one Viterbi pass over it all) and a megabyte of one
    character that only byte fallback spells: the peer's ids, and done in time."""
    out = run_isolated(
        """
        import sys, lexmill, tokenizers
        ok = []
        runs = [(sys.argv[1], "ab" * (1 << 19)), (sys.argv[2], "\\U0010fffd" * (1 << 18))]
        for path, text in runs:
            tok = lexmill.Tokenizer.from_file(path)
            peer = tokenizers.Tokenizer.from_file(path)
            ok.append(tok.encode(text) == peer.encode(text, add_special_tokens=False).ids)
        print(ok)
        """,
        [str(data_file("sp", "unigram-8k.json")), str(data_file("sp", "unigram-8k-bf.json"))],
        timeout=600,
    )
    assert out == [True, True]


UNIGRAM_VOCAB = [
    ["<unk>", 0.0],
    ["\u2581", -2.0],
    ["\u2581a", -1.5],
    ["a", -2.5],
    ["b", -2.0],
    ["ab", -3.0],
    ["\u2581ab", -3.5],
    ["\u2581\u2581", -2.25],
    ["c", -4.0],
    ["<0x63>", -0.5],
    ["<0x21>", 0.0],
    ["<0xE2>", 0.0],
    ["<0x82>", 0.0],
    ["<0xAC>", 0.0],
]


SPACE_TO_MARK = {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}
METASPACE = {
    "type": "Metaspace",
    "replacement": "\u2581",
    "prepend_scheme": "always",
    "split": True,
}


def _unigram_doc(**top: object) -> dict:
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": None,
        "pre_tokenizer": METASPACE,
        "post_processor": None,
        "decoder": METASPACE,
        "model": {"type": "Unigram", "unk_id": 0, "vocab": UNIGRAM_VOCAB, "byte_fallback": False},
    }
    for key, value in top.items():
        if key.startswith("model_"):
            doc["model"][key[6:]] = value
        else:
            doc[key] = value
    return doc


def _replace(regex: str, content: str) -> dict:
    return {"type": "Replace", "pattern": {"Regex": regex}, "content": content}


def _added(content: str, **kw: object) -> dict:
    token = {"id": 0, "content": content, "single_word": False, "lstrip": False}
    return token | {"rstrip": False, "normalized": False, "special": True} | kw


UNIGRAM_TEXTS = [
    "",
    " ",
    "   ",
    "a",
    " a",
    "ab ab  ab   ab",
    "abab\tab\n ab ",
    "\u2581a\u2581\u2581b",
    "c!c \u20ac \u00e9 x",
    "<sp>a<sp> <sp>",
    "AB Ab ab",
]


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param(_unigram_doc(), id="metaspace"),
        pytest.param(
            _unigram_doc(pre_tokenizer=None, decoder=None, normalizer=SPACE_TO_MARK),
            id="whole-text-no-decoder",
        ),
        pytest.param(
            _unigram_doc(
                pre_tokenizer=METASPACE | {"prepend_scheme": "first", "split": False},
                model_byte_fallback=True,
                decoder={
                    "type": "Sequence",
                    "decoders": [
                        {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
                        {"type": "ByteFallback"},
                        {"type": "Fuse"},
                    ],
                },
            ),
            id="unsplit-byte-fallback",
        ),
        pytest.param(
            _unigram_doc(
                normalizer={
                    "type": "Sequence",
                    "normalizers": [
                        _replace("\\A +| +\\z", ""),
                        _replace(" {2,}", " "),
                        SPACE_TO_MARK,
                        _replace("\\A\u2581", "\u2581\u2581"),
                    ],
                },
                pre_tokenizer={
                    "type": "Sequence",
                    "pretokenizers": [METASPACE | {"split": False}],
                },
            ),
            id="generic-conversion",
        ),
        pytest.param(
            _unigram_doc(
                normalizer={
                    "type": "Sequence",
                    "normalizers": [_replace("\\A +", ""), _replace("b+\\z", "")],
                }
            ),
            id="one-sided-trims",
        ),
        pytest.param(
            _unigram_doc(
                normalizer={"type": "Lowercase"},
                added_tokens=[
                    _added("<sp>", lstrip=True, special=False),
                    _added("AB", normalized=True, special=False),
                    _added("c", id=8),
                ],
            ),
            id="added-tokens",
        ),
        pytest.param(_unigram_doc(model_unk_id=None, normalizer=None), id="no-unk-covered"),
    ],
)
def test_crafted_unigram_pipelines_equal_peer(doc: dict) -> None:
    data = json.dumps(doc)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data.encode())
    peer = tokenizers.Tokenizer.from_str(data)
    texts = UNIGRAM_TEXTS
    if doc["model"]["unk_id"] is None:
        texts = ["ab", " a ab", "abab"]
    for text in texts:
        ids = peer.encode(text, add_special_tokens=False).ids
        assert tok.encode(text) == ids, repr(text)
        assert tok.decode(ids) == peer.decode(ids, skip_special_tokens=False), repr(text)
    for content in [a["content"] for a in doc["added_tokens"]] + ["AB", "ab", "\u2581ab"]:
        try:
            mine = tok.token_to_id(content)
        except KeyError:
            mine = None
        assert mine == peer.token_to_id(content), content


def test_unigram_without_unk_id_fails_on_uncovered_text() -> None:
    data = json.dumps(_unigram_doc(model_unk_id=None)).encode()
    tok = lexmill.Tokenizer.from_hf_json_bytes(data)
    with pytest.raises(Exception, match="unknown token"):
        tokenizers.Tokenizer.from_str(data.decode()).encode("z")
    with pytest.raises(RuntimeError, match="no unk_id"):
        tok.encode("z")


def _unigram_bytes(**top: object) -> bytes:
    return json.dumps(_unigram_doc(**top)).encode()


def _precompiled(charsmap: object) -> dict:
    return {"type": "Precompiled", "precompiled_charsmap": charsmap}


UNIGRAM_REFUSALS = [
    (_unigram_bytes(model_vocab={"a": 1}), "tokenizer.json: model.vocab is not a list of [piece"),
    (_unigram_bytes(model_vocab=7), "tokenizer.json: model.vocab is not a list of [piece"),
    (_unigram_bytes(model_vocab=[["a", -1.0], "b"]), "tokenizer.json: model.vocab: entry 1 is not"),
    (_unigram_bytes(model_vocab=[["a", -1.0, 2]]), "tokenizer.json: model.vocab: entry 0 is not"),
    (_unigram_bytes(model_vocab=[["a"]]), "tokenizer.json: model.vocab: entry 0 is not"),
    (_unigram_bytes(model_vocab=[[-1.0, "a"]]), "tokenizer.json: model.vocab: entry 0 is not"),
    (_unigram_bytes(model_vocab=[["a", "1"]]), "tokenizer.json: model.vocab: entry 0 is not"),
    (_unigram_bytes(model_vocab=[["a", [1]]]), "tokenizer.json: model.vocab: entry 0 is not"),
    (_unigram_bytes(model_vocab=[["a", 1], {}]), "tokenizer.json: model.vocab: entry 1 is not"),
    (_unigram_bytes(model_vocab=[]), "model: Unigram with an empty vocab"),
    (_unigram_bytes(model_vocab=[["a", -1.0], ["a", -2.0]]), "unsupported Unigram vocabulary"),
    (_unigram_bytes(model_vocab=[["a", -1.0], ["", -2.0]]), "unsupported Unigram vocabulary"),
    (_unigram_bytes(model_unk_id=14), "model: unk_id 14 is not the id of a piece"),
    (_unigram_bytes(model_unk_id=-1), "model: unk_id -1 is not the id of a piece"),
    (_unigram_bytes(model_byte_fallback=None), "model: byte_fallback is not a boolean"),
    (
        _unigram_bytes(pre_tokenizer={"type": "ByteLevel"}),
        "unsupported pre_tokenizer: ByteLevel with a Unigram model",
    ),
    (_unigram_bytes(pre_tokenizer={"type": "Whitespace"}), "unsupported pre_tokenizer: Whitespace"),
    (_unigram_bytes(normalizer=_precompiled("")), "unsupported normalizer: Precompiled without"),
    (_unigram_bytes(normalizer=_precompiled(None)), "unsupported normalizer: Precompiled without"),
    (_unigram_bytes(normalizer=_precompiled("AAAAAA==")), "normalizer Precompiled: malformed"),
    (
        _unigram_bytes(normalizer=_precompiled("AAA")),
        "normalizer Precompiled: precompiled_charsmap",
    ),
    (
        _unigram_bytes(normalizer=_replace("\\A +| +\\z", "_")),
        "unsupported normalizer: Replace with the regex \\A +| +\\z and a content",
    ),
    (_unigram_bytes(normalizer=_replace("\\A +|x+\\z", "")), "unsupported normalizer: Replace"),
    (_unigram_bytes(normalizer=_replace("\\A(a)", "")), "unsupported normalizer: Replace"),
    (_unigram_bytes(truncation={"max_length": 5}), "unsupported truncation: set"),
]


@pytest.mark.parametrize(
    ("data", "message"), UNIGRAM_REFUSALS, ids=[m for _, m in UNIGRAM_REFUSALS]
)
def test_unigram_refusals_name_the_part(data: bytes, message: str) -> None:
    with pytest.raises(RuntimeError) as info:
        lexmill.Tokenizer.from_hf_json_bytes(data)
    assert str(info.value).startswith(message)


def test_unigram_scores_past_19_digits_are_refused() -> None:
    data = _unigram_bytes().replace(b"-1.5", b"-1.50000000000000000001")
    with pytest.raises(RuntimeError, match="more than 19 significant digits"):
        lexmill.Tokenizer.from_hf_json_bytes(data)


@pytest.mark.parametrize(
    "model",
    [
        {"vocab": UNIGRAM_VOCAB, "unk_id": 0},
        {"vocab": UNIGRAM_VOCAB, "type": "Unigram", "unk_id": 0},
        {"type": "Unigram", "vocab": UNIGRAM_VOCAB},
    ],
    ids=["untyped", "vocab-before-type", "no-unk-id"],
)
def test_unigram_shapes_the_peer_loads(model: dict) -> None:
    data = json.dumps(_unigram_doc(model=model))
    tok = lexmill.Tokenizer.from_hf_json_bytes(data.encode())
    peer = tokenizers.Tokenizer.from_str(data)
    for text in ["ab ab", "\u2581a b"]:
        assert tok.encode(text) == peer.encode(text, add_special_tokens=False).ids


def test_a_piece_longer_than_any_real_one_is_refused() -> None:
    """Searching costs a piece's length at every position of the text (and building a BPE
    model its square): a crafted megabyte-long piece is refused, not run for minutes."""
    doc = _unigram_doc(model_vocab=[*UNIGRAM_VOCAB, ["a" * 513, -20.0]])
    with pytest.raises(RuntimeError, match="longer than 512 bytes"):
        lexmill.Tokenizer.from_hf_json_bytes(json.dumps(doc).encode())
    sp_model = pytest.importorskip("sp_model")
    raw = data_file("sp", "unigram-8k.model").read_bytes()
    pieces, unk_id, byte_fallback = sp_model.load(data_file("sp", "unigram-8k.model"))
    crafted = sp_model.with_pieces(
        raw, [*pieces, ("b" * 513, -20.0, 1)], unk_id=unk_id, byte_fallback=byte_fallback
    )
    with pytest.raises(RuntimeError, match="longer than 512 bytes"):
        lexmill.Tokenizer.from_sentencepiece_bytes(crafted)
