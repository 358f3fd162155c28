"""Compress prose without breaking the structure around it.

The engine's compressor squeezes every whitespace run and rewrites phrases anywhere,
which is right for a paragraph and wrong for a Markdown file: it would join lines of a
code block, drop the blank lines between paragraphs, flatten list indentation and
rewrite text inside backticks. So text is handled a line at a time (which also keeps
memory flat): fenced code blocks pass through untouched, a run of blank lines becomes
one blank line, leading indentation stays, and inline code spans are swapped for
placeholders the engine sees as plain words while the rest of the line is compressed.
``decompress`` follows the same structure.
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
    marker = next(chr(c) for c in range(0xE000, 0xF900) if chr(c) not in text)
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


def _unmask(text: str, spans: list[str], marker: str) -> str:
    if not spans:
        return text
    return re.sub(f"{marker}(\\d+){marker}", lambda m: spans[int(m.group(1))], text)


class Structured:
    """Applies a line transform to prose lines, keeping fences, blank lines and indents.

    ``collapse`` turns each run of blank lines into one and drops blank lines at both
    ends (compress); without it blank lines pass as they are (decompress).
    """

    def __init__(self, transform: Callable[[str], str], collapse: bool) -> None:
        self.transform = transform
        self.collapse = collapse
        self.fence: str | None = None  # the opening run of the code block we are in
        self.pending_blank: str | None = None
        self.started = False

    def line(self, line: str) -> str:
        body, ending = _split_ending(line)
        if self.fence is not None:
            stripped = body.strip()
            if stripped.startswith(self.fence) and set(stripped) == {self.fence[0]}:
                self.fence = None
            return self._emit(line)
        opening = _FENCE.match(body)
        if opening and not (opening.group(1)[0] == "`" and "`" in body[opening.end() :]):
            self.fence = opening.group(1)
            return self._emit(line)
        if not body.strip():
            if not self.collapse:
                return line
            if self.started and self.pending_blank is None:
                self.pending_blank = ending or "\n"
            return ""
        indent = body[: len(body) - len(body.lstrip(" \t"))]
        masked, spans, marker = _mask_code_spans(body[len(indent) :])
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
    machine = Structured(compress, collapse=True)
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
    machine = Structured(decompress, collapse=False)
    input_again = Structured(compress, collapse=True)
    output_again = Structured(compress, collapse=True)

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
