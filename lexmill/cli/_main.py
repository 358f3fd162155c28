"""The ``lexmill`` entry point: the parser, the commands, and the one place failures end.

Each command is a module with ``add_parser(s)`` and ``run(args, msg, out)``; this module
only wires them and maps what escapes a command to one message and a documented status,
never a traceback for an expected failure: a user piping output into ``head``, into
``/dev/full`` or into a closed descriptor gets the same contract. An exception that is
not one of these is a fault in lexmill and is left to show itself.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import sys
from collections.abc import Sequence
from typing import NoReturn

from lexmill import __version__
from lexmill.cli import budgets, compress, count
from lexmill.cli._exit import (
    EXIT_BROKEN_PIPE,
    EXIT_CODES_HELP,
    EXIT_INPUT,
    EXIT_INTERRUPTED,
    EXIT_OUTPUT,
    EXIT_USAGE,
)
from lexmill.cli._streams import Messages, OutputError, Stdout

MAIN_EPILOG = f"""\
examples:
  lexmill count .                               a repository, as git sees it
  lexmill count --hf tokenizer.json 'src/**/*.py'
  git ls-files -z | lexmill count --files-from - -0
  lexmill count --by-extension --sort tokens .
  lexmill compress --stats notes.md -o notes.min.md
  lexmill decompress notes.min.md
  lexmill truncate --max-tokens 8000 notes.md > prompt.md
  lexmill split --max-tokens 512 --out-dir chunks/ book.txt
  echo 'Hello, world!' | lexmill tokens

{EXIT_CODES_HELP}"""


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line and where to read more: the usage block argparse prints
    first is eleven lines that bury the one that says what is wrong."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")

    def parse_args(self, args=None, namespace=None):  # noqa: ANN001, ANN201
        # A word the command does not know is reported by the command, whose help has
        # the options, rather than by the top level.
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            owner = getattr(parsed, "subparser", None) or self
            owner.error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed


# Options that take a number: a negative one is the user's mistake to be told about, but
# argparse reads "-1" as an option (because -0 is one) and says "expected one argument".
_NUMBER_OPTIONS = frozenset({"--top", "--max-tokens", "-j", "--jobs"})
_NEGATIVE = re.compile(r"-[0-9][0-9_.]*")


def _join_negative_numbers(argv: Sequence[str]) -> list[str]:
    out: list[str] = []
    for word in argv:
        if out and out[-1] in _NUMBER_OPTIONS and _NEGATIVE.fullmatch(word):
            out[-1] = f"{out[-1]}={word}"
        else:
            out.append(word)
    return out


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="lexmill",
        description="Measure and cut the token cost of text.",
        epilog=MAIN_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"lexmill {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    count.add_parser(commands)
    compress.add_parsers(commands)
    budgets.add_parsers(commands)
    return parser


_RUN = {
    "count": count.run,
    "compress": compress.run,
    "decompress": compress.run,
    "truncate": budgets.run,
    "split": budgets.run,
    "tokens": budgets.run,
}


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived; raised like KeyboardInterrupt so that cleanups run."""

    def __init__(self, signum: int) -> None:
        self.signum = signum
        self.name = {signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}.get(signum, "stopped")
        super().__init__(self.name)


def _raise_terminated(signum: int, frame: object) -> None:
    raise Terminated(signum)


def _terminate_as_exception() -> None:
    """Turns SIGTERM and SIGHUP into an exception, as Ctrl-C is: the default action
    would end the process at once and leave an ``-o`` file's temporary copy behind."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(signum) == signal.SIG_DFL:
                signal.signal(signum, _raise_terminated)
        except (ValueError, OSError):
            pass  # not the main thread, or a platform without the signal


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
        _terminate_as_exception()
        args = parser.parse_args(_join_negative_numbers(sys.argv[1:] if argv is None else argv))
        return _RUN[args.command](args, msg, out)
    except Terminated as exc:
        msg.say(exc.name)
        return 128 + exc.signum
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
