"""Which encoding each OpenAI model bills with, and how each encoding is built.

The encodings ship inside the package (``lexmill/encodings``), so nothing is ever
downloaded; the patterns and special tokens are the published ones.
"""

from __future__ import annotations

import difflib
from typing import NamedTuple

_GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
_CL100K_PATTERN = (
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"""
    r"""| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"""
)
_O200K_PATTERN = "|".join(
    [
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""\p{N}{1,3}""",
        r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
        r"""\s*[\r\n]+""",
        r"""\s+(?!\S)""",
        r"""\s+""",
    ]
)


_HARMONY_NAMED = {
    "<|startoftext|>": 199998,
    "<|endoftext|>": 199999,
    "<|return|>": 200002,
    "<|constrain|>": 200003,
    "<|channel|>": 200005,
    "<|start|>": 200006,
    "<|end|>": 200007,
    "<|message|>": 200008,
    "<|call|>": 200012,
}
_HARMONY_SPECIALS = {
    "<|endofprompt|>": 200018,
    **_HARMONY_NAMED,
    **{f"<|reserved_{i}|>": i for i in range(200000, 201088) if i not in _HARMONY_NAMED.values()},
}


class EncodingSpec(NamedTuple):
    """A named encoding: its rank file in lexmill/encodings, pattern and special tokens."""

    file: str
    pattern: str
    special_tokens: dict[str, int]


ENCODINGS: dict[str, EncodingSpec] = {
    "r50k_base": EncodingSpec("r50k_base.tiktoken", _GPT2_PATTERN, {"<|endoftext|>": 50256}),
    "cl100k_base": EncodingSpec(
        "cl100k_base.tiktoken",
        _CL100K_PATTERN,
        {
            "<|endoftext|>": 100257,
            "<|fim_prefix|>": 100258,
            "<|fim_middle|>": 100259,
            "<|fim_suffix|>": 100260,
            "<|endofprompt|>": 100276,
        },
    ),
    "o200k_base": EncodingSpec(
        "o200k_base.tiktoken",
        _O200K_PATTERN,
        {"<|endoftext|>": 199999, "<|endofprompt|>": 200018},
    ),
    # gpt-oss: the o200k ranks and pattern with the harmony format's control tokens. The
    # unnamed ids up to 201087 are reserved under their own names; 200018 answers to
    # both of its names, as in tiktoken.
    "o200k_harmony": EncodingSpec("o200k_base.tiktoken", _O200K_PATTERN, _HARMONY_SPECIALS),
}

# Other names of the same encodings.
ENCODING_ALIASES: dict[str, str] = {"gpt2": "r50k_base"}

# Exact model names.
MODEL_TO_ENCODING: dict[str, str] = {
    # o200k_base
    "gpt-5": "o200k_base",
    "gpt-4.1": "o200k_base",
    "gpt-4.1-mini": "o200k_base",
    "gpt-4.1-nano": "o200k_base",
    "gpt-4.5": "o200k_base",
    "gpt-4o": "o200k_base",
    "gpt-4o-mini": "o200k_base",
    "chatgpt-4o-latest": "o200k_base",
    "o1": "o200k_base",
    "o1-mini": "o200k_base",
    "o1-preview": "o200k_base",
    "o3": "o200k_base",
    "o3-mini": "o200k_base",
    "o4-mini": "o200k_base",
    # cl100k_base
    "gpt-4": "cl100k_base",
    "gpt-3.5-turbo": "cl100k_base",
    "gpt-3.5": "cl100k_base",
    "gpt-35-turbo": "cl100k_base",
    "davinci-002": "cl100k_base",
    "babbage-002": "cl100k_base",
    "text-embedding-ada-002": "cl100k_base",
    "text-embedding-3-small": "cl100k_base",
    "text-embedding-3-large": "cl100k_base",
    # r50k_base (GPT-3 and the first embedding and search models)
    "gpt2": "r50k_base",
    "gpt-2": "r50k_base",
    "davinci": "r50k_base",
    "curie": "r50k_base",
    "babbage": "r50k_base",
    "ada": "r50k_base",
    "text-davinci-001": "r50k_base",
    "text-curie-001": "r50k_base",
    "text-babbage-001": "r50k_base",
    "text-ada-001": "r50k_base",
    "text-similarity-davinci-001": "r50k_base",
    "text-similarity-curie-001": "r50k_base",
    "text-similarity-babbage-001": "r50k_base",
    "text-similarity-ada-001": "r50k_base",
    "text-search-davinci-doc-001": "r50k_base",
    "text-search-curie-doc-001": "r50k_base",
    "text-search-babbage-doc-001": "r50k_base",
    "text-search-ada-doc-001": "r50k_base",
    "code-search-babbage-code-001": "r50k_base",
    "code-search-ada-code-001": "r50k_base",
}

