"""``lexmill truncate``, ``lexmill split`` and ``lexmill tokens``: text fitted to a budget.

Each reads one input whole (a file or standard input) and hands it to the tokenizer's
own methods, so the command line cuts exactly where the API does: a truncation is a
piece of the input, never a decode of sliced ids; chunks tile the input; offsets are
the API's. Output files are written through ``AtomicFile`` and so replaced only when
complete.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import TYPE_CHECKING

from lexmill.cli._exit import EXIT_CODES_HELP, EXIT_INPUT, EXIT_OK, EXIT_TOKENIZER
from lexmill.cli._inputs import NotUtf8Error, open_source, utf8_pieces
from lexmill.cli._options import add_decode_option, add_text_command, non_negative, positive
from lexmill.cli._output import shown
from lexmill.cli._streams import AtomicFile, Messages, OutputError, Stdout, reason
from lexmill.cli._tokenizers import ExactCounter, choice_of, load_or_report
from lexmill.cli._tokenizers import add_options as add_tokenizer_options
from lexmill.cli._types import STDIN, Source

if TYPE_CHECKING:
    import lexmill

TRUNCATE_EPILOG = f"""\
The result is the longest piece of the input whose own count, marker included, is at
most N tokens: its beginning (--side end, the default), its end (--side start), or
both ends around --marker (--side middle). It is always a piece of the input, never a
broken character. An input that fits is written unchanged.

examples:
  lexmill truncate --max-tokens 8000 notes.md > prompt.md
  lexmill truncate --max-tokens 500 --side start --model gpt-4o log.txt
  lexmill truncate --max-tokens 2000 --side middle --marker $'\\n[...]\\n' report.md -o short.md

{EXIT_CODES_HELP}"""

SPLIT_EPILOG = f"""\
The chunks tile the input: chunk N starts where chunk N-1 ends, less the overlap, and
each counts at most N tokens on its own. A chunk ends at a paragraph break (or the
named --prefer boundary) when one lies in the last quarter of the budget. The files
are DIR/chunk-00001.txt and so on, with DIR/manifest.json listing each file's character
offsets in the input (start, end) and its tokens.

examples:
  lexmill split --max-tokens 512 --out-dir chunks/ book.txt
  lexmill split --max-tokens 1000 --overlap 100 --prefer sentence --out-dir out/ notes.md

{EXIT_CODES_HELP}"""

TOKENS_EPILOG = f"""\
Shows how the input is cut into tokens: on a terminal the tokens are coloured
alternately (NO_COLOR, or --color never, turns that off); elsewhere each token is a
line with its index, id and text. --format json gives each token's id, its bytes in
hexadecimal, its text and its start and end offsets in characters.

examples:
  echo 'Hello, world!' | lexmill tokens
  lexmill tokens --model gpt-4 --format json prompt.txt

