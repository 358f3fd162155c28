"""The ``lexmill`` command: argument parsing and the three commands.

Walking lives in ``_walk``, reading and decoding in ``_inputs``, tokenizer loading in
``_tokenizer``, output formats in ``_output`` and structure-aware compression in
``_compress``; this file wires them together and owns the exit statuses. Every failure
ends in one message and a documented status, never a traceback: a user piping output
into ``head``, into ``/dev/full`` or into a closed descriptor gets the same contract.
"""

from __future__ import annotations

import argparse
import os
import shutil
import stat
import sys
import tempfile
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import BinaryIO, TextIO

from lexmill import __version__
from lexmill._compress import (
    compress_lines,
    decompress_lines,
    lines_of,
    refused_kind,
)
from lexmill._count import Skipped, count_all
from lexmill._inputs import (
    DECODE_MODES,
    NotUtf8Error,
    StreamCounter,
    open_source,
    utf8_pieces,
)
from lexmill._output import Report, Row, View, render, shown
from lexmill._tokenizer import DEFAULT_ENCODING, Choice, Tokenizer, TokenizerLoadError, load
from lexmill._walk import STDIN, InputError, Source, Walker, WalkOptions

EXIT_OK = 0
EXIT_INPUT = 1  # at least one input was missing, unreadable or not UTF-8
EXIT_USAGE = 2  # bad command line (argparse uses 2 as well)
EXIT_TOKENIZER = 3  # the tokenizer file could not be loaded
EXIT_OUTPUT = 4  # the output could not be written
EXIT_BUDGET = 5  # the total is over --max-tokens
EXIT_INTERRUPTED = 130  # Ctrl-C, as a shell reports SIGINT
EXIT_BROKEN_PIPE = 141  # the reader of standard output went away, as a shell reports SIGPIPE

# A progress bar is worth drawing only for work that may take a while; it is also
# held back for a moment so that quick runs never flash one.
PROGRESS_MIN_FILES = 20
PROGRESS_MIN_BYTES = 4 << 20
PROGRESS_DELAY_S = 0.3
# Files looked at ahead of counting, to size the progress bar; a longer list is counted
# as it streams in, with a bar that shows bytes but no percentage.
LOOKAHEAD_FILES = 10_000
# Undecodable files skipped in a walk are named one by one up to this many, then summed
# up: a walk into .git or a cache must not bury the results under notes.
SKIPPED_NAMED = 10

EXIT_CODES_HELP = """\
exit status:
  0    success
  1    some input failed (missing, unreadable, not UTF-8, no place to cut, empty
       directory, no match, refused for compression) or memory ran out
  2    usage error
  3    the tokenizer file could not be loaded
  4    the output could not be written (a full disk, a closed standard output)
  5    the total is over --max-tokens
  130  interrupted
  141  standard output was closed early (for example by `head`)
"""

MAIN_EPILOG = f"""\
examples:
  lexmill count .                               a repository, as git sees it
  lexmill count --hf tokenizer.json 'src/**/*.py'
  git ls-files -z | lexmill count --files-from - -0
  lexmill count --by-extension --sort tokens .
  lexmill compress --stats notes.md -o notes.min.md
  lexmill decompress notes.min.md

{EXIT_CODES_HELP}"""

COUNT_EPILOG = f"""\
Inputs are files, directories, glob patterns (expanded by lexmill too, with ** for
any depth) and - for standard input; with no input and a non-terminal standard input,
standard input is read. Directories and patterns are walked like ripgrep does:
.gitignore files at every depth (with negations), .ignore files and the repository's
.git/info/exclude are honoured, hidden names and .git are skipped (--hidden,
--no-ignore), each real folder is entered once (symlink loops end) and each file is
counted once. A file named on the command line or in --files-from is always counted.
Files found by walking are skipped, with a note, when they hold a NUL byte in their
first 8 KiB (binary) or are not valid UTF-8 (unless --decode-errors is given). A UTF-8
byte-order mark is dropped; UTF-16 with a byte-order mark is decoded. Files are read
and counted in pieces of about 1 MiB, so memory does not grow with file size.
tokens/kB is tokens per 1000 bytes.

examples:
  lexmill count notes.txt
  lexmill count --exclude '*.lock' --top 10 .
  lexmill count --format csv docs/ > counts.csv
  lexmill count --max-tokens 8000 prompt.md || echo "prompt too long"
  git show HEAD:README.md | lexmill count -

{EXIT_CODES_HELP}"""

