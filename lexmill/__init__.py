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
    from lexmill.budgets import Chunk
    from lexmill.chat import MessageCount, count_messages

try:
    __version__ = version("lexmill")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

_LAZY = {
    "Tokenizer": "_exact",
    "encoding_for_model": "_exact",
    "get_encoding": "_exact",
    "list_encoding_names": "_exact",
    "Chunk": "budgets",
    "MessageCount": "chat",
    "count_messages": "chat",
}


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        from importlib import import_module

        return getattr(import_module(f"lexmill.{_LAZY[name]}"), name)
    raise AttributeError(f"module 'lexmill' has no attribute {name!r}")


__all__ = [
    "Chunk",
    "MessageCount",
    "Tokenizer",
    "__version__",
    "count_messages",
    "encoding_for_model",
    "get_encoding",
    "list_encoding_names",
]
