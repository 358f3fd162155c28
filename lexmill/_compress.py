"""Compress prose without breaking the structure around it.

The engine's compressor squeezes every whitespace run and rewrites phrases anywhere,
which is right for a paragraph and wrong for a Markdown file: it would join lines of a
code block, drop the blank lines between paragraphs, flatten list indentation and
rewrite text inside backticks. So text is handled a line at a time (which also keeps
memory flat): fenced code blocks pass through untouched, a run of blank lines becomes
one blank line, leading indentation stays, and inline code spans are swapped for
placeholders the engine sees as plain words while the rest of the line is compressed.
Indented code blocks (four-space indented lines after a blank line, outside a list) pass
through untouched as fenced ones do. ``decompress`` follows the same structure.

The engine's phrase table matches lower-case phrases between blanks only, so a phrase
that opens a sentence ("In the event that") or ends a clause ("the application.") was
never replaced, and "a large number of the" became "many the". ``Phrases`` handles
those cases here, before the engine sees the line, and leaves every other replacement
to it; its rewrites are masked like code spans so the engine cannot rewrite them again.
"""

from __future__ import annotations

import hashlib
import os
import re
from collections.abc import Callable, Iterable, Iterator

# Extensions whose meaning depends on exact spelling and whitespace: compressing them
# would break programs and data, so the command refuses them unless forced.
CODE_OR_DATA = frozenset(
    ".py .pyi .pyx .ipynb .json .jsonl .ndjson .yaml .yml .toml .ini .cfg .conf .csv .tsv "
    ".xml .html .htm .css .scss .js .mjs .cjs .ts .tsx .jsx .c .h .cc .cpp .cxx .hpp .hh "
    ".rs .go .java .kt .scala .swift .cs .rb .php .pl .lua .r .sh .bash .zsh .fish .ps1 "
    ".sql .proto .lock .mk .cmake .gradle .vue .svelte .dart .zig .nim .ex .exs .erl .hs "
    ".ml .tf .patch .diff".split()
)
CODE_OR_DATA_NAMES = frozenset({"Makefile", "Dockerfile", "CMakeLists.txt", "GNUmakefile"})

_FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
_TICKS = re.compile(r"`+")
_INDENTED_CODE = "    "
_LIST_ITEM = re.compile(r" {0,3}(?:[-*+]|\d{1,9}[.)])(?: |\t|$)")
_BLANKS = re.compile(r"[ \t]+")

# The command line's phrase table: (long form, short form, whether the short form can
# end a clause and so may stand before punctuation). The rows are the engine's, in its
# order, plus "a large number of the", which the engine would turn into "many the".
PHRASES: tuple[tuple[str, str, bool], ...] = (
    ("for your information", "FYI", True),
    ("as soon as possible", "ASAP", True),
    ("by the way", "BTW", True),
    ("with respect to", "about", False),
    ("in addition to", "plus", False),
    ("in addition,", "also,", False),
    ("please note that", "note:", False),
    ("thank you for", "thanks for", False),
    ("application development", "app dev", True),
    ("the application", "the app", True),
    ("software development", "software dev", True),
    ("the requirements", "the reqs", True),
    ("the reference", "the ref", True),
    ("the information", "the info", True),
    ("the library", "the lib", True),
    ("the libraries", "the libs", True),
    ("as well as", "and", False),
    ("in order to", "to", False),
    ("make sure that", "ensure", False),
    ("in the event that", "if", False),
    ("at this point in time", "now", True),
    ("due to the fact that", "because", False),
    ("a large number of the", "many of the", False),
    ("a large number of", "many", False),
)
# Rows the engine gets wrong even between blanks, so they are rewritten here everywhere.
_ENGINE_LACKS = frozenset({"a large number of the"})
_PUNCTUATION = ",.;:!?)"


def _capital(text: str) -> str:
    return text[:1].upper() + text[1:]


def _split_tail(src: str, dst: str) -> tuple[str, str]:
    """``dst`` as the part to mask and the final words it shares with ``src``, which stay
    visible: in "many of the" the engine must still see "the" before "requirements"."""
    a, b = src.split(" "), dst.split(" ")
    n = 0
    while n < min(len(a), len(b)) - 1 and a[-1 - n] == b[-1 - n]:
        n += 1
    return " ".join(b[: len(b) - n]), "".join(" " + w for w in b[len(b) - n :])


