"""Read inputs as UTF-8 in bounded pieces, and cut them where a count cannot change.

Files and standard input are read a block at a time, never whole: memory stays flat
however large (or endless) the input, and Ctrl-C is seen between blocks. UTF-8 is
checked block by block with the codec's C loop (an all-ASCII block is only scanned), a
sequence split across two blocks is carried over, and the first bad byte is reported
with its offset and line. A UTF-8 byte-order mark is dropped and UTF-16 or UTF-32 with a
mark is re-encoded, as editors on Windows write such files.

The engine counts the pieces one by one, so they may only be cut where every tokenizer
gives the same tokens for the two halves as for the whole. Such cuts are found with one
bulk search per piece (a compiled byte pattern runs in C), not a Python loop per line.
"""

from __future__ import annotations

import codecs
import errno
import os
import re
import sys
from collections.abc import Callable, Iterator
from typing import BinaryIO

from lexmill.cli._types import STDIN, Source

# Read size; also the size the engine's pieces aim at, so a progress bar moves within a
# large file and the id lists the engine builds stay small.
BLOCK_BYTES = 1 << 20
CHUNK_BYTES = 1 << 20

# Text without a single safe cut is held whole for one count; beyond this it is refused
# rather than grown without end (``/dev/zero``, a multi-gigabyte single line).
MAX_UNCUT_BYTES = 64 << 20

# How much of a file found by walking is looked at to decide that it is binary. A NUL byte
# in the first block is the test that grep and git use.
BINARY_SNIFF_BYTES = 8192

DECODE_MODES = ("strict", "replace", "skip")

_UTF8_BOM = codecs.BOM_UTF8
# Marks of the wide encodings, longest first: UTF-32-LE's mark begins with UTF-16-LE's.
_WIDE_BOMS = (
    (codecs.BOM_UTF32_LE, "utf-32"),
    (codecs.BOM_UTF32_BE, "utf-32"),
    (codecs.BOM_UTF16_LE, "utf-16"),
    (codecs.BOM_UTF16_BE, "utf-16"),
)

# A safe cut is right after a line feed that follows a visible character and comes before
# an ASCII letter or digit, optionally led by one blank. The line feed then ends a piece
# in the whole text as in the first half (every split grammar keeps a line feed before a
# word to itself or at the end of a punctuation run, and a lone blank before a word goes
# with the word), and the word cannot join anything before it. The visible character is
# ASCII, or a whole multi-byte character that is not Unicode white space (NBSP, NEL, the
# U+2000 block and U+3000 are kept out), since a white-space run before the line feed
# could end differently where the text stops.
_SAFE_CUT = re.compile(
    rb"(?:[\x21-\x7e]"
    rb"|[\xc3-\xdf][\x80-\xbf]|\xc2[\x80-\x84\x86-\x9f\xa1-\xbf]"
    rb"|[\xe4-\xef][\x80-\xbf][\x80-\xbf]|\xe3[\x81-\xbf][\x80-\xbf]"
    rb"|[\xf0-\xf4][\x80-\xbf][\x80-\xbf][\x80-\xbf])"
    rb"\n(?= ?[A-Za-z0-9])"
)


class NotUtf8Error(Exception):
    """Text that cannot be decoded, with the place where decoding breaks."""

    def __init__(
        self, offset: int, line: int | None, byte: int | None, reason: str, encoding: str = "UTF-8"
    ) -> None:
        self.offset = offset
        self.line = line
        self.byte = byte
        self.reason = reason
        self.encoding = encoding
        super().__init__(self.describe())

    def describe(self) -> str:
        where = f" (line {self.line})" if self.line is not None else ""
        if self.byte is None:
            return f"not valid {self.encoding} at byte offset {self.offset}{where}: {self.reason}"
        return (
            f"not valid {self.encoding}: byte 0x{self.byte:02X} at byte offset "
            f"{self.offset}{where}: {self.reason}"
        )


# The signatures of binary documents that people try to count. "not valid UTF-8 at byte
# 10" reads like a damaged text file; naming the type says that the text is inside and
# must be extracted first.
_DOCUMENTS = (
    (b"%PDF-", "a PDF document", "extract its text first (pdftotext FILE -)"),
    (b"PK\x03\x04", "a ZIP archive (as .docx, .xlsx and .odt files are)", "extract its text"),
    (b"\xd0\xcf\x11\xe0", "an old Office document (.doc, .xls)", "extract its text first"),
    (b"\x1f\x8b", "a gzip archive", "decompress it first (zcat FILE | lexmill count -)"),
    (b"\x89PNG", "a PNG image", "images have no text to count"),
    (b"\xff\xd8\xff", "a JPEG image", "images have no text to count"),
    (b"GIF8", "a GIF image", "images have no text to count"),
    (b"\x7fELF", "a compiled program (ELF)", "it has no text to count"),
)


