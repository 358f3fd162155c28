"""Model names resolve as tiktoken's own tables say; o200k_harmony is tiktoken's."""

from __future__ import annotations

import pytest
import tiktoken.model
from hypothesis import given, settings
from hypothesis import strategies as st
from peer_tiktoken import oracle

import lexmill
from lexmill.models import ENCODING_ALIASES, ENCODINGS

SHIPPED = {*ENCODINGS, *ENCODING_ALIASES}

# Where lexmill knows better than tiktoken's table: a GPT-4.1 fine-tune bills with
# o200k_base like GPT-4.1 itself, while tiktoken's "ft:gpt-4" prefix takes it to cl100k.
KNOWN_BETTER = {"ft:gpt-4.1": "o200k_base"}


def _expected(model: str) -> str:
    for prefix, name in KNOWN_BETTER.items():
        if model.startswith(prefix):
            return name
    return tiktoken.model.encoding_name_for_model(model)


def _ours(name: str) -> str:
    return ENCODING_ALIASES.get(name, name)


@pytest.mark.parametrize(
    ("model", "encoding"),
    sorted((m, e) for m, e in tiktoken.model.MODEL_TO_ENCODING.items() if e in SHIPPED),
)
def test_every_model_name_tiktoken_knows_resolves_alike(model, encoding) -> None:
    assert lexmill.encoding_for_model(model) is lexmill.get_encoding(_ours(encoding))


@pytest.mark.parametrize(
    ("prefix", "encoding"),
    sorted((p, e) for p, e in tiktoken.model.MODEL_PREFIX_TO_ENCODING.items() if e in SHIPPED),
)
@pytest.mark.parametrize("suffix", ["", "x", "-2025-01-01", ".1-mini", "20b"])
def test_every_prefix_tiktoken_knows_resolves_alike(prefix, encoding, suffix) -> None:
    model = prefix + suffix
    expected = _expected(model)
    assert lexmill.encoding_for_model(model).name == _ours(expected)


@settings(max_examples=300, deadline=None)
@given(
    st.sampled_from(
        [*tiktoken.model.MODEL_TO_ENCODING, *tiktoken.model.MODEL_PREFIX_TO_ENCODING, ""]
    ),
    st.text(alphabet="-.0123456789abcmnotx:", max_size=8),
)
def test_generated_names_resolve_as_tiktoken_or_not_at_all(stem, suffix) -> None:
    model = stem + suffix
    try:
        expected = _expected(model)
    except KeyError:
        expected = None
    if expected is None or expected not in SHIPPED:
        with pytest.raises(KeyError):
            lexmill.encoding_for_model(model)
    else:
        assert lexmill.encoding_for_model(model).name == _ours(expected)


@pytest.mark.parametrize(
    ("model", "names"),
    [
        ("gpt4o-mini", ["gpt-4o-mini"]),
        ("gtp-4", ["gpt-4"]),
        ("text-embeding-3-small", ["text-embedding-3-small"]),
    ],
)
def test_unknown_model_suggests_close_names(model, names) -> None:
    with pytest.raises(KeyError) as info:
        lexmill.encoding_for_model(model)
    message = str(info.value.args[0])
    assert "get_encoding" in message
    for name in names:
        assert repr(name) in message


def test_model_of_an_unshipped_encoding_names_it() -> None:
    with pytest.raises(KeyError, match="p50k_base"):
        lexmill.encoding_for_model("text-davinci-003")


@pytest.mark.parametrize("model", ["gpt-oss-20b", "gpt-oss-120b"])
def test_gpt_oss_is_harmony(model) -> None:
    assert lexmill.encoding_for_model(model) is lexmill.get_encoding("o200k_harmony")


def _tiktoken_harmony():
    """tiktoken's o200k_harmony, built from the shipped ranks (its loader would download)."""
    import tiktoken_ext.openai_public as public

    base = oracle("o200k_base")
    original = public.o200k_base

    def offline_base() -> dict:
        return {
            "name": "o200k_base",
            "pat_str": base._pat_str,
            "mergeable_ranks": base._mergeable_ranks,
            "special_tokens": dict(base._special_tokens),
        }

    public.o200k_base = offline_base
    try:
        return tiktoken.Encoding(**public.o200k_harmony())
    finally:
        public.o200k_base = original


HARMONY_TEXTS = [
    "<|start|>user<|message|>What is 2 + 2?<|end|><|start|>assistant",
    "<|start|>assistant<|channel|>final<|message|>4<|return|>",
    "<|start|>assistant to=functions.get_weather<|channel|>commentary "
    '<|constrain|>json<|message|>{"location":"Tokyo"}<|call|>',
    "<|reserved_200001|><|endofprompt|><|reserved_200018|><|startoftext|> héllo 🌍",
    "plain text without any control token, ünïcödé and 12345",
]


def test_harmony_specials_equal_tiktoken() -> None:
    ours = lexmill.get_encoding("o200k_harmony")
    peer = _tiktoken_harmony()
    assert ours.special_tokens_set == peer.special_tokens_set
    assert ours.special_tokens == peer._special_tokens
    assert ours.n_vocab == peer.n_vocab
    assert ours.eot_token == peer.eot_token


@pytest.mark.parametrize("text", HARMONY_TEXTS)
def test_harmony_encodes_as_tiktoken(text) -> None:
    ours = lexmill.get_encoding("o200k_harmony")
    peer = _tiktoken_harmony()
    assert ours.encode(text, allowed_special="all") == peer.encode(text, allowed_special="all")
    assert ours.encode_ordinary(text) == peer.encode_ordinary(text)
    if "<|" in text:
        with pytest.raises(ValueError):
            ours.encode(text)
