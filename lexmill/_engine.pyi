"""lexmill's model-exact tokenizer engine"""

from collections.abc import Callable, Collection, Iterable, Sequence
from typing import Any, Literal, final

_Specials = Literal["all"] | Collection[str]

def split_pattern(split: str) -> str:
    """The regex that a split grammar (gpt2, cl100k, o200k, ...) runs"""
@final
class Shortcut:
    # Made by shortcut(); binds like a function.
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    def __get__(self, instance: object, owner: type | None = None, /) -> Any: ...

def shortcut(
    cls: type,
    method: str,
    fallback: Callable[..., Any],
    allowed_default: object,
    disallowed_default: object,
) -> Shortcut:
    """A stand-in for a per-call method of cls, native when called plainly"""

class Tokenizer:
    # No Python constructor: instances come from the from_* static methods.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @staticmethod
    def from_tiktoken(
        name: str, data: bytes, split: str, special_tokens: dict[str, int]
    ) -> Tokenizer:
        """A .tiktoken file's contents; split names a grammar (gpt2, cl100k, cl100k_one_digit,
        o200k, tekken) or is the regex that one of them runs."""
    @staticmethod
    def from_tiktoken_file(
        name: str, path: bytes, split: str, special_tokens: dict[str, int]
    ) -> Tokenizer: ...
    @staticmethod
    def from_hf_json(name: str, data: bytes) -> Tokenizer: ...
    @staticmethod
    def from_hf_json_file(name: str, path: bytes) -> Tokenizer: ...
    @staticmethod
    def from_tekken(name: str, data: bytes) -> Tokenizer:
        """A tekken.json file's contents: mistral-common's ids, special-token text as text."""
    @staticmethod
    def from_json_file(name: str, path: bytes) -> Tokenizer:
        """A tokenizer.json or a tekken.json, the kind read from the content."""
    @staticmethod
    def from_sentencepiece(name: str, data: bytes) -> Tokenizer:
        """Build from the contents of a SentencePiece .model file: sentencepiece's ids"""
    def sentencepiece_model(self) -> bytes | None: ...
    @staticmethod
    def from_json(name: str, data: bytes) -> Tokenizer:
        """A tokenizer.json or a tekken.json held in memory, the kind read from the content."""
    @staticmethod
    def from_tekken_ranks(
        name: str, data: bytes, split: str, special_tokens: dict[str, int]
    ) -> Tokenizer:
        """A Tekken tokenizer rebuilt from its to_tiktoken() ranks (for pickling)."""
    @property
    def plain_specials(self) -> bool:
        """Whether special-token text is always ordinary text (Tekken)."""
    def hf_json(self) -> bytes | None: ...
    @property
    def piece_cache_bytes(self) -> int:
        """The bound, in bytes, of the memory of pieces merged by earlier calls (0: off)"""
    @piece_cache_bytes.setter
    def piece_cache_bytes(self, bytes: int) -> None: ...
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
    def encode_to_numpy(
        self, text: str, allowed_special: _Specials, disallowed_special: _Specials
    ) -> Any:
        """The ids as a numpy int32 array (numpy must be installed)"""
    def count(
        self, text: str, allowed_special: _Specials, disallowed_special: _Specials
    ) -> int: ...
    def count_utf8(self, data: bytes) -> int:
        """Count UTF-8 bytes, special-token text as plain text; ValueError if not UTF-8."""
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
