"""lexmill: measure and cut the token cost of text.

The tokenizers and the compressor live in the native module ``lexmill_core``; this
package holds the ``lexmill`` command-line tool built on top of it.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("lexmill")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["__version__"]
