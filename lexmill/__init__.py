"""lexmill: measure and cut the token cost of text.

``lexmill.get_encoding`` / ``lexmill.encoding_for_model`` give a :class:`Tokenizer`
whose ids match what the model bills (the engine is the native module
``lexmill._engine``); the older tokenizers and the compressor live in the native module
``lexmill_core``, and the ``lexmill`` command-line tool is built on both.

The tokenizer API is imported on first use, so that ``import lexmill`` (and the
command-line tool) stays quick and works where the engine is not needed.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from lexmill._exact import Tokenizer, encoding_for_model, get_encoding, list_encoding_names

try:
    __version__ = version("lexmill")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

_LAZY = frozenset({"Tokenizer", "encoding_for_model", "get_encoding", "list_encoding_names"})


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        from lexmill import _exact

        return getattr(_exact, name)
    raise AttributeError(f"module 'lexmill' has no attribute {name!r}")


__all__ = [
    "Tokenizer",
    "__version__",
    "encoding_for_model",
    "get_encoding",
    "list_encoding_names",
]
