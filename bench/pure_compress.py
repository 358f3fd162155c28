"""The obvious pure-Python compressor: the baseline that `Compressor` is timed against.

It is what a Python user would write for the same job: two regular-expression
substitutions for the whitespace runs and one `str.replace` per phrase row.
`str.replace` scans left to right and resumes just past each replacement, so
repeats that share a single space (" by the way by the way ") are replaced
alternately, exactly as the native pass does; `python bench/pure_compress.py`
checks a few such cases and `bench/run.py` checks whole corpora against the
native module before timing.
"""

from __future__ import annotations

import re

# (phrase, short form), applied top to bottom; the order changes results.
PHRASES: tuple[tuple[str, str], ...] = (
    (" for your information ", " FYI "),
    (" as soon as possible ", " ASAP "),
    (" by the way ", " BTW "),
    (" with respect to ", " about "),
    (" in addition to ", " plus "),
    (" in addition, ", " also, "),
    (" please note that ", " note: "),
    (" thank you for ", " thanks for "),
    (" application development ", " app dev "),
    (" the application ", " the app "),
    (" software development ", " software dev "),
    (" the requirements ", " the reqs "),
    (" the reference ", " the ref "),
    (" the information ", " the info "),
    (" the library ", " the lib "),
    (" the libraries ", " the libs "),
    (" as well as ", " and "),
    (" in order to ", " to "),
    (" make sure that ", " ensure "),
    (" in the event that ", " if "),
    (" at this point in time ", " now "),
    (" due to the fact that ", " because "),
    (" a large number of ", " many "),
)

_BLANKS = re.compile(r"[ \t]+")
_BREAKS = re.compile(r"[\r\n]+")


def compress(text: str) -> str:
    if not text:
        return ""
    # The framing spaces let a phrase at either end match like one inside.
    s = _BLANKS.sub(" ", " " + text + " ")
    s = _BREAKS.sub("\n", s)
    for full, short in PHRASES:
        s = s.replace(full, short)
    return s.strip(" \t\n\r")


def decompress(text: str) -> str:
    for full, short in PHRASES:
        text = text.replace(short, full)
    return text


_EXAMPLES_COMPRESS = (
    ("", ""),
    (" \t\r\n ", ""),
    ("as soon as possible", "ASAP"),
    ("as soon as possible.", "as soon as possible."),
    ("as\tsoon  as   possible", "ASAP"),
    ("as soon\nas possible", "as soon\nas possible"),
    ("by the way by the way", "BTW by the way"),
    ("by the way by the way by the way", "BTW by the way BTW"),
    ("We did this in order to make sure that it works", "We did this to ensure it works"),
    ("thank you for your information", "thank you FYI"),
    ("we need the application development team", "we need the app dev team"),
    ("due in order to the fact that it rained", "because it rained"),
    ("  hello \r\n\r\n world  ", "hello \n world"),
    ("a\r\nb\rc", "a\nb\nc"),
    ("\x0bx\x0c", "\x0bx\x0c"),
    ("a large number of the libraries", "many the libs"),
)

_EXAMPLES_DECOMPRESS = (
    ("FYI the meeting is at 3pm", "FYI the meeting is at 3pm"),
    ("the meeting is ASAP ok", "the meeting is as soon as possible ok"),
    ("we talked about money", "we talked with respect in order to money"),
    ("x because y", "x due to the fact that y"),
    ("a to to to b", "a in order to to in order to b"),
    ("a  FYI  b", "a  for your information  b"),
    ("the libs and the lib", "the libs as well as the lib"),
)


def _self_check() -> None:
    for fn, cases in ((compress, _EXAMPLES_COMPRESS), (decompress, _EXAMPLES_DECOMPRESS)):
        for given, expected in cases:
            got = fn(given)
            if got != expected:
                raise SystemExit(f"{fn.__name__}({given!r}) gave {got!r}, expected {expected!r}")
    print(f"pure_compress: {len(_EXAMPLES_COMPRESS) + len(_EXAMPLES_DECOMPRESS)} examples ok")


if __name__ == "__main__":
    _self_check()