COMPRESS_EPILOG = f"""\
The compressed text goes to standard output (or to -o FILE, replaced only once the new
text is complete). Prose is compressed a line at a time: Markdown code fences and
`inline code` are left untouched, leading indentation stays and a run of blank lines
becomes one blank line; --squeeze-all squeezes all whitespace of the whole text
instead. Files whose extension marks code or data (.py, .json, .yaml, .csv, ...) are
refused unless --force. With --stats, bytes and tokens before and after are printed
to standard error when the text goes to standard output, and to standard output when
it goes to a file.

examples:
  lexmill compress prompt.md > prompt.min.md
  lexmill compress --stats prompt.md -o prompt.min.md
  echo 'as soon as possible' | lexmill compress

{EXIT_CODES_HELP}"""

DECOMPRESS_EPILOG = f"""\
Puts the long phrases back where a short form stands between blanks, outside code.
It is not an exact inverse of compress: squeezed whitespace is not restored, and
ordinary words that equal a short form (such as 'to' or 'and') are expanded too. When
the output may not be the original text, a note on standard error says so.

examples:
  lexmill decompress prompt.min.md
  lexmill compress notes.md | lexmill decompress -o notes.readable.md

{EXIT_CODES_HELP}"""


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


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more: {text}")
    return value


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def _add_tokenizer_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        f"tokenizer (at most one; default: --encoding {DEFAULT_ENCODING}, as GPT-4o counts)"
    )
    exclusive = group.add_mutually_exclusive_group()
    exclusive.add_argument(
        "--encoding",
        metavar="NAME",
        help="a named encoding: o200k_base, cl100k_base, r50k_base (or gpt2)",
    )
    exclusive.add_argument(
        "--model",
        metavar="NAME",
        help="the encoding of an OpenAI model, e.g. gpt-4o or gpt-4",
    )
    exclusive.add_argument(
        "--hf",
        metavar="TOKENIZER_JSON",
        help="a HuggingFace tokenizer.json: counts as the tokenizers library does",
    )
    exclusive.add_argument(
        "--tiktoken",
        metavar="FILE",
        help="a .tiktoken rank file; the pre-tokenizer comes from a standard file name "
        "(o200k_base.tiktoken) or --pattern",
    )
    exclusive.add_argument(
        "--wordpiece",
        metavar="VOCAB_TXT",
        help="a BERT vocab.txt: counts as BertWordPieceTokenizer does (lowercased unless --cased)",
    )
    exclusive.add_argument(
        "--words", action="store_true", help="count whitespace-separated words, no model"
    )
    group.add_argument(
        "--pattern",
        metavar="NAME_OR_REGEX",
        help="with --tiktoken: the pre-tokenizer, an encoding name or its regex",
    )
    group.add_argument(
        "--cased", action="store_true", help="with --wordpiece: a cased vocabulary, no lowercasing"
    )