class Phrases:
    """The rewrites of one direction that the engine does not make: a phrase at a
    sentence start (keeping its capital), a phrase before punctuation where the other
    form fits there, and the rows the engine lacks."""

    def __init__(self, rows: Iterable[tuple[str, str, bool]], lacking: frozenset[str]) -> None:
        rows = list(rows)
        self.capital = {
            _capital(src): (_split_tail(src, _capital(dst)), fits) for src, dst, fits in rows
        }
        self.before_punctuation = {src: _split_tail(src, dst) for src, dst, fits in rows if fits}
        self.everywhere = {src: _split_tail(src, dst) for src, dst, _ in rows if src in lacking}

        def alternatives(names: Iterable[str]) -> str:
            # Longest first: "the libraries" must win over "the library".
            return "|".join(re.escape(n) for n in sorted(set(names), key=len, reverse=True))

        after = f"(?=$| |[{re.escape(_PUNCTUATION)}])"
        self.pattern = re.compile(
            # a sentence start: the line's start after any list or quote markers, or
            # after a sentence's final punctuation
            r"(?P<lead>^(?:(?:[-*+>]|\d{1,9}[.)]) )*|(?<=[.!?] ))"
            f"(?P<capital>{alternatives(self.capital)}){after}"
            f"|(?:^|(?<= ))(?P<punct>{alternatives(self.before_punctuation)})"
            f"(?=[{re.escape(_PUNCTUATION)}])"
            f"|(?:^|(?<= ))(?P<everywhere>{alternatives(self.everywhere) or '(?!)'})(?=$| )"
        )

    def rewrite(self, text: str, spans: list[str], marker: str) -> tuple[str, str]:
        """``text`` with each rewrite replaced by a placeholder word (appended to
        ``spans``), and the placeholder marker, chosen here when there was none."""
        if self.pattern.search(text) is None:
            return text, marker
        if not marker:
            marker = _new_marker(text)

        def placeholder(replacement: tuple[str, str]) -> str:
            spans.append(replacement[0])
            return f"{marker}{len(spans) - 1}{marker}{replacement[1]}"

        def one(m: re.Match[str]) -> str:
            if m["capital"] is not None:
                dst, fits = self.capital[m["capital"]]
                if not fits and text[m.end() : m.end() + 1] not in ("", " "):
                    return m[0]
                return m["lead"] + placeholder(dst)
            if m["punct"] is not None:
                return placeholder(self.before_punctuation[m["punct"]])
            return placeholder(self.everywhere[m["everywhere"]])

        return self.pattern.sub(one, text), marker


COMPRESS_PHRASES = Phrases(PHRASES, _ENGINE_LACKS)
DECOMPRESS_PHRASES = Phrases(
    ((short, long, fits) for long, short, fits in PHRASES),
    frozenset(short for long, short, _ in PHRASES if long in _ENGINE_LACKS),
)


def refused_kind(path: str) -> str | None:
    """The reason a file must not be compressed, from its name; None when it may be."""
    base = os.path.basename(path)
    if base in CODE_OR_DATA_NAMES:
        return base
    ext = os.path.splitext(base)[1].lower()
    return ext if ext in CODE_OR_DATA else None


def _split_ending(line: str) -> tuple[str, str]:
    if line.endswith("\r\n"):
        return line[:-2], "\r\n"
    if line.endswith(("\n", "\r")):
        return line[:-1], line[-1]
    return line, ""


def _mask_code_spans(text: str) -> tuple[str, list[str], str]:
    """Replace each `code span` by a placeholder word that no phrase contains."""
    if "`" not in text:
        return text, [], ""
    marker = _new_marker(text)
    spans: list[str] = []
    out: list[str] = []
    pos = 0
    runs = list(_TICKS.finditer(text))
    i = 0
    while i < len(runs):
        opening = runs[i]
        closing = next(
            (j for j in range(i + 1, len(runs)) if len(runs[j].group()) == len(opening.group())),
            None,
        )
        if closing is None:
            i += 1  # a lone backtick run is plain text
            continue
        end = runs[closing].end()
        out.append(text[pos : opening.start()])
        out.append(f"{marker}{len(spans)}{marker}")
        spans.append(text[opening.start() : end])
        pos = end
        i = closing + 1
    out.append(text[pos:])
    return "".join(out), spans, marker


def _new_marker(text: str) -> str:
    """A private-use character absent from ``text``: placeholders made of it and digits
    are words that no phrase contains."""
    return next(chr(c) for c in range(0xE000, 0xF900) if chr(c) not in text)


def _unmask(text: str, spans: list[str], marker: str) -> str:
    if not spans:
        return text
    return re.sub(f"{marker}(\\d+){marker}", lambda m: spans[int(m.group(1))], text)


