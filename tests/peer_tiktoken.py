"""tiktoken built offline from the rank files that ship in lexmill, as the oracle.

``tiktoken.get_encoding`` would download; building ``tiktoken.Encoding`` by hand from
the local files gives the same encoder without any network access.
"""

from __future__ import annotations

import functools
from importlib import resources

import tiktoken
import tiktoken.load

from lexmill.models import ENCODINGS

NAMES = list(ENCODINGS)


@functools.cache
def oracle(name: str) -> tiktoken.Encoding:
    spec = ENCODINGS[name]
    with resources.as_file(resources.files("lexmill").joinpath("encodings", spec.file)) as path:
        ranks = tiktoken.load.load_tiktoken_bpe(str(path))
    return tiktoken.Encoding(
        name=f"oracle-{name}",
        pat_str=spec.pattern,
        mergeable_ranks=ranks,
        special_tokens=dict(spec.special_tokens),
    )


def first_difference(expected: list[int], got: list[int], enc: tiktoken.Encoding) -> str:
    """Where two id lists part, with the token bytes around it, for a readable failure."""
    i = next(
        (k for k, (a, b) in enumerate(zip(expected, got, strict=False)) if a != b),
        min(len(expected), len(got)),
    )

    def show(ids: list[int]) -> list[bytes]:
        return [enc.decode_single_token_bytes(t) for t in ids[max(0, i - 3) : i + 4]]

    return f"ids differ at {i}: expected {show(expected)}, got {show(got)}"