# Dated, numbered and fine-tuned variants, by prefix; the first matching prefix wins, so
# a longer prefix sits before any shorter one it extends. "gpt-5" has no dash so that
# gpt-5.1, gpt-5.2-codex and the like resolve too.
MODEL_PREFIX_TO_ENCODING: tuple[tuple[str, str], ...] = (
    ("gpt-oss-", "o200k_harmony"),
    ("gpt-5", "o200k_base"),
    ("gpt-4.5-", "o200k_base"),
    ("gpt-4.1-", "o200k_base"),
    ("chatgpt-4o-", "o200k_base"),
    ("gpt-4o-", "o200k_base"),
    ("o1-", "o200k_base"),
    ("o3-", "o200k_base"),
    ("o4-mini-", "o200k_base"),
    ("ft:gpt-4o", "o200k_base"),
    ("ft:gpt-4.1", "o200k_base"),
    ("gpt-4-", "cl100k_base"),
    ("gpt-3.5-turbo-", "cl100k_base"),
    ("gpt-35-turbo-", "cl100k_base"),
    ("ft:gpt-4", "cl100k_base"),
    ("ft:gpt-3.5-turbo", "cl100k_base"),
    ("ft:davinci-002", "cl100k_base"),
    ("ft:babbage-002", "cl100k_base"),
)

# Models whose encoding lexmill does not ship: named in the error rather than unknown.
UNSHIPPED_MODELS: dict[str, str] = {
    "text-davinci-003": "p50k_base",
    "text-davinci-002": "p50k_base",
    "code-davinci-002": "p50k_base",
    "code-davinci-001": "p50k_base",
    "code-cushman-002": "p50k_base",
    "code-cushman-001": "p50k_base",
    "davinci-codex": "p50k_base",
    "cushman-codex": "p50k_base",
    "text-davinci-edit-001": "p50k_edit",
    "code-davinci-edit-001": "p50k_edit",
}


def encoding_name_for_model(
    model: str, how_to_pick: str = "pick an encoding with lexmill.get_encoding(name)"
) -> str:
    """The encoding name of a model, by exact name or known prefix; KeyError if unknown,
    whose message ends in ``how_to_pick``."""
    if model in MODEL_TO_ENCODING:
        return MODEL_TO_ENCODING[model]
    for prefix, name in MODEL_PREFIX_TO_ENCODING:
        if model.startswith(prefix):
            return name
    if model in UNSHIPPED_MODELS:
        raise KeyError(
            f"model {model!r} uses {UNSHIPPED_MODELS[model]}, which lexmill does not ship; "
            f"shipped encodings: {', '.join(sorted(ENCODINGS))}"
        )
    raise KeyError(unknown_model_message(model, how_to_pick))


def closest_names(name: str, known: list[str], n: int = 3) -> list[str]:
    """The names in ``known`` that look most like ``name`` (a typo, a missing dash, the
    wrong case), closest first; none when nothing is close."""
    lowered = {k.lower(): k for k in known}
    key = name.lower()
    for squeeze in ("-", "_", "."):
        # "gpt4" is "gpt-4": a missing separator weighs one character but reads as none
        for k, original in lowered.items():
            if k.replace(squeeze, "") == key.replace(squeeze, "") and original != name:
                return [original]
    return [lowered[m] for m in difflib.get_close_matches(key, list(lowered), n=n, cutoff=0.5)]


def unknown_model_message(model: str, how_to_pick: str) -> str:
    """Why ``model`` has no encoding, with the closest known names (or a few known ones)
    and what to do instead; ``how_to_pick`` names the way to choose an encoding (a
    function for Python, an option for the command line)."""
    names = [*MODEL_TO_ENCODING, *(p + "*" for p, _ in MODEL_PREFIX_TO_ENCODING)]
    close = closest_names(model, names)
    if close:
        hint = f"did you mean {' or '.join(repr(c) for c in close)}?"
    else:
        hint = "known models include gpt-5, gpt-4.1, gpt-4o, o3, gpt-4 and gpt-3.5-turbo."
    return (
        f"no encoding is known for model {model!r}; {hint} Only OpenAI models map to an "
        f"encoding: for others, {how_to_pick} ({', '.join(sorted(ENCODINGS))})"
    )
