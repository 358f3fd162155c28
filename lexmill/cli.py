"""The ``lexmill`` command: count tokens of files, compress and decompress text."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import BinaryIO, TextIO

from lexmill import __version__
from lexmill._inputs import (
    STDIN,
    InputError,
    NotUtf8Error,
    Source,
    check_utf8,
    collect,
    looks_binary,
    read_bytes,
    size_hint,
)
from lexmill._tokenizer import Tokenizer, TokenizerLoadError, count, load

EXIT_OK = 0
EXIT_INPUT = 1  # at least one input was missing, unreadable or not UTF-8
EXIT_USAGE = 2  # bad command line (argparse uses 2 as well)
EXIT_TOKENIZER = 3  # the tokenizer file could not be loaded
EXIT_OUTPUT = 4  # the output file could not be written
EXIT_INTERRUPTED = 130  # Ctrl-C, as a shell reports SIGINT
EXIT_BROKEN_PIPE = 141  # the reader of standard output went away, as a shell reports SIGPIPE

# A progress bar is worth drawing only for work that may take a while; it is also
# held back for a moment so that quick runs never flash one.
PROGRESS_MIN_FILES = 20
PROGRESS_MIN_BYTES = 4 << 20
PROGRESS_DELAY_S = 0.3

EXIT_CODES_HELP = """\
exit status:
  0    success
  1    some input failed (missing, unreadable, not UTF-8, empty directory, no match)
  2    usage error
  3    the tokenizer file could not be loaded
  4    the output file could not be written
  130  interrupted
  141  standard output was closed early (for example by `head`)
"""

MAIN_EPILOG = f"""\
examples:
  lexmill count README.md docs/                 words per file (no tokenizer file)
  lexmill count --hf tokenizer.json 'src/**/*.py'
  lexmill count --wordpiece vocab.txt --json notes.txt
  cat notes.txt | lexmill count --tiktoken cl100k_base.tiktoken -
  lexmill compress --stats --hf tokenizer.json prompt.txt -o prompt.min.txt
  lexmill decompress prompt.min.txt

{EXIT_CODES_HELP}"""

COUNT_EPILOG = f"""\
Inputs are files, directories (walked recursively, regular files in sorted order),
glob patterns (expanded by lexmill too, with ** for any depth) and - for standard
input; with no input and a non-terminal standard input, standard input is read.
Files found while walking a directory are skipped as binary when they hold a NUL
byte in their first 8 KiB; files named on the command line are always read.
Every input must be UTF-8 text: an input that is not is reported with the byte
offset where decoding breaks, and the others are still counted.
tokens/kB is tokens per 1000 bytes.

examples:
  lexmill count notes.txt
  lexmill count --hf tokenizer.json docs/ '*.md'
  lexmill count --json --wordpiece vocab.txt corpus/ > counts.json
  git show HEAD:README.md | lexmill count --hf tokenizer.json -

{EXIT_CODES_HELP}"""

COMPRESS_EPILOG = f"""\
The compressed text goes to standard output (or to -o FILE). The engine trims the
text's ends; lexmill puts one line feed back when the input ended with a line break.
With --stats, bytes and tokens before and after are printed to standard error when
the text goes to standard output, and to standard output when it goes to a file.

examples:
  lexmill compress prompt.txt > prompt.min.txt
  lexmill compress --stats --hf tokenizer.json prompt.txt -o prompt.min.txt
  echo 'as soon as possible' | lexmill compress

{EXIT_CODES_HELP}"""

DECOMPRESS_EPILOG = f"""\
Puts the long phrases back where a short form stands between blanks. It is not
an exact inverse of compress: collapsed whitespace is not restored, and ordinary
words that equal a short form (such as 'to' or 'and') are expanded too.

examples:
  lexmill decompress prompt.min.txt
  lexmill compress notes.txt | lexmill decompress -o notes.readable.txt

{EXIT_CODES_HELP}"""


class Messages:
    """Diagnostics on standard error, kept clear of a progress bar that is drawn."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.bar = None

    def say(self, text: str) -> None:
        line = f"lexmill: {text}"
        if self.bar is not None and not self.bar.disable:
            self.bar.write(line, file=self.stream)
        else:
            print(line, file=self.stream, flush=True)

    def error(self, name: str, message: str) -> None:
        self.say(f"{name}: {message}")


