"""``lexmill count``: the steps of a count, each a function named for what it does.

``run`` reads as the command's outline: check the inputs, load the tokenizer, list the
sources, draw progress, count (here on threads, or on a Dask cluster), report, and
compare the total with the budget. Each step owns its own messages; none of them knows
how another does its work.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from itertools import chain

from lexmill._walk import Walker, WalkOptions
from lexmill.cli import _compare as compare
from lexmill.cli._counting import OverBudget, count_all
from lexmill.cli._exit import (
    EXIT_BUDGET,
    EXIT_CLUSTER,
    EXIT_CODES_HELP,
    EXIT_INPUT,
    EXIT_OK,
    EXIT_TOKENIZER,
    EXIT_USAGE,
)
from lexmill.cli._inputs import ListError, names_from
from lexmill.cli._options import add_decode_option, non_negative, positive
from lexmill.cli._output import View, render, shown
from lexmill.cli._streams import Messages, Stdout
from lexmill.cli._tokenizers import LoadedTokenizer, choice_of, load_or_report
from lexmill.cli._tokenizers import add_options as add_tokenizer_options
from lexmill.cli._tree import render_tree
from lexmill.cli._types import (
    STDIN,
    Counter,
    InputError,
    Outcome,
    Report,
    Row,
    Skipped,
    Source,
)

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

COUNT_EPILOG = f"""\
Inputs are files, directories, glob patterns (expanded by lexmill too, with ** for
any depth) and - for standard input; with no input and a non-terminal standard input,
standard input is read. Directories and patterns are walked like ripgrep does:
.gitignore files at every depth (with negations), .ignore files and the repository's
.git/info/exclude are honoured as git honours them, hidden names and .git are skipped
(--hidden, --no-ignore), symbolic links to folders are not entered (--follow), each real
folder is entered once and each file is counted once. A file or link named on the
command line or in --files-from is always counted or followed.
Files found by walking are skipped, with a note, when they hold a NUL byte in their
first 8 KiB (binary) or are not valid UTF-8 (unless --decode-errors is given). A UTF-8
byte-order mark is dropped; UTF-16 or UTF-32 with a byte-order mark is decoded. Files are read
and counted in pieces of about 1 MiB, so memory does not grow with file size.
tokens/kB is tokens per 1000 bytes.

examples:
  lexmill count notes.txt
  lexmill count --exclude '*.lock' --top 10 .
  lexmill count --format csv docs/ > counts.csv
  lexmill count --max-tokens 8000 prompt.md || echo "prompt too long"
  git show HEAD:README.md | lexmill count -
  lexmill count -q src/                           just the total, for scripts
  lexmill count --tree --min-percent 1 .          totals per folder, like du
  lexmill count --compare o200k_base,cl100k_base,--hf:tokenizer.json docs/