{EXIT_CODES_HELP}"""


def add_parsers(commands: argparse._SubParsersAction) -> None:
    p = _parser(commands, "truncate", "cut text to fit a token budget", TRUNCATE_EPILOG)
    p.add_argument("--side", choices=("end", "start", "middle"), default="end",
                   help="what goes: the end (default), the start, or the middle")  # fmt: skip
    p.add_argument("--marker", default="", help="text put where the cut was (counted too)")
    p.add_argument("-o", "--output", metavar="FILE", help="write the text here, not stdout")

    p = _parser(commands, "split", "cut text into chunks within a token budget", SPLIT_EPILOG)
    p.add_argument(
        "--overlap",
        type=non_negative,
        default=0,
        metavar="K",
        help="repeat about K tokens of each chunk at the start of the next (default 0)",
    )
    p.add_argument(
        "--prefer",
        choices=("paragraph", "line", "sentence", "token"),
        default="paragraph",
        help="the boundary a chunk prefers to end at (default paragraph)",
    )
    p.add_argument("--out-dir", required=True, metavar="DIR", help="where the chunks go")

    p = _parser(commands, "tokens", "show the tokens of a text", TOKENS_EPILOG, budget=False)
    p.add_argument("--format", choices=("text", "json"), default="text")
    p.add_argument(
        "--color",
        choices=("auto", "always", "never"),
        default="auto",
        help="colour the tokens: auto (default) on a terminal unless NO_COLOR is set",
    )


def _parser(
    commands: argparse._SubParsersAction, name: str, verb: str, epilog: str, budget: bool = True
) -> argparse.ArgumentParser:
    p = add_text_command(commands, name, verb, epilog)
    if budget:
        p.add_argument("--max-tokens", type=positive, required=True, metavar="N", help="the budget")
    add_tokenizer_options(p)
    add_decode_option(p)
    return p


def run(args: argparse.Namespace, msg: Messages, out: Stdout) -> int:
    loaded = load_or_report(choice_of(args, args.subparser), msg)
    if loaded is None:
        return EXIT_TOKENIZER
    if not isinstance(loaded.counter, ExactCounter):
        msg.say(f"{args.command} needs a model's tokenizer, not --words")
        return EXIT_TOKENIZER
    tok = loaded.counter.tokenizer
    text = _read(args.input, args.decode_errors, msg)
    if text is None:
        return EXIT_INPUT
    if args.command == "truncate":
        return _truncate(args, tok, text, msg, out)
    if args.command == "split":
        return _split(args, tok, text, loaded.describe(), msg)
    return _tokens(args, tok, text, out)


def _read(name: str, decode_errors: str | None, msg: Messages) -> str | None:
    source = Source(name)
    if not source.is_stdin and os.path.isdir(name):
        msg.error(name, "is a directory")
        return None
    try:
        stream = open_source(source)
    except OSError as exc:
        msg.error(name, f"cannot read: {reason(exc)}")
        return None
    try:
        return b"".join(utf8_pieces(stream, decode_errors or "strict")).decode("utf-8")
    except NotUtf8Error as exc:
        msg.error(source.path, exc.describe())
        return None
    except OSError as exc:
        msg.error(source.path, f"cannot read: {reason(exc)}")
        return None
    finally:
        if not source.is_stdin:
            stream.close()


def _truncate(
    args: argparse.Namespace, tok: lexmill.Tokenizer, text: str, msg: Messages, out: Stdout
) -> int:
    try:
        result = tok.truncate(text, args.max_tokens, side=args.side, marker=args.marker)
    except ValueError as exc:
        msg.say(str(exc))
        return EXIT_INPUT
    data = result.encode("utf-8")
    if args.output is None or args.output == STDIN:
        out.write(data)
        return EXIT_OK
    sink = AtomicFile(args.output)
    try:
        sink.write(data)
        sink.commit()
    finally:
        sink.discard()
    return EXIT_OK


def _split(
    args: argparse.Namespace,
    tok: lexmill.Tokenizer,
    text: str,
    tokenizer: dict[str, object],
    msg: Messages,
) -> int:
    if args.overlap >= args.max_tokens:
        args.subparser.error("--overlap must be less than --max-tokens")
    try:
        chunks = tok.split(text, args.max_tokens, overlap=args.overlap, prefer=args.prefer)
    except ValueError as exc:
        msg.say(str(exc))
        return EXIT_INPUT
    try:
        os.makedirs(args.out_dir, exist_ok=True)
    except OSError as exc:
        raise OutputError(f"{shown(args.out_dir)}: cannot create: {reason(exc)}") from None
    width = max(5, len(str(len(chunks))))
    entries = []
    for index, chunk in enumerate(chunks, 1):
        name = f"chunk-{index:0{width}d}.txt"
        _write(os.path.join(args.out_dir, name), chunk.text.encode("utf-8"))
        entries.append(
            {
                "index": index,
                "file": name,
                "start": chunk.start,
                "end": chunk.end,
                "tokens": chunk.tokens,
            }  # fmt: skip
        )
    manifest = {
        "input": args.input,
        "tokenizer": tokenizer,
        "max_tokens": args.max_tokens,
        "overlap": args.overlap,
        "prefer": args.prefer,
        "offsets": "characters",
        "chunks": entries,
    }
    document = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
    _write(os.path.join(args.out_dir, "manifest.json"), document.encode("utf-8"))
    return EXIT_OK


def _write(path: str, data: bytes) -> None:
    sink = AtomicFile(path)
    try:
        sink.write(data)
        sink.commit()
    finally:
        sink.discard()


# Background colours that alternate on a terminal; text keeps its own colour.
_SHADES = ("\x1b[48;5;153m\x1b[30m", "\x1b[48;5;223m\x1b[30m")
_RESET = "\x1b[0m"


def _use_color(mode: str) -> bool:
    if mode != "auto":
        return mode == "always"
    if os.environ.get("NO_COLOR"):
        return False
    return sys.stdout is not None and sys.stdout.isatty()


def _tokens(args: argparse.Namespace, tok: lexmill.Tokenizer, text: str, out: Stdout) -> int:
    ids, starts = tok.encode_with_offsets(text)
    ends = [*starts[1:], len(text)]
    if args.format == "json":
        doc = {
            "count": len(ids),
            "tokens": [
                {
                    "id": i,
                    "bytes": tok.id_to_token(i).hex(),
                    "text": text[a:b],
                    "start": a,
                    "end": b,
                }
                for i, a, b in zip(ids, starts, ends, strict=True)
            ],
        }
        out.write((json.dumps(doc, ensure_ascii=False) + "\n").encode("utf-8"))
        return EXIT_OK
    if _use_color(args.color):
        parts = []
        for k, (a, b) in enumerate(zip(starts, ends, strict=True)):
            piece = text[a:b]
            # A line break ends the colour first, so no shade runs to the screen's edge.
            shade = _SHADES[k % 2]
            parts.append(shade + piece.replace("\n", f"{_RESET}\n{shade}") + _RESET)
        out.write(("".join(parts) + "\n").encode("utf-8", "backslashreplace"))
        return EXIT_OK
    lines = [
        f"{k}\t{i}\t{json.dumps(text[a:b], ensure_ascii=False)}"
        for k, (i, a, b) in enumerate(zip(ids, starts, ends, strict=True))
    ]
    out.write(("\n".join(lines) + "\n" if lines else "").encode("utf-8"))
    return EXIT_OK
