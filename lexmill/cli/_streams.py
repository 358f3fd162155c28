"""Where a command's bytes and messages go, with every way of failing made explicit.

Standard output, an ``-o`` file and the diagnostics on standard error each fail in their
own ways (a closed descriptor, a full disk, a reader that went away); this module turns
each into ``OutputError`` or ``BrokenPipeError`` so that the entry point can map it to one
message and a documented exit status. An ``-o`` file is replaced only when complete.
"""

from __future__ import annotations

import os
import shutil
import stat
import sys
import tempfile
import threading
from typing import BinaryIO, TextIO

from lexmill.cli._output import shown


class OutputError(Exception):
    """Standard output or the -o file could not be written; the message says why."""


class Messages:
    """Diagnostics on standard error, kept clear of a progress bar that is drawn.

    With standard error closed they are dropped: printing them to standard output, as
    Python would, corrupts the results that a pipe carries.
    """

    def __init__(self, stream: TextIO | None) -> None:
        self.stream = stream
        self.bar = None
        self.lock = threading.Lock()

    def say(self, text: str) -> None:
        if self.stream is None:
            return
        line = f"lexmill: {text}"
        with self.lock:
            try:
                if self.bar is not None and not self.bar.disable:
                    self.bar.write(line, file=self.stream)
                else:
                    print(line, file=self.stream, flush=True)
            except (OSError, ValueError):
                pass  # nowhere left to report to

    def error(self, name: str, message: str) -> None:
        self.say(f"{shown(name)}: {message}")


class Stdout:
    """Standard output as bytes, with every way it can fail turned into OutputError."""

    def __init__(self, closed: bool) -> None:
        self.closed = closed

    def write(self, data: bytes) -> None:
        if self.closed or sys.stdout is None:
            raise OutputError("cannot write to standard output: it is closed")
        try:
            sys.stdout.flush()
            _write_all(sys.stdout.buffer, data)
        except BrokenPipeError:
            raise
        except (OSError, ValueError) as exc:
            raise OutputError(f"cannot write to standard output: {reason(exc)}") from None


def reason(exc: BaseException) -> str:
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


def _write_all(stream: BinaryIO, data: bytes) -> None:
    # A buffered write to a pipe can come back short without an error when the
    # reader goes away part-way; writing the rest is what surfaces BrokenPipeError.
    view = memoryview(data)
    while view:
        written = stream.write(view)
        view = view[written if written is not None else len(view) :]
    stream.flush()


class AtomicFile:
    """Writes FILE through a temporary file beside it, put in FILE's place only when complete.

    A failed or interrupted write leaves the old content in place, and reading a file
    while writing its replacement (``-o same.txt same.txt``) is safe. Devices and pipes
    are written directly, as they cannot be replaced. A file with other hard links keeps
    its inode: the complete temporary copy is written into it, since a rename would
    leave the other names on the old content.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.target = os.path.realpath(path)
        self.tmp: str | None = None
        self.f: BinaryIO | None = None
        self.in_place = False
        try:
            st = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise OutputError(f"{shown(path)}: cannot write: {reason(exc)}") from None
        try:
            if st is not None and not stat.S_ISREG(st.st_mode):
                self.f = open(self.target, "wb")  # noqa: SIM115
                return
            folder = os.path.dirname(self.target) or "."
            fd, self.tmp = tempfile.mkstemp(
                prefix=f".{os.path.basename(self.target)}.", suffix=".tmp", dir=folder
            )
            self.f = os.fdopen(fd, "w+b")
            self.in_place = st is not None and st.st_nlink > 1
            if st is not None:
                os.chmod(self.tmp, stat.S_IMODE(st.st_mode))
            else:
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(self.tmp, 0o666 & ~umask)
        except OSError as exc:
            self.discard()
            raise OutputError(f"{shown(path)}: cannot write: {reason(exc)}") from None

    def write(self, data: bytes) -> None:
        assert self.f is not None
        try:
            _write_all(self.f, data)
        except OSError as exc:
            raise OutputError(f"{shown(self.path)}: cannot write: {reason(exc)}") from None

    def commit(self) -> None:
        assert self.f is not None
        try:
            self.f.flush()
            if self.tmp is not None:
                os.fsync(self.f.fileno())
            if self.tmp is not None and self.in_place:
                self._copy_into_target()
            self.f.close()
            if self.tmp is not None:
                if self.in_place:
                    os.unlink(self.tmp)
                else:
                    os.replace(self.tmp, self.target)
                self.tmp = None
        except OSError as exc:
            self.discard()
            raise OutputError(f"{shown(self.path)}: cannot write: {reason(exc)}") from None

    def _copy_into_target(self) -> None:
        assert self.f is not None
        self.f.seek(0)
        with open(self.target, "r+b") as target:
            target.truncate(0)
            shutil.copyfileobj(self.f, target, 1 << 20)
            target.flush()
            os.fsync(target.fileno())

    def discard(self) -> None:
        if self.f is not None:
            try:
                self.f.close()
            except OSError:
                pass
        if self.tmp is not None:
            try:
                os.unlink(self.tmp)
            except OSError:
                pass
            self.tmp = None