def document_hint(path: str) -> str:
    """``"; it is a PDF document: ..."`` when a file that is not text starts like a known
    binary format, else ``""``."""
    if path == STDIN:
        return ""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError:
        return ""
    for magic, kind, advice in _DOCUMENTS:
        if head.startswith(magic):
            return f"; it is {kind}: {advice}"
    return ""


class NoSafeCutError(Exception):
    def describe(self) -> str:
        return (
            f"no place to cut the text within {MAX_UNCUT_BYTES >> 20} MiB (no line break "
            "before a word); lexmill counts at most that much in one piece"
        )


class BinaryInput(Exception):
    """A file found by walking that holds a NUL byte near its start."""


def stdin_closed() -> OSError:
    # Python leaves sys.stdin None when descriptor 0 was closed at start; the entry point
    # then puts /dev/null there, which must not pass for an empty input.
    return OSError(errno.EBADF, "standard input is closed")


def open_source(source: Source) -> BinaryIO:
    if source.is_stdin:
        if sys.stdin is None:
            raise stdin_closed()
        return sys.stdin.buffer
    return open(source.path, "rb")  # noqa: SIM115


def _blocks(stream: BinaryIO, on_block: Callable[[int], object] | None) -> Iterator[bytes]:
    read = getattr(stream, "read1", stream.read)
    while True:
        block = read(BLOCK_BYTES)
        if not block:
            return
        if on_block is not None:
            on_block(len(block))
        yield block


def _complete_prefix(data: bytes | bytearray) -> int:
    """Length of ``data`` without a UTF-8 sequence that may still be completed by more bytes."""
    n = len(data)
    for back in range(1, min(4, n) + 1):
        b = data[n - back]
        if b < 0x80:
            return n
        if b >= 0xC0:  # a lead byte: is its sequence complete?
            need = 2 if b < 0xE0 else 3 if b < 0xF0 else 4
            return n if back >= need else n - back
    return n


class _Utf8Checker:
    """Validates (and in replace/skip mode repairs) UTF-8 arriving in blocks."""

    def __init__(self, mode: str) -> None:
        self.mode = mode
        self.carry = b""
        self.offset = 0  # bytes consumed before the carry
        self.lines = 0
        self.decoder = (
            None
            if mode == "strict"
            else codecs.getincrementaldecoder("utf-8")("replace" if mode == "replace" else "ignore")
        )

    def feed(self, block: bytes, final: bool = False) -> bytes:
        if self.decoder is not None:
            return self.decoder.decode(block, final).encode("utf-8")
        data = self.carry + block if self.carry else block
        cut = len(data) if final else _complete_prefix(data)
        piece, self.carry = data[:cut], data[cut:]
        if not piece.isascii():
            try:
                piece.decode("utf-8")
            except UnicodeDecodeError as exc:
                line = self.lines + piece.count(b"\n", 0, exc.start) + 1
                raise NotUtf8Error(
                    self.offset + exc.start, line, piece[exc.start], exc.reason
                ) from None
        self.offset += len(piece)
        self.lines += piece.count(b"\n")
        return piece


def utf8_pieces(
    stream: BinaryIO,
    mode: str,
    *,
    sniff_binary: bool = False,
    on_block: Callable[[int], object] | None = None,
) -> Iterator[bytes]:
    """The input as UTF-8 bytes, block by block; a mark at the start is consumed.

    Raises NotUtf8Error (strict mode), BinaryInput (when sniffing) or OSError.
    """
    blocks = _blocks(stream, on_block)
    head = b""
    for block in blocks:
        head += block
        if len(head) >= 4:
            break
    wide = next((codec for bom, codec in _WIDE_BOMS if head.startswith(bom)), None)
    if wide is not None:
        yield from _wide_pieces(wide, _chain(head, blocks), mode)
        return
    if sniff_binary and b"\0" in head[:BINARY_SNIFF_BYTES]:
        raise BinaryInput
    checker = _Utf8Checker(mode)
    if head.startswith(_UTF8_BOM):
        head = head[len(_UTF8_BOM) :]
        checker.offset = len(_UTF8_BOM)  # offsets in messages are the file's own
    sniffed = len(head)
    for block in _chain(head, blocks):
        if sniff_binary and sniffed < BINARY_SNIFF_BYTES:
            if b"\0" in block[: BINARY_SNIFF_BYTES - sniffed]:
                raise BinaryInput
            sniffed += len(block)
        piece = checker.feed(block)
        if piece:
            yield piece
    piece = checker.feed(b"", final=True)
    if piece:
        yield piece


