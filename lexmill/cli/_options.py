"""Argument types and options that more than one command takes."""

from __future__ import annotations

import argparse

from lexmill.cli._inputs import DECODE_MODES
from lexmill.cli._types import STDIN


def add_text_command(
    commands: argparse._SubParsersAction,
    name: str,
    verb: str,
    epilog: str,
    *,
    inputs: str = "?",
) -> argparse.ArgumentParser:
    """A command that reads a text: a file, or standard input by default.

    ``inputs="*"`` takes every word that is not an option, so that the command can give a
    second input a message of its own rather than argparse's top-level usage.
    """
    p = commands.add_parser(
        name,
        help=verb,
        description=f"{verb[0].upper()}{verb[1:]}.",
        epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.set_defaults(subparser=p)
    p.add_argument(
        "input",
        nargs=inputs,
        **({"default": STDIN} if inputs == "?" else {}),
        metavar="INPUT",
        help="a file, or - (default)",
    )
    return p


def _whole_number(minimum: int, text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < minimum:
        raise argparse.ArgumentTypeError(f"must be {minimum} or more: {text}")
    return value


def positive(text: str) -> int:
    return _whole_number(1, text)


def non_negative(text: str) -> int:
    return _whole_number(0, text)


def add_decode_option(
    parser: argparse.ArgumentParser | argparse._ArgumentGroup, walks: bool = True
) -> None:
    strict = (
        "a named file fails, a file found by walking is skipped with a note"
        if walks
        else "the input fails"
    )
    parser.add_argument(
        "--decode-errors",
        choices=DECODE_MODES,
        default=None,
        help=f"what to do with bytes that are not valid UTF-8: strict (default: {strict}), "
        "replace (with U+FFFD) or skip (drop them)",
    )