{EXIT_CODES_HELP}"""


def add_parser(commands: argparse._SubParsersAction) -> None:
    p = commands.add_parser(
        "count",
        help="count tokens per file and in total",
        description="Count the tokens of files, directories, glob patterns or standard input.",
        epilog=COUNT_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.set_defaults(subparser=p)
    p.add_argument("inputs", nargs="*", metavar="INPUT", help="file, directory, glob or -")
    add_tokenizer_options(p)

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
    add_decode_option(walk)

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
        type=positive,
        metavar="N",
        help="show only the first N rows (by tokens "
        "unless --sort says otherwise); the total still covers everything",
    )
    view.add_argument(
        "--by-extension", action="store_true", help="one row per file type, like tokei"
    )
    view.add_argument(
        "--max-tokens",
        type=non_negative,
        metavar="N",
        help=f"exit with status {EXIT_BUDGET} as soon as the total is over N tokens: "
        "reading stops there and no counts are shown",
    )
    view.add_argument(
        "-q", "--quiet", action="store_true", help="print only the total number of tokens"
    )
    view.add_argument(
        "--compare",
        metavar="A,B,...",
        help="count with several tokenizers at once, one column each: encoding names, "
        "or --model:NAME, --hf:FILE, --tiktoken:FILE, --wordpiece:FILE",
    )
    view.add_argument(
        "--tree",
        action="store_true",
        help="totals per folder, like du (table or json; with --min-tokens, --min-percent)",
    )
    view.add_argument(
        "--min-tokens",
        type=non_negative,
        default=0,
        metavar="N",
        help="with --tree: fold entries under N tokens into one line per folder",
    )
    view.add_argument(
        "--min-percent",
        type=float,
        default=0.0,
        metavar="P",
        help="with --tree: fold entries under P per cent of the total",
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
        type=positive,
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


def run(args: argparse.Namespace, msg: Messages, out: Stdout) -> int:
    _check_inputs(args)
    if args.compare is not None:
        tok = _compared(args, msg)
    else:
        tok = load_or_report(choice_of(args, args.subparser), msg)
    if tok is None:
        return EXIT_TOKENIZER
    items = _sources(args)
    head, complete = _lookahead(items, LOOKAHEAD_FILES)
    bar = _progress_bar(args.progress, head, complete)
    if not complete and not bar.disable:
        _size_ahead(args, bar)
    msg.bar = bar
    try:
        outcomes = _count(args, tok.counter, [head, items], bar.update, msg)
        if outcomes is None:
            return EXIT_USAGE
        report, skips = _collect(outcomes, tok, msg, args.max_tokens)
    except _cluster_error() as exc:
        msg.say(str(exc))
        return EXIT_CLUSTER
    except OverBudget as over:
        # Counts of a part of the input would read as its counts: none are shown.
        msg.say(
            f"total of at least {over.tokens} tokens is over the budget of {args.max_tokens}"
            " (reading stopped there)"
        )
        return EXIT_BUDGET
    finally:
        bar.close()
        msg.bar = None
    _summarise_skips(skips, msg, args)
    _write_report(args, report, out)
    return _budget(args.max_tokens, report, msg)


def _compared(args: argparse.Namespace, msg: Messages) -> LoadedTokenizer | None:
    """One counter that counts every piece with each tokenizer of --compare."""
    parser: argparse.ArgumentParser = args.subparser
    if choice_of(args, parser).any:
        parser.error("--compare names its tokenizers itself; leave out the tokenizer options")
    for option, used in (
        ("--max-tokens", args.max_tokens is not None),
        ("-q", args.quiet),
        ("--tree", args.tree),
        ("--by-extension", args.by_extension),
        ("--sort", args.sort is not None),
        ("--top", args.top is not None),
        ("--scheduler", args.scheduler is not None),
    ):
        if used:
            parser.error(f"{option} does not go with --compare")
    try:
        items = compare.parse(args.compare)
    except ValueError as exc:
        parser.error(str(exc))
    try:
        loaded = compare.load_all(items)
    except compare.TokenizerLoadError as exc:
        msg.say(f"cannot load tokenizer {shown(exc.path)}: {exc}")
        return None
    args.compare_names = [name for name, _ in items]
    counter = compare.CompareCounter([t.counter for t in loaded])
    return LoadedTokenizer("compare", ",".join(args.compare_names), None, counter)


# -- inputs


def _check_inputs(args: argparse.Namespace) -> None:
    """Standard input when nothing is named; usage errors for what cannot work."""
    parser: argparse.ArgumentParser = args.subparser
    if not args.inputs and args.files_from is None:
        if sys.stdin is None or sys.stdin.isatty():
            parser.error("no input given (name files, or - to read standard input)")
        args.inputs = [STDIN]
    stdin_uses = args.inputs.count(STDIN) + (args.files_from == STDIN)
    if stdin_uses > 1:
        parser.error("- (standard input) may be given only once")


def _walker(args: argparse.Namespace) -> Walker:
    return Walker(
        WalkOptions(
            hidden=args.hidden,
            no_ignore=args.no_ignore,
            excludes=tuple(args.exclude),
            follow=args.follow,
        )
    )


def _sources(args: argparse.Namespace) -> Iterator[Source | InputError]:
    walker = _walker(args)
    yield from walker.sources(args.inputs)
    if args.files_from is not None:
        try:
            yield from walker.sources(names_from(args.files_from, args.null), listed=True)
        except ListError as exc:
            yield InputError(exc.name, exc.message)


def _lookahead(items: Iterator[Source | InputError], limit: int) -> tuple[list, bool]:
    head = []
    for item in items:
        head.append(item)
        if len(head) >= limit:
            return head, False
    return head, True


# -- progress


def _want_progress(mode: str, files: int, size: int, complete: bool) -> bool:
    if mode == "never":
        return False
    if mode == "always":
        return True
    big = not complete or files >= PROGRESS_MIN_FILES or size >= PROGRESS_MIN_BYTES
    return sys.stderr is not None and sys.stderr.isatty() and big


def _progress_bar(mode: str, head: list[Source | InputError], complete: bool):  # noqa: ANN202
    from tqdm import tqdm

    sizes = sum(i.size for i in head if isinstance(i, Source))
    files = sum(isinstance(i, Source) for i in head)
    screen = shutil.get_terminal_size((80, 24))
    return tqdm(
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
        disable=not _want_progress(mode, files, sizes, complete),
        delay=PROGRESS_DELAY_S if mode == "auto" else 0,
        # asked for explicitly, every step is drawn (a log then shows the whole run)
        mininterval=0.1 if mode == "auto" else 0,
        miniters=None if mode == "auto" else 1,
    )


# -- counting


def _count(
    args: argparse.Namespace,
    counter: Counter,
    parts: list[Iterable[Source | InputError]],
    progress: Callable[[int], object],
    msg: Messages,
) -> Iterator[Outcome] | None:
    """The outcomes in input order, counted here or on a cluster; None if Dask is missing."""

    def chained() -> Iterator[Source | InputError]:
        for part in parts:
            yield from part

    if args.scheduler is None:
        jobs = args.jobs or os.cpu_count() or 1
        return count_all(chained(), counter, args.decode_errors, jobs, progress, args.max_tokens)
    try:
        import distributed  # noqa: F401
    except ImportError:
        msg.say("--scheduler needs Dask: pip install 'lexmill[dask]'")
        return None
    from lexmill.dask import check_address, count_on_cluster

    try:
        check_address(args.scheduler)
    except ValueError as exc:
        args.subparser.error(f"--scheduler: {exc}")

    return count_on_cluster(args.scheduler, chained(), counter, args.decode_errors, progress)


def _cluster_error() -> type[Exception]:
    try:
        from lexmill.dask import ClusterError
    except ImportError:
        return _NeverRaised
    return ClusterError


class _NeverRaised(Exception):
    pass


# -- report


@dataclass
class _Skips:
    binary: int = 0
    text: int = 0


def _collect(
    outcomes: Iterable[Outcome], tok: LoadedTokenizer, msg: Messages, max_tokens: int | None
) -> tuple[Report, _Skips]:
    """The report of all outcomes; failures and the first skips are said as they come.
    Raises OverBudget at the first file that takes the total over ``max_tokens`` (the
    local count stops sooner, piece by piece; a cluster's files end here)."""
    report = Report(tokenizer=tok.describe())
    skips = _Skips()
    total = 0
    for outcome in outcomes:
        if isinstance(outcome, Row):
            report.rows.append(outcome)
            total += outcome.tokens
            if max_tokens is not None and total > max_tokens:
                close = getattr(outcomes, "close", None)
                if close is not None:
                    close()
                raise OverBudget(total)
        elif isinstance(outcome, Skipped):
            report.skipped.append(outcome)
            _unshow(msg.bar, outcome)
            if outcome.reason == "binary":
                skips.binary += 1
            else:
                if skips.text < SKIPPED_NAMED:
                    msg.error(outcome.path, f"skipped: {outcome.reason}")
                skips.text += 1
        else:
            report.errors.append((outcome.name, outcome.message))
            msg.error(outcome.name, outcome.message)
    return report, skips


def _unshow(bar, skipped: Skipped) -> None:  # noqa: ANN001
    """Takes a skipped file out of the progress bar: it measures what is counted."""
    if bar is None or bar.disable:
        return
    with _BAR_LOCK:
        bar.lexmill_skipped = getattr(bar, "lexmill_skipped", 0) + skipped.size
        if bar.total is not None:
            bar.total = max(bar.total - skipped.size, 0)
        bar.n = max(bar.n - skipped.read, 0)
    bar.refresh()


_BAR_LOCK = threading.Lock()


def _size_ahead(args: argparse.Namespace, bar) -> None:  # noqa: ANN001
    """Sizes a walk too long to look ahead on, in a second walk on a thread, so the bar
    gets a total (and a percentage) once it is known. Listing and stat are cheap next to
    reading; a list from standard input cannot be read twice and keeps the bar open."""
    if STDIN in args.inputs or args.files_from == STDIN:
        return

    def walk() -> None:
        walker = _walker(args)
        total = 0
        try:
            sources = walker.sources(args.inputs)
            if args.files_from is not None:
                sources = chain(
                    sources, walker.sources(names_from(args.files_from, args.null), listed=True)
                )
            for item in sources:
                if isinstance(item, Source):
                    total += item.size
        except Exception:  # noqa: BLE001 - the counting walk reports every problem
            return
        with _BAR_LOCK:
            bar.total = max(total - getattr(bar, "lexmill_skipped", 0), bar.n)

    threading.Thread(target=walk, name="lexmill-size", daemon=True).start()


def _summarise_skips(skips: _Skips, msg: Messages, args: argparse.Namespace) -> None:
    if skips.text > SKIPPED_NAMED:
        more = skips.text - SKIPPED_NAMED
        msg.say(
            f"skipped {more} more undecodable file{'s' if more != 1 else ''} "
            "(--decode-errors replace or skip counts them)"
        )
    if skips.binary:
        # Say where the files came from: a list from git ls-files is not "directories".
        walked = any(os.path.isdir(i) or not os.path.lexists(i) for i in args.inputs)
        where = (
            " or ".join(
                [
                    *(["found in directories"] if walked else []),
                    *(["listed in --files-from"] if args.files_from is not None else []),
                ]
            )
            or "found in directories"
        )
        msg.say(
            f"skipped {skips.binary} binary file{'s' if skips.binary != 1 else ''} {where} "
            "(name a file on the command line to count it anyway)"
        )


def _absolute_folder(args: argparse.Namespace) -> str | None:
    """The one folder the user named by an absolute path, if that is the only input: its
    files are shown relative to it rather than each with the whole path again."""
    if args.files_from is not None or len(args.inputs) != 1:
        return None
    (given,) = args.inputs
    return given.rstrip("/") or None if os.path.isabs(given) and os.path.isdir(given) else None


def _write_report(args: argparse.Namespace, report: Report, out: Stdout) -> None:
    if args.compare is not None:
        out.write(compare.render(report, args.compare_names, args.format).encode("utf-8"))
        return
    if args.quiet:
        out.write(f"{report.total.tokens}\n".encode())
        return
    if args.tree:
        tree = render_tree(report.rows, args.format, args.min_tokens, args.min_percent)
        out.write(tree.encode("utf-8"))
        return
    view = View(
        fmt=args.format,
        sort=args.sort,
        top=args.top,
        by_extension=args.by_extension,
        unit="words" if report.tokenizer.get("kind") == "words" else "tokens",
        base=_absolute_folder(args),
    )
    text = render(report, view)
    if text:
        out.write(text.encode("utf-8"))


# -- budget


def _budget(max_tokens: int | None, report: Report, msg: Messages) -> int:
    total = report.total.tokens
    if max_tokens is not None and total > max_tokens:
        msg.say(f"total of {total} tokens is over the budget of {max_tokens}")
        return EXIT_BUDGET
    return EXIT_INPUT if report.errors else EXIT_OK