def _wide_pieces(codec: str, blocks: Iterator[bytes], mode: str) -> Iterator[bytes]:
    """UTF-16 or UTF-32 text that starts with its mark, re-encoded as UTF-8 block by block."""
    handler = {"strict": "strict", "replace": "replace", "skip": "ignore"}[mode]
    decoder = codecs.getincrementaldecoder(codec)(handler)
    offset = 0
    for block in blocks:
        try:
            text = decoder.decode(block)
        except UnicodeDecodeError as exc:
            raise _wide_error(codec, offset, exc) from None
        offset += len(block)
        if text:
            yield text.encode("utf-8")
    try:
        tail = decoder.decode(b"", True)
    except UnicodeDecodeError as exc:
        raise _wide_error(codec, offset, exc) from None
    if tail:
        yield tail.encode("utf-8")


def _wide_error(codec: str, offset: int, exc: UnicodeDecodeError) -> NotUtf8Error:
    # The decoder's offsets count from the start of its own buffer, which may hold bytes
    # carried over from the block before; the block's offset is close enough to name.
    return NotUtf8Error(offset + max(exc.start, 0), None, None, exc.reason, codec.upper())


def _chain(head: bytes, rest: Iterator[bytes]) -> Iterator[bytes]:
    if head:
        yield head
    yield from rest


def chunks(data: bytes, size: int = CHUNK_BYTES) -> Iterator[bytes]:
    """Cut ``data`` into pieces of roughly ``size`` bytes at safe places only."""
    yield from safe_chunks(iter((data,)), size, limit=None)


class Cutter:
    """Regroups text arriving in arbitrary pieces into pieces cut at safe places only.

    Each piece is at least ``size`` bytes where the text allows. The search for a cut
    resumes where it stopped, so text without any safe cut is scanned once, not again
    for every block added.
    """

    def __init__(
        self,
        size: int = CHUNK_BYTES,
        limit: int | None = MAX_UNCUT_BYTES,
        find_cut: Callable[[bytearray, int], int | None] | None = None,
    ) -> None:
        self.size = size
        self.limit = limit
        # The tokenizer's own rule (``Tokenizer.safe_cut``) where there is one; the
        # fixed rule above serves counters that have none.
        self.find_cut = find_cut
        self.buf = bytearray()
        self.scanned = 0
        self.emitted = False

    def feed(self, piece: bytes) -> Iterator[bytes]:
        buf = self.buf
        buf += piece
        while len(buf) >= self.size:
            start = max(self.scanned, self.size - 8, 0)
            if self.find_cut is not None:
                cut = self.find_cut(buf, start)
            else:
                m = _SAFE_CUT.search(buf, start)
                cut = None if m is None else m.end()
            if cut is None:
                # The fixed rule's longest match with its look-ahead spans 7 bytes; the
                # engine judges a cut by at most 4 KiB after it: search those again when
                # more text arrives.
                self.scanned = max(0, len(buf) - (8 if self.find_cut is None else 4104))
                if self.limit is not None and len(buf) > self.limit:
                    raise NoSafeCutError
                return
            self.emitted = True
            yield bytes(buf[:cut])
            del buf[:cut]
            self.scanned = 0

    def finish(self) -> Iterator[bytes]:
        if self.buf or not self.emitted:
            self.emitted = True
            yield bytes(self.buf)
        self.buf = bytearray()


def safe_chunks(
    pieces: Iterator[bytes], size: int = CHUNK_BYTES, limit: int | None = MAX_UNCUT_BYTES
) -> Iterator[bytes]:
    cutter = Cutter(size, limit)
    for piece in pieces:
        yield from cutter.feed(piece)
    yield from cutter.finish()


class ListError(Exception):
    """A list of names (``--files-from``) could not be read."""

    def __init__(self, name: str, message: str) -> None:
        self.name = name
        self.message = message
        super().__init__(message)


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc) or type(exc).__name__


def names_from(path: str, null: bool) -> Iterator[str]:
    """Names from a list file, read in bounded blocks; the file's bytes are the names'."""
    sep = b"\0" if null else b"\n"
    try:
        if path == STDIN:
            if sys.stdin is None:
                raise stdin_closed()
            stream = sys.stdin.buffer
        else:
            stream = open(path, "rb")  # noqa: SIM115
    except OSError as exc:
        raise ListError(path, f"cannot read: {_reason(exc)}") from None
    carry = b""
    try:
        read = getattr(stream, "read1", stream.read)
        while True:
            try:
                block = read(1 << 16)
            except OSError as exc:
                raise ListError(path, f"cannot read: {_reason(exc)}") from None
            if not block:
                break
            names = (carry + block).split(sep)
            carry = names.pop()
            for name in names:
                if not null:
                    name = name.removesuffix(b"\r")
                if name:
                    yield os.fsdecode(name)
        if carry and not null:
            carry = carry.removesuffix(b"\r")
        if carry:
            yield os.fsdecode(carry)
    finally:
        if stream is not getattr(sys.stdin, "buffer", None):
            stream.close()