def _add_tokenizer_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("tokenizer (at most one; default: count words)")
    exclusive = group.add_mutually_exclusive_group()
    exclusive.add_argument(
        "--hf", metavar="TOKENIZER_JSON", help="a HuggingFace tokenizer.json (BPE)"
    )
    exclusive.add_argument(
        "--tiktoken", metavar="FILE", help="a .tiktoken rank file (BPE without merges)"
    )
    exclusive.add_argument("--wordpiece", metavar="VOCAB_TXT", help="a WordPiece vocab.txt")


def build_parser() -> argparse.ArgumentParser:
    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="lexmill",
        description="Measure and cut the token cost of text.",
        epilog=MAIN_EPILOG,
        formatter_class=formatter,
    )
    parser.add_argument("--version", action="version", version=f"lexmill {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = commands.add_parser(
        "count",
        help="count tokens per file and in total",
        description="Count the tokens of files, directories, glob patterns or standard input.",
        epilog=COUNT_EPILOG,
        formatter_class=formatter,
    )
    p.set_defaults(subparser=p)
    p.add_argument("inputs", nargs="*", metavar="INPUT", help="file, directory, glob or -")
    _add_tokenizer_options(p)
    p.add_argument("--json", action="store_true", help="print the results as JSON")
    p.add_argument(
        "--progress",
        choices=("auto", "always", "never"),
        default="auto",
        help="progress bar on standard error: auto (default) draws one for large work "
        "when standard error is a terminal",
    )

    for name, verb, epilog in (
        ("compress", "shorten wordy phrases and squeeze whitespace", COMPRESS_EPILOG),
        ("decompress", "put the long phrases back", DECOMPRESS_EPILOG),
    ):
        p = commands.add_parser(
            name,
            help=verb,
            description=f"{verb[0].upper()}{verb[1:]}.",
            epilog=epilog,
            formatter_class=formatter,
        )
        p.add_argument(
            "input", nargs="?", default=STDIN, metavar="INPUT", help="a file, or - (default)"
        )
        p.add_argument("-o", "--output", metavar="FILE", help="write the text here, not stdout")
        if name == "compress":
            p.add_argument(
                "--stats",
                action="store_true",
                help="print bytes and tokens before and after, and the saving in per cent",
            )
            _add_tokenizer_options(p)
    return parser


def _load_tokenizer(args: argparse.Namespace, msg: Messages) -> Tokenizer | None:
    try:
        tok = load(args.hf, args.tiktoken, args.wordpiece)
    except TokenizerLoadError as exc:
        msg.say(f"cannot load tokenizer {exc.path}: {exc}")
        return None
    for note in tok.notes:
        msg.say(note)
    return tok


def _want_progress(mode: str, files: int, size: int) -> bool:
    if mode == "never":
        return False
    if mode == "always":
        return True
    return sys.stderr.isatty() and (files >= PROGRESS_MIN_FILES or size >= PROGRESS_MIN_BYTES)


@dataclass(frozen=True)
class Row:
    file: str
    size: int
    tokens: int

    @property
    def per_kb(self) -> float | None:
        return self.tokens * 1000 / self.size if self.size else None


@dataclass
class CountResult:
    rows: list[Row] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failures: list[InputError] = field(default_factory=list)


