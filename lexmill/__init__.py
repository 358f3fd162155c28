"""lexmill: measure and cut the token cost of text.

``lexmill.get_encoding`` / ``lexmill.encoding_for_model`` give a :class:`Tokenizer`
whose ids match what the model bills (the engine is the native module
``lexmill._engine``); the older tokenizers and the compressor live in the native module
``lexmill_core``, and the ``lexmill`` command-line tool is built on both.

The tokenizer API is imported on first use, so that ``import lexmill`` (and the
command-line tool) stays quick and works where the engine is not needed.
"""

from __future__ import annotations

import os as _os
import sys as _sys
from importlib.machinery import EXTENSION_SUFFIXES as _SUFFIXES
from importlib.metadata import PackageNotFoundError as _NotFound
from importlib.metadata import version as _version
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from lexmill._exact import Tokenizer, encoding_for_model, get_encoding, list_encoding_names
    from lexmill.budgets import Chunk
    from lexmill.chat import MessageCount, count_messages

try:
    __version__ = _version("lexmill")
except _NotFound:  # running from a source tree that was never installed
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

# The repository root holds the package's source folder but never its compiled engine, so
# `import lexmill` there (where the README's examples run) would find no `_engine`. When
# the engine is missing beside this file, the installed copy's folder is searched too:
# the Python files still come from here, the engine from the installed build.
_NO_ENGINE_HINT = (
    "the native engine is not built: this is lexmill's source folder; install it with "
    "`python3 -m pip install .` from the repository root, then run this again"
)


def _has_engine(folder: str) -> bool:
    return any(_os.path.exists(_os.path.join(folder, "_engine" + s)) for s in _SUFFIXES)


def _find_installed_engine() -> str | None:
    here = _os.path.dirname(_os.path.abspath(__file__))
    if _has_engine(here):
        return None
    for entry in _sys.path:
        folder = _os.path.join(_os.path.abspath(entry or "."), "lexmill")
        if folder != here and _has_engine(folder):
            return folder
    return None


_installed = _find_installed_engine()
if _installed is not None:
    __path__.append(_installed)
del _installed


def _engine_available() -> bool:
    """Whether ``lexmill._engine`` can be imported (False only in a source folder that
    was never built or installed)."""
    return any(_has_engine(folder) for folder in __path__)


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        from importlib import import_module

        return getattr(import_module(f"lexmill.{_LAZY[name]}"), name)
    raise AttributeError(f"module 'lexmill' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(__all__)
