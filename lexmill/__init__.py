"""lexmill: measure and cut the token cost of text.

``lexmill.get_encoding`` / ``lexmill.encoding_for_model`` give a :class:`Tokenizer`
whose ids match what the model bills (the engine is the native module
``lexmill._engine``); the older tokenizers and the compressor live in the native module
``lexmill_core``, and the ``lexmill`` command-line tool is built on both.
"""

from importlib.metadata import PackageNotFoundError, version

from lexmill._exact import Tokenizer, encoding_for_model, get_encoding, list_encoding_names

try:
    __version__ = version("lexmill")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Tokenizer",
    "__version__",
    "encoding_for_model",
    "get_encoding",
    "list_encoding_names",
]