def _add_decode_option(parser: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
    parser.add_argument(
        "--decode-errors",
        choices=DECODE_MODES,
        default=None,
        help="what to do with bytes that are not valid UTF-8: strict (default: a named "
        "file fails, a file found by walking is skipped with a note), replace (with "
        "U+FFFD) or skip (drop them)",
    )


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

    walk = p.add_argument_group("what is counted")
    walk.add_argument(
        "--files-from",
        metavar="FILE",
        help="read input names from FILE (- for standard input), one a line; listed files "
        "are always counted, but binary or undecodable ones are skipped with a note",
    )
    walk.add_argument(
        "-0",
        "--null",
        action="store_true",
        help="names in --files-from end with NUL, not line feed (git ls-files -z, find -print0)",
    )
    walk.add_argument("--hidden", action="store_true", help="walk hidden files and folders too")
    walk.add_argument(
        "--no-ignore",
        action="store_true",
        help="do not honour .gitignore, .ignore and .git/info/exclude; walk .git too "
        "(with --hidden)",
    )
    walk.add_argument(
        "-L",
        "--follow",
        action="store_true",
        help="enter symbolic links to folders found by walking (each real folder once); "
        "links named on the command line are always followed",
    )
    walk.add_argument(
        "--exclude",
        action="append",
        default=[],
        metavar="GLOB",
        help="leave out files and folders matching GLOB (gitignore syntax; repeatable)",
    )
    _add_decode_option(walk)

    view = p.add_argument_group("output")
    view.add_argument(
        "--format",
        choices=("table", "json", "csv", "ndjson"),
        default="table",
        help="table (default), json, csv, or ndjson (one JSON object a line)",
    )
    view.add_argument(
        "--json", dest="format", action="store_const", const="json", help="same as --format json"
    )
    view.add_argument(
        "--sort",
        choices=("name", "tokens", "bytes"),
        help="order of the rows (tokens and bytes: largest first); default: input order",
    )
    view.add_argument(
        "--top",
        type=_positive,
        metavar="N",
        help="show only the first N rows (by tokens "
        "unless --sort says otherwise); the total still covers everything",
    )
    view.add_argument(
        "--by-extension", action="store_true", help="one row per file type, like tokei"
    )
    view.add_argument(
        "--max-tokens",
        type=_non_negative,
        metavar="N",
        help=f"exit with status {EXIT_BUDGET} when the total is over N tokens",
    )
    view.add_argument(
        "--progress",
        choices=("auto", "always", "never"),
        default="auto",
        help="progress bar on standard error: auto (default) draws one for large work "
        "when standard error is a terminal",
    )
    p.add_argument(
        "-j",
        "--jobs",
        type=_positive,
        default=None,
        metavar="N",
        help="count on N threads (default: the number of cores); the output is the "
        "same as with -j 1",
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="count on a running Dask cluster (tcp://host:8786); needs lexmill[dask]",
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
        p.set_defaults(subparser=p)
        p.add_argument(
            "input", nargs="?", default=STDIN, metavar="INPUT", help="a file, or - (default)"
        )
        p.add_argument("-o", "--output", metavar="FILE", help="write the text here, not stdout")
        p.add_argument(
            "--force",
            action="store_true",
            help="transform a file even if its extension marks code or data",
        )
        _add_decode_option(p)
        if name == "compress":
            p.add_argument(
                "--squeeze-all",
                action="store_true",
                help="squeeze all whitespace of the whole text, code and blank lines included",
            )
            p.add_argument(
                "--stats",
                action="store_true",
                help="print bytes and tokens before and after, and the saving in per cent",
            )
            _add_tokenizer_options(p)
    return parser


def _choice(args: argparse.Namespace) -> Choice:
    return Choice(
        encoding=args.encoding,
        model=args.model,
        hf=args.hf,
        tiktoken=args.tiktoken,
        pattern=args.pattern,
        wordpiece=args.wordpiece,
        cased=args.cased,
        words=args.words,
    )


def _check_tokenizer_args(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.pattern is not None and args.tiktoken is None:
        parser.error("--pattern goes with --tiktoken")
    if args.cased and args.wordpiece is None:
        parser.error("--cased goes with --wordpiece")


def _load_tokenizer(args: argparse.Namespace, msg: Messages) -> Tokenizer | None:
    try:
        tok = load(_choice(args))
    except TokenizerLoadError as exc:
        msg.say(f"cannot load tokenizer {shown(exc.path)}: {exc}")
        return None
    for note in tok.notes:
        msg.say(note)
    return tok


# --------------------------------------------------------------------------
# Standard output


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
            raise OutputError(f"cannot write to standard output: {_reason(exc)}") from None


def _reason(exc: BaseException) -> str:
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
    """Writes FILE through a temporary file beside it, renamed over FILE only when complete.

    A failed or interrupted write leaves the old content in place, and reading a file
    while writing its replacement (``-o same.txt same.txt``) is safe. Devices and pipes
    are written directly, as they cannot be replaced.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.target = os.path.realpath(path)
        self.tmp: str | None = None
        self.f: BinaryIO | None = None
        try:
            st = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise OutputError(f"{shown(path)}: cannot write: {_reason(exc)}") from None
        try:
            if st is not None and not stat.S_ISREG(st.st_mode):
                self.f = open(self.target, "wb")  # noqa: SIM115
                return
            folder = os.path.dirname(self.target) or "."
            fd, self.tmp = tempfile.mkstemp(
                prefix=f".{os.path.basename(self.target)}.", suffix=".tmp", dir=folder
            )
            self.f = os.fdopen(fd, "wb")
            if st is not None:
                os.chmod(self.tmp, stat.S_IMODE(st.st_mode))
            else:
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(self.tmp, 0o666 & ~umask)
        except OSError as exc:
            self.discard()
            raise OutputError(f"{shown(path)}: cannot write: {_reason(exc)}") from None

    def write(self, data: bytes) -> None:
        assert self.f is not None
        try:
            _write_all(self.f, data)
        except OSError as exc:
            raise OutputError(f"{shown(self.path)}: cannot write: {_reason(exc)}") from None

    def commit(self) -> None:
        assert self.f is not None
        try:
            self.f.flush()
            if self.tmp is not None:
                os.fsync(self.f.fileno())
            self.f.close()
            if self.tmp is not None:
                os.replace(self.tmp, self.target)
                self.tmp = None
        except OSError as exc:
            self.discard()
            raise OutputError(f"{shown(self.path)}: cannot write: {_reason(exc)}") from None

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


# --------------------------------------------------------------------------
# count


def _names_from(path: str, null: bool) -> Iterator[str]:
    """Names from a list file, read in bounded blocks; the file's bytes are the names'."""
    sep = b"\0" if null else b"\n"
    try:
        stream = sys.stdin.buffer if path == STDIN and sys.stdin is not None else open(path, "rb")  # noqa: SIM115
    except OSError as exc:
        raise _ListError(path, f"cannot read: {_reason(exc)}") from None
    carry = b""
    try:
        read = getattr(stream, "read1", stream.read)
        while True:
            try:
                block = read(1 << 16)
            except OSError as exc:
                raise _ListError(path, f"cannot read: {_reason(exc)}") from None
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


class _ListError(Exception):
    def __init__(self, name: str, message: str) -> None:
        self.name = name
        self.message = message
        super().__init__(message)


def _want_progress(mode: str, files: int, size: int, complete: bool) -> bool:
    if mode == "never":
        return False
    if mode == "always":
        return True
    big = not complete or files >= PROGRESS_MIN_FILES or size >= PROGRESS_MIN_BYTES
    return sys.stderr is not None and sys.stderr.isatty() and big


def _cluster_error() -> type[Exception]:
    try:
        from lexmill.dask import ClusterError
    except ImportError:
        return _NeverRaised
    return ClusterError


class _NeverRaised(Exception):
    pass


def _lookahead(items: Iterator[Source | InputError], limit: int) -> tuple[list, bool]:
    head = []
    for item in items:
        head.append(item)
        if len(head) >= limit:
            return head, False
    return head, True


def _operands(args: argparse.Namespace, walker: Walker) -> Iterator[Source | InputError]:
    yield from walker.sources(args.inputs)
    if args.files_from is not None:
        try:
            yield from walker.sources(_names_from(args.files_from, args.null), listed=True)
        except _ListError as exc:
            yield InputError(exc.name, exc.message)


def _cmd_count(args: argparse.Namespace, msg: Messages, out: Stdout) -> int:
    parser: argparse.ArgumentParser = args.subparser
    if not args.inputs and args.files_from is None:
        if sys.stdin is None or sys.stdin.isatty():
            parser.error("no input given (name files, or - to read standard input)")
        args.inputs = [STDIN]
    stdin_uses = args.inputs.count(STDIN) + (args.files_from == STDIN)
    if stdin_uses > 1:
        parser.error("- (standard input) may be given only once")

    _check_tokenizer_args(args, parser)
    tok = _load_tokenizer(args, msg)
    if tok is None:
        return EXIT_TOKENIZER

    walker = Walker(
        WalkOptions(
            hidden=args.hidden,
            no_ignore=args.no_ignore,
            excludes=tuple(args.exclude),
            follow=args.follow,
        )
    )
    items = _operands(args, walker)
    head, complete = _lookahead(items, LOOKAHEAD_FILES)
    sizes = sum(i.size for i in head if isinstance(i, Source))
    files = sum(isinstance(i, Source) for i in head)

    from tqdm import tqdm

    screen = shutil.get_terminal_size((80, 24))
    bar = tqdm(
        total=sizes
        if complete and not any(isinstance(i, Source) and i.is_stdin for i in head)
        else None,
        unit="B",
        unit_scale=True,
        unit_divisor=1024,
        desc="counting",
        file=sys.stderr,
        leave=False,
        # A terminal that reports its size as 0 x 0 would get no bar at all.
        ncols=screen.columns,
        nrows=screen.lines,
        disable=not _want_progress(args.progress, files, sizes, complete),
        delay=PROGRESS_DELAY_S if args.progress == "auto" else 0,
    )
    msg.bar = bar
    report = Report(tokenizer=tok.describe())
    skipped_binary = skipped_text = 0
    jobs = args.jobs or os.cpu_count() or 1

    def chained() -> Iterator[Source | InputError]:
        yield from head
        yield from items

    try:
        if args.scheduler is not None:
            try:
                import distributed  # noqa: F401
            except ImportError:
                msg.say("--scheduler needs Dask: pip install 'lexmill[dask]'")
                return EXIT_USAGE
            from lexmill.dask import count_on_cluster

            outcomes = count_on_cluster(
                args.scheduler, chained(), tok.counter, args.decode_errors, bar.update
            )
        else:
            outcomes = count_all(chained(), tok.counter, args.decode_errors, jobs, bar.update)
        for outcome in outcomes:
            if isinstance(outcome, Row):
                report.rows.append(outcome)
            elif isinstance(outcome, Skipped):
                report.skipped.append(outcome.path)
                if outcome.reason == "binary":
                    skipped_binary += 1
                elif skipped_text < SKIPPED_NAMED:
                    msg.error(outcome.path, f"skipped: {outcome.reason}")
                    skipped_text += 1
                else:
                    skipped_text += 1
            else:
                report.errors.append((outcome.name, outcome.message))
                msg.error(outcome.name, outcome.message)
    except _cluster_error() as exc:
        msg.say(str(exc))
        return EXIT_INPUT
    finally:
        bar.close()
        msg.bar = None

    if skipped_text > SKIPPED_NAMED:
        more = skipped_text - SKIPPED_NAMED
        msg.say(
            f"skipped {more} more undecodable file{'s' if more != 1 else ''} "
            "(--decode-errors replace or skip counts them)"
        )
    if skipped_binary:
        msg.say(
            f"skipped {skipped_binary} binary file{'s' if skipped_binary != 1 else ''} found "
            "in directories (name a file explicitly to count it anyway)"
        )
    view = View(fmt=args.format, sort=args.sort, top=args.top, by_extension=args.by_extension)
    text = render(report, view)
    if text:
        out.write(text.encode("utf-8"))
    total = report.total.tokens
    if args.max_tokens is not None and total > args.max_tokens:
        msg.say(f"total of {total} tokens is over the budget of {args.max_tokens}")
        return EXIT_BUDGET
    return EXIT_INPUT if report.errors else EXIT_OK


# --------------------------------------------------------------------------
# compress and decompress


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


def _cmd_transform(args: argparse.Namespace, msg: Messages, out: Stdout) -> int:
    compressing = args.command == "compress"
    source = Source(args.input)
    if not source.is_stdin:
        if not os.path.lexists(args.input):
            msg.error(args.input, "no such file or directory")
            return EXIT_INPUT
        if os.path.isdir(args.input):
            msg.error(args.input, "is a directory")
            return EXIT_INPUT
        kind = refused_kind(args.input)
        if kind is not None and not args.force:
            msg.error(
                args.input,
                f"refused: a {kind} file is code or data, and {args.command} would change its "
                "meaning (use --force to do it anyway)",
            )
            return EXIT_INPUT

    tok: Tokenizer | None = None
    if compressing:
        _check_tokenizer_args(args, args.subparser)
    if compressing and args.stats:
        tok = _load_tokenizer(args, msg)
        if tok is None:
            return EXIT_TOKENIZER
    elif compressing and any(
        (args.encoding, args.model, args.hf, args.tiktoken, args.wordpiece, args.words)
    ):
        msg.say("note: a tokenizer option has no effect without --stats")

    import lexmill_core

    engine = lexmill_core.Compressor()
    to_file = args.output is not None and args.output != STDIN
    try:
        stream = open_source(source)
    except OSError as exc:
        msg.error(source.path, f"cannot read: {_reason(exc)}")
        return EXIT_INPUT

    before = StreamCounter(tok.counter) if tok is not None else None
    after = StreamCounter(tok.counter) if tok is not None else None
    sink: AtomicFile | Stdout = out
    verdict: Callable[[], str | None] = lambda: None  # noqa: E731
    try:
        # The input is checked before the output is opened for the common case of a
        # small file: a bad first block fails here and leaves no trace.
        pieces = utf8_pieces(stream, args.decode_errors or "strict")
        first = next(pieces, None)

        def all_pieces() -> Iterator[bytes]:
            if first is not None:
                yield first
            yield from pieces

        def counted(it: Iterator[bytes]) -> Iterator[bytes]:
            for piece in it:
                if before is not None:
                    before.feed(piece)
                yield piece

        if to_file:
            sink = AtomicFile(args.output)
        if compressing and args.squeeze_all:
            data = b"".join(counted(all_pieces()))
            text = data.decode("utf-8")
            result = engine.compress(text)
            # The engine trims both ends; a text file keeps its final line break.
            if result and text.endswith(("\n", "\r")):
                result += "\n"
            produced: Iterable[str] = [result]
        elif compressing:
            produced = compress_lines(lines_of(counted(all_pieces())), engine.compress)
        else:
            produced, verdict = decompress_lines(
                lines_of(all_pieces()), engine.decompress, engine.compress
            )
        for chunk in _batched(produced):
            data = chunk.encode("utf-8")
            if after is not None:
                after.feed(data)
            sink.write(data)
        if isinstance(sink, AtomicFile):
            sink.commit()
    except NotUtf8Error as exc:
        msg.error(source.path, exc.describe())
        return EXIT_INPUT
    except BrokenPipeError:
        raise
    except OSError as exc:
        msg.error(source.path, f"cannot read: {_reason(exc)}")
        return EXIT_INPUT
    finally:
        if isinstance(sink, AtomicFile):
            sink.discard()
        if not source.is_stdin:
            stream.close()

    note = verdict()
    if note is not None:
        msg.say(f"note: decompress is not an exact inverse of compress: {note}")
    if before is not None and after is not None:
        table = _stats_table((before.size, before.finish()), (after.size, after.finish()))
        if to_file:
            out.write((table + "\n").encode("utf-8"))
        elif msg.stream is not None:
            print(table, file=msg.stream, flush=True)
    return EXIT_OK


def _batched(lines: Iterable[str], limit: int = 1 << 16) -> Iterator[str]:
    """Join short lines into writes of about ``limit`` characters."""
    buf: list[str] = []
    n = 0
    for line in lines:
        buf.append(line)
        n += len(line)
        if n >= limit:
            yield "".join(buf)
            buf, n = [], 0
    if buf:
        yield "".join(buf)


# --------------------------------------------------------------------------
# Entry point


def _reopen_closed_std_fds() -> set[int]:
    """Put /dev/null on standard descriptors that were closed at start; say which.

    Otherwise the next file opened would get descriptor 1 or 2, and output or messages
    would land in it.
    """
    closed = set()
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed.add(fd)
    for fd in sorted(closed):
        try:
            null = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
        except OSError:
            pass
    return closed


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
    closed = _reopen_closed_std_fds()
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")

    parser = build_parser()
    msg = Messages(None if 2 in closed else sys.stderr)
    out = Stdout(closed=1 in closed)
    try:
        args = parser.parse_args(argv)
        if args.command == "count":
            return _cmd_count(args, msg, out)
        return _cmd_transform(args, msg, out)
    except BrokenPipeError:
        _silence_stdout()
        return EXIT_BROKEN_PIPE
    except OutputError as exc:
        msg.say(str(exc))
        _silence_stdout()
        return EXIT_OUTPUT
    except KeyboardInterrupt:
        msg.say("interrupted")
        return EXIT_INTERRUPTED
    except MemoryError:
        msg.say("out of memory")
        return EXIT_INPUT