def _count_all(sources: list[Source], tok: Tokenizer, mode: str, msg: Messages) -> CountResult:
    result = CountResult()

    def fail(name: str, message: str) -> None:
        result.failures.append(InputError(name, message))
        msg.error(name, message)

    # Standard input is read up front so that its size counts towards the decision
    # to draw a progress bar, like the sizes of the files.
    stdin_data: bytes | OSError | None = None
    if any(s.is_stdin for s in sources):
        try:
            stdin_data = read_bytes(Source(STDIN))
        except OSError as exc:
            stdin_data = exc
    sizes = [
        len(stdin_data) if s.is_stdin and isinstance(stdin_data, bytes) else size_hint(s)
        for s in sources
    ]

    from tqdm import tqdm

    screen = shutil.get_terminal_size((80, 24))
    bar = tqdm(
        total=sum(sizes),
        unit="B",
        unit_scale=True,
        unit_divisor=1024,
        desc="counting",
        file=sys.stderr,
        leave=False,
        # A terminal that reports its size as 0 x 0 would get no bar at all.
        ncols=screen.columns,
        nrows=screen.lines,
        disable=not _want_progress(mode, len(sources), sum(sizes)),
        delay=PROGRESS_DELAY_S if mode == "auto" else 0,
    )
    msg.bar = bar
    try:
        for source, hint in zip(sources, sizes, strict=True):
            try:
                if source.is_stdin:
                    if isinstance(stdin_data, OSError):
                        raise stdin_data
                    data = stdin_data or b""
                else:
                    data = read_bytes(source)
            except OSError as exc:
                fail(source.display, f"cannot read: {exc.strerror or exc}")
                bar.update(hint)
                continue
            if len(data) != hint:  # the file changed size, or its size was unknown
                bar.total += len(data) - hint
                bar.refresh()
            if source.from_walk and looks_binary(data):
                result.skipped.append(source.path)
                bar.update(len(data))
                continue
            try:
                check_utf8(data)
            except NotUtf8Error as exc:
                fail(source.display, exc.describe())
                bar.update(len(data))
                continue
            result.rows.append(Row(source.path, len(data), count(tok.counter, data, bar.update)))
    finally:
        bar.close()
        msg.bar = None
    return result


def _cmd_count(args: argparse.Namespace, msg: Messages) -> int:
    parser: argparse.ArgumentParser = args.subparser
    inputs: list[str] = args.inputs
    if not inputs:
        if sys.stdin is None or sys.stdin.isatty():
            parser.error("no input given (name files, or - to read standard input)")
        inputs = [STDIN]
    if inputs.count(STDIN) > 1:
        parser.error("- (standard input) may be given only once")

    tok = _load_tokenizer(args, msg)
    if tok is None:
        return EXIT_TOKENIZER

    collected = collect(inputs)
    for err in collected.errors:
        msg.error(err.name, err.message)
    result = _count_all(collected.sources, tok, args.progress, msg)
    failures = collected.errors + result.failures

    if result.skipped:
        n = len(result.skipped)
        msg.say(
            f"skipped {n} binary file{'s' if n != 1 else ''} found in directories "
            "(name a file explicitly to count it anyway)"
        )

    total = Row("", sum(r.size for r in result.rows), sum(r.tokens for r in result.rows))
    if args.json:
        doc = {
            "tokenizer": {"kind": tok.kind, "path": tok.path},
            "files": [
                {"file": r.file, "bytes": r.size, "tokens": r.tokens, "tokens_per_kb": _rounded(r)}
                for r in result.rows
            ],
            "total": {
                "files": len(result.rows),
                "bytes": total.size,
                "tokens": total.tokens,
                "tokens_per_kb": _rounded(total),
            },
            "skipped": result.skipped,
            "errors": [{"file": e.name, "message": e.message} for e in failures],
        }
        _print_stdout(json.dumps(doc, indent=2) + "\n")
    elif result.rows:
        _print_stdout(_count_table(result.rows, total) + "\n")
    return EXIT_INPUT if failures else EXIT_OK


def _rounded(row: Row) -> float | None:
    return None if row.per_kb is None else round(row.per_kb, 3)


def _fmt_per_kb(row: Row) -> str:
    return "-" if row.per_kb is None else f"{row.per_kb:.1f}"


def _count_table(rows: list[Row], total: Row) -> str:
    from tabulate import SEPARATING_LINE, tabulate

    body: list[object] = [
        ["<stdin>" if r.file == STDIN else r.file, r.size, r.tokens, _fmt_per_kb(r)] for r in rows
    ]
    if len(rows) > 1:
        body.append(SEPARATING_LINE)
        body.append([f"total ({len(rows)} files)", total.size, total.tokens, _fmt_per_kb(total)])
    return tabulate(
        body,
        headers=["file", "bytes", "tokens", "tokens/kB"],
        tablefmt="simple",
        colalign=("left", "right", "right", "right"),
        disable_numparse=True,
    )