class Structured:
    """Applies a line transform to prose lines, keeping fences, blank lines and indents.

    ``collapse`` turns each run of blank lines into one and drops blank lines at both
    ends (compress); without it blank lines pass as they are (decompress). ``phrases``
    are the rewrites made before ``transform`` (see ``Phrases``).
    """

    def __init__(
        self, transform: Callable[[str], str], collapse: bool, phrases: Phrases | None = None
    ) -> None:
        self.transform = transform
        self.collapse = collapse
        self.phrases = phrases
        self.fence: str | None = None  # the opening run of the code block we are in
        self.pending_blank: str | None = None
        self.started = False
        # An indented code block starts after a blank line (or at the top) and never
        # inside a list, where indentation continues an item.
        self.after_blank = True
        self.in_list = False
        self.indented_code = False

    def line(self, line: str) -> str:
        body, ending = _split_ending(line)
        if self.fence is not None:
            stripped = body.strip()
            if stripped.startswith(self.fence) and set(stripped) == {self.fence[0]}:
                self.fence = None
            return self._emit(line)
        if not body.strip():
            self.after_blank = True
            if not self.collapse:
                return line
            if self.started and self.pending_blank is None:
                self.pending_blank = ending or "\n"
            return ""
        was_after_blank, self.after_blank = self.after_blank, False
        if body.startswith(_INDENTED_CODE) and (
            self.indented_code or (was_after_blank and not self.in_list)
        ):
            self.indented_code = True
            return self._emit(line)
        self.indented_code = False
        if _LIST_ITEM.match(body):
            self.in_list = True
        elif was_after_blank and not body.startswith((" ", "\t")):
            self.in_list = False
        opening = _FENCE.match(body)
        if opening and not (opening.group(1)[0] == "`" and "`" in body[opening.end() :]):
            self.fence = opening.group(1)
            return self._emit(line)
        indent = body[: len(body) - len(body.lstrip(" \t"))]
        masked, spans, marker = _mask_code_spans(body[len(indent) :])
        if self.phrases is not None:
            if self.collapse:
                masked = _BLANKS.sub(" ", masked)
            masked, marker = self.phrases.rewrite(masked, spans, marker)
        return self._emit(indent + _unmask(self.transform(masked), spans, marker) + ending)

    def _emit(self, text: str) -> str:
        if self.pending_blank is not None:
            text = self.pending_blank + text
            self.pending_blank = None
        self.started = True
        return text


def lines_of(pieces: Iterable[bytes]) -> Iterator[str]:
    """Decoded lines, endings kept, from UTF-8 pieces that may split lines anywhere."""
    carry = b""
    for piece in pieces:
        data = carry + piece
        cut = max(data.rfind(b"\n"), data.rfind(b"\r")) + 1
        if cut == 0:
            carry = data
            continue
        carry = data[cut:]
        yield from data[:cut].decode("utf-8").splitlines(keepends=True)
    if carry:
        yield from carry.decode("utf-8").splitlines(keepends=True)


def compress_lines(lines: Iterable[str], compress: Callable[[str], str]) -> Iterator[str]:
    machine = Structured(compress, collapse=True, phrases=COMPRESS_PHRASES)
    for line in lines:
        out = machine.line(line)
        if out:
            yield out


def decompress_lines(
    lines: Iterable[str], decompress: Callable[[str], str], compress: Callable[[str], str]
) -> tuple[Iterator[str], Callable[[], str | None]]:
    """The decompressed lines, and, once they are consumed, why the output may not be the
    text that was compressed (None when it must be).

    The output is the original only if compressing it gives the input back and the input
    could not have been the original itself (it does not compress to itself). Digests of
    the streams are compared, so nothing is kept in memory.
    """
    digests = {k: hashlib.sha256() for k in ("input", "output", "input again", "output again")}
    machine = Structured(decompress, collapse=False, phrases=DECOMPRESS_PHRASES)
    input_again = Structured(compress, collapse=True, phrases=COMPRESS_PHRASES)
    output_again = Structured(compress, collapse=True, phrases=COMPRESS_PHRASES)

    def run() -> Iterator[str]:
        for line in lines:
            out = machine.line(line)
            for key, text in (
                ("input", line),
                ("output", out),
                ("input again", input_again.line(line)),
                ("output again", output_again.line(out)),
            ):
                digests[key].update(text.encode("utf-8", "surrogatepass"))
            yield out

    def verdict() -> str | None:
        d = {k: v.digest() for k, v in digests.items()}
        if d["output"] == d["input"]:
            return None
        if d["output again"] != d["input"]:
            return "compressing the output does not give this input back"
        if d["input again"] == d["input"]:
            return (
                "this input compresses to itself too, so the expanded phrases (or words "
                "such as 'and' and 'to') may not have been in the original"
            )
        return None

    return run(), verdict
