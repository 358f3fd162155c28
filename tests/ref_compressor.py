"""Pure-Python model of Compressor, written for clarity rather than speed.

Each replacement rebuilds the whole byte string, exactly like an in-place replace that moves
the following bytes, so the model is quadratic; keep its inputs small.
"""

from __future__ import annotations

import re

# (full phrase, abbreviation); the order matters, see the tests.
ABBREV_LIST: list[tuple[bytes, bytes]] = [
    (b" for your information ", b" FYI "),
    (b" as soon as possible ", b" ASAP "),
    (b" by the way ", b" BTW "),
    (b" with respect to ", b" about "),
    (b" in addition to ", b" plus "),
    (b" in addition, ", b" also, "),
    (b" please note that ", b" note: "),
    (b" thank you for ", b" thanks for "),
    (b" application development ", b" app dev "),
    (b" the application ", b" the app "),
    (b" software development ", b" software dev "),
    (b" the requirements ", b" the reqs "),
    (b" the reference ", b" the ref "),
    (b" the information ", b" the info "),
    (b" the library ", b" the lib "),
    (b" the libraries ", b" the libs "),
    (b" as well as ", b" and "),
    (b" in order to ", b" to "),
    (b" make sure that ", b" ensure "),
    (b" in the event that ", b" if "),
    (b" at this point in time ", b" now "),
    (b" due to the fact that ", b" because "),
    (b" a large number of ", b" many "),
]

EXPAND_LIST: list[tuple[bytes, bytes]] = [(abbr, full) for full, abbr in ABBREV_LIST]

_BLANK_RUN = re.compile(rb"[ \t]+")
_BREAK_RUN = re.compile(rb"[\r\n]+")


def _replace_row(text: bytes, old: bytes, new: bytes) -> bytes:
    pos = 0
    while True:
        place = text.find(old, pos)
        if place < 0:
            return text
        text = text[:place] + new + text[place + len(old) :]
        # Resume right after the inserted text: its final space is not offered again.
        pos = place + len(new)


def compress(data: bytes) -> bytes:
    if not data:
        return b""
    result = b" " + data + b" "
    result = _BLANK_RUN.sub(b" ", result)
    result = _BREAK_RUN.sub(b"\n", result)
    for full, abbr in ABBREV_LIST:
        result = _replace_row(result, full, abbr)
    return result.strip(b" \t\n\r")


def decompress(data: bytes) -> bytes:
    result = data
    for abbr, full in EXPAND_LIST:
        result = _replace_row(result, abbr, full)
    return result