def _read_one(path: str, msg: Messages) -> bytes | None:
    source = Source(path)
    if not source.is_stdin:
        if not os.path.lexists(path):
            msg.error(path, "no such file or directory")
            return None
        if os.path.isdir(path):
            msg.error(path, "is a directory")
            return None
    try:
        data = read_bytes(source)
    except OSError as exc:
        msg.error(source.display, f"cannot read: {exc.strerror or exc}")
        return None
    try:
        check_utf8(data)
    except NotUtf8Error as exc:
        msg.error(source.display, exc.describe())
        return None
    return data


def _write_all(stream: BinaryIO, data: bytes) -> None:
    # A buffered write to a pipe can come back short without an error when the
    # reader goes away part-way; writing the rest is what surfaces BrokenPipeError.
    view = memoryview(data)
    while view:
        written = stream.write(view)
        view = view[written if written is not None else len(view) :]
    stream.flush()


def _print_stdout(text: str) -> None:
    sys.stdout.flush()
    _write_all(sys.stdout.buffer, text.encode("utf-8", "surrogateescape"))


def _write_output(path: str | None, data: bytes, msg: Messages) -> bool:
    if path is None or path == STDIN:
        _write_all(sys.stdout.buffer, data)
        return True
    try:
        with open(path, "wb") as f:
            _write_all(f, data)
    except OSError as exc:
        msg.error(path, f"cannot write: {exc.strerror or exc}")
        return False
    return True


def _stats_table(before: tuple[int, int], after: tuple[int, int]) -> str:
    from tabulate import tabulate

    def pct(old: int, new: int) -> str:
        return f"{(old - new) * 100 / old:.1f}%" if old else "-"

    rows = [
        ["before", before[0], before[1]],
        ["after", after[0], after[1]],
        ["saved", before[0] - after[0], before[1] - after[1]],
        ["saved %", pct(before[0], after[0]), pct(before[1], after[1])],
    ]
    return tabulate(
        rows,
        headers=["", "bytes", "tokens"],
        tablefmt="simple",
        colalign=("left", "right", "right"),
        disable_numparse=True,
    )


def _cmd_transform(args: argparse.Namespace, msg: Messages) -> int:
    compressing = args.command == "compress"
    # The input is checked first: it is cheap, and loading a large tokenizer is not.
    data = _read_one(args.input, msg)
    if data is None:
        return EXIT_INPUT
    text = data.decode("utf-8")

    tok: Tokenizer | None = None
    if compressing and args.stats:
        tok = _load_tokenizer(args, msg)
        if tok is None:
            return EXIT_TOKENIZER
    elif compressing and (args.hf or args.tiktoken or args.wordpiece):
        msg.say("note: a tokenizer option has no effect without --stats")

    import lexmill_core

    engine = lexmill_core.Compressor()
    if compressing:
        result = engine.compress(text).encode("utf-8")
        # The engine trims both ends; a text file keeps its final line break.
        if result and text.endswith(("\n", "\r")):
            result += b"\n"
    else:
        result = engine.decompress(text).encode("utf-8")

    if not _write_output(args.output, result, msg):
        return EXIT_OUTPUT

    if tok is not None:
        before = (len(data), count(tok.counter, data))
        after = (len(result), count(tok.counter, result))
        table = _stats_table(before, after)
        if args.output is not None and args.output != STDIN:
            _print_stdout(table + "\n")
        else:
            print(table, file=sys.stderr, flush=True)
    return EXIT_OK


def _silence_stdout() -> None:
    # Whatever is still buffered for the closed pipe would fail again when the
    # interpreter flushes at exit; point the descriptor at /dev/null instead.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    # File names that are not valid UTF-8 reach Python as surrogate escapes; print
    # them back as the bytes they were rather than failing on them.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="surrogateescape" if stream is sys.stdout else "backslashreplace")

    parser = build_parser()
    msg = Messages(sys.stderr)
    try:
        args = parser.parse_args(argv)
        if args.command == "count":
            return _cmd_count(args, msg)
        return _cmd_transform(args, msg)
    except BrokenPipeError:
        _silence_stdout()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        msg.say("interrupted")
        return EXIT_INTERRUPTED
