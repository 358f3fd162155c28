"""Turn command-line operands into a list of inputs, and read them as UTF-8 text.

Operands are file names, directory names, glob patterns and "-" for standard input.
Problems are collected as :class:`InputError` values rather than raised, so that one
bad operand does not stop the others from being processed.
"""

from __future__ import annotations

import glob
import os
import stat
import sys
from dataclasses import dataclass, field

STDIN = "-"

# How much of a file found by walking a directory is looked at to decide that it is
# binary. A NUL byte in the first block is the same test that grep and git use.
BINARY_SNIFF_BYTES = 8192

_GLOB_CHARS = frozenset("*?[")


@dataclass(frozen=True)
class Source:
    """One input: a path, or STDIN.

    ``from_walk`` marks files found inside a directory operand: only those may be
    skipped as binary, because a file the user named explicitly is always examined.
    """

    path: str
    from_walk: bool = False

    @property
    def is_stdin(self) -> bool:
        return self.path == STDIN

    @property
    def display(self) -> str:
        return "<stdin>" if self.is_stdin else self.path


@dataclass(frozen=True)
class InputError:
    name: str
    message: str

    def __str__(self) -> str:
        return f"{self.name}: {self.message}"


@dataclass
class Collected:
    sources: list[Source] = field(default_factory=list)
    errors: list[InputError] = field(default_factory=list)


class NotUtf8Error(Exception):
    """Text that cannot be decoded, with the place where decoding breaks."""

    def __init__(self, offset: int, line: int, byte: int | None, reason: str) -> None:
        self.offset = offset
        self.line = line
        self.byte = byte
        self.reason = reason
        super().__init__(self.describe())

    def describe(self) -> str:
        shown = f"byte 0x{self.byte:02X}" if self.byte is not None else "text"
        return (
            f"not valid UTF-8: {shown} at byte offset {self.offset} (line {self.line}): "
            f"{self.reason}"
        )


def _has_glob_chars(operand: str) -> bool:
    return any(c in _GLOB_CHARS for c in operand)


def _walk(directory: str, out: Collected) -> int:
    """Add the regular files below ``directory``, sorted by path; return how many.

    Sorting the whole relative paths component by component gives the order of
    ``find | sort``: a/b/c.txt comes before a/z.md and both before b.txt.
    """
    found: list[str] = []

    def on_error(exc: OSError) -> None:
        where = exc.filename or directory
        out.errors.append(InputError(where, f"cannot read directory: {exc.strerror}"))

    # Symbolic links to directories are not followed, so a link cycle cannot make
    # the walk endless; links to files are taken like the files themselves.
    for root, _dirs, files in os.walk(directory, onerror=on_error):
        for name in files:
            path = os.path.join(root, name)
            try:
                mode = os.stat(path).st_mode
            except FileNotFoundError:
                continue  # a dangling symbolic link names nothing to count
            except OSError as exc:
                out.errors.append(InputError(path, f"cannot read: {exc.strerror}"))
                continue
            if stat.S_ISREG(mode):
                found.append(path)
    found.sort(key=lambda p: os.path.relpath(p, directory).split(os.sep))
    out.sources.extend(Source(path, from_walk=True) for path in found)
    return len(found)


def _add_existing(operand: str, out: Collected) -> None:
    if os.path.isdir(operand):
        if _walk(operand, out) == 0:
            out.errors.append(InputError(operand, "directory holds no files"))
    else:
        out.sources.append(Source(operand))


def collect(operands: list[str]) -> Collected:
    """Expand the operands in the order given.

    A name that exists is taken literally even if it contains glob characters; only
    names that do not exist are expanded as patterns, which is what a shell without
    globbing (or a quoted pattern) hands over.
    """
    out = Collected()
    for operand in operands:
        if operand == STDIN:
            out.sources.append(Source(STDIN))
        elif os.path.lexists(operand):
            _add_existing(operand, out)
        elif _has_glob_chars(operand):
            matches = sorted(glob.glob(operand, recursive=True))
            if not matches:
                out.errors.append(InputError(operand, "no file matches this pattern"))
            for match in matches:
                _add_existing(match, out)
        else:
            out.errors.append(InputError(operand, "no such file or directory"))
    return out


def read_bytes(source: Source) -> bytes:
    """Read the whole input; OSError propagates with the OS's reason."""
    if source.is_stdin:
        # A process started without standard input has sys.stdin set to None.
        return sys.stdin.buffer.read() if sys.stdin is not None else b""
    with open(source.path, "rb") as f:
        return f.read()


def looks_binary(data: bytes) -> bool:
    return b"\0" in data[:BINARY_SNIFF_BYTES]


def check_utf8(data: bytes) -> str:
    """Return the decoded text, or raise NotUtf8Error naming where it breaks."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = data.count(b"\n", 0, exc.start) + 1
        byte = data[exc.start] if exc.start < len(data) else None
        raise NotUtf8Error(exc.start, line, byte, exc.reason) from None


def size_hint(source: Source) -> int:
    """Size in bytes for the progress total, 0 when it cannot be known in advance."""
    if source.is_stdin:
        return 0
    try:
        st = os.stat(source.path)
    except OSError:
        return 0
    return st.st_size if stat.S_ISREG(st.st_mode) else 0
