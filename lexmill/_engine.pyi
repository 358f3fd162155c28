"""lexmill's model-exact tokenizer engine"""

from collections.abc import Collection, Iterable, Sequence
from typing import Literal

_Specials = Literal["all"] | Collection[str]

class Tokenizer:
    # No Python constructor: instances come from the from_* static methods.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @staticmethod
    def from_tiktoken(
        name: str, data: bytes, pattern: str, special_tokens: dict[str, int]
    ) -> Tokenizer: ...
    @staticmethod
    def from_tiktoken_file(
        name: str, path: bytes, pattern: str, special_tokens: dict[str, int]
    ) -> Tokenizer: ...
    @staticmethod
    def from_hf_json(name: str, data: bytes) -> Tokenizer: ...
    @staticmethod
    def from_hf_json_file(name: str, path: bytes) -> Tokenizer: ...
    def hf_json(self) -> bytes | None: ...
    @property
    def name(self) -> str: ...
    @property
    def pattern(self) -> str: ...
    @property
    def n_vocab(self) -> int: ...
    @property
    def special_tokens(self) -> dict[str, int]: ...
    def encode(
        self, text: str, allowed_special: _Specials, disallowed_special: _Specials
    ) -> list[int]: ...
    def count(
        self, text: str, allowed_special: _Specials, disallowed_special: _Specials
    ) -> int: ...
    def encode_batch(
        self,
        texts: Iterable[str],
        allowed_special: _Specials,
        disallowed_special: _Specials,
        num_threads: int,
    ) -> list[list[int]]:
        """Any iterable of str; its items are taken into a tuple and held for the call."""
    def count_batch(
        self,
        texts: Iterable[str],
        allowed_special: _Specials,
        disallowed_special: _Specials,
        num_threads: int,
    ) -> list[int]:
        """Any iterable of str; its items are taken into a tuple and held for the call."""
    def safe_cut(self, data: bytes | bytearray | memoryview, start: int) -> int:
        """The first cut after start where counts of the two sides add up, or -1."""
    def decode_bytes(self, ids: Sequence[int]) -> bytes: ...
    def token_bytes(self, id: int) -> bytes: ...
    def token_id(self, token: bytes) -> int: ...
    def to_tiktoken(self) -> bytes: ...
    def special_wrap(self) -> tuple[list[int], list[int]] | None:
        """The ids a pipeline puts before and after a text when asked to add special tokens."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

# Test hooks: the exact pre-tokenisers and the Unicode tables they run on.
def _pretokenize(split: str, text: str) -> list[str]:
    """The pre-tokens of text under a named split (test hook)."""

def _unicode_tables() -> tuple[bytes, bytes, bytes]:
    """Category, class bits (uint16 LE) and combining class of every code point (test hook)."""

def _categories_unicode8() -> bytes:
    """Unicode 8.0 category of every code point, as BERT's classes see it (test hook)."""

def _simple_case_fold(text: str) -> str:
    """Simple case folding of every code point (test hook)."""

def _lowercase(text: str) -> str:
    """Full lowercase mapping of every code point (test hook)."""

def _nfd(text: str, unicode_version: int = 16) -> str:
    """NFD with the 16.0 data or tokenizers' 9.0 data (test hook)."""

def _nfc(text: str, unicode_version: int = 16) -> str:
    """NFC with the 16.0 data or tokenizers' 9.0 data (test hook)."""

def _split_from_pattern(regex: str) -> str | None:
    """The split name that a regex spells, or None (test hook)."""
