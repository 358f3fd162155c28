"""``lexmill compress`` and ``lexmill decompress``: prose in, shorter (or longer) prose out.

The text streams through line by line (``lexmill._compress`` keeps code fences, blank
lines and indentation), so memory stays flat; the input's first block is checked before
the output is opened, and ``-o`` replaces its file only when the new text is complete.
With ``--stats`` the same piece counter as ``count`` measures the text going in and out.
"""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable, Iterable, Iterator

from lexmill._compress import compress_lines, decompress_lines, lines_of, refused_kind
from lexmill.cli._counting import PieceCounter
from lexmill.cli._exit import EXIT_INPUT, EXIT_OK, EXIT_TOKENIZER, TRANSFORM_EXIT_CODES_HELP
from lexmill.cli._inputs import NotUtf8Error, document_hint, open_source, utf8_pieces
from lexmill.cli._options import add_decode_option, add_text_command
from lexmill.cli._streams import AtomicFile, Messages, Stdout, held_signals, reason
from lexmill.cli._tokenizers import LoadedTokenizer, choice_of, load_or_report
from lexmill.cli._tokenizers import add_options as add_tokenizer_options
from lexmill.cli._types import STDIN, Source

COMPRESS_EPILOG = f"""\
The compressed text goes to standard output (or to -o FILE, replaced only once the new
text is complete). Prose is compressed a line at a time: Markdown code blocks (fenced
or indented) and `inline code` are left untouched, leading indentation stays and a run
of blank lines becomes one blank line; a phrase is replaced between blanks, at the start
of a sentence (keeping its capital) and before punctuation where the short form fits.
--squeeze-all squeezes all whitespace of the whole text instead. Files whose extension
marks code or data (.py, .json, .yaml, .csv, ...) are refused unless --force. With
--stats, bytes and tokens before and after are printed to standard error when the text
goes to standard output, and to standard output when it goes to a file.

examples:
  lexmill compress prompt.md > prompt.min.md
  lexmill compress --stats prompt.md -o prompt.min.md
  echo 'as soon as possible' | lexmill compress

{TRANSFORM_EXIT_CODES_HELP}"""

DECOMPRESS_EPILOG = f"""\
Puts the long phrases back where a short form stands between blanks, outside code.
It is not an exact inverse of compress: squeezed whitespace is not restored, and
ordinary words that equal a short form (such as 'to' or 'and') are expanded too. When
the output may not be the original text, a note on standard error says so.

examples:
  lexmill decompress prompt.min.md
  lexmill compress notes.md | lexmill decompress -o notes.readable.md

{TRANSFORM_EXIT_CODES_HELP}"""


def add_parsers(commands: argparse._SubParsersAction) -> None:
    for name, verb, epilog in (
        ("compress", "shorten wordy phrases and squeeze whitespace", COMPRESS_EPILOG),
        ("decompress", "put the long phrases back", DECOMPRESS_EPILOG),
    ):
        # Every word that is not an option lands in input (see run).
        p = add_text_command(commands, name, verb, epilog, inputs="*")
        p.add_argument("-o", "--output", metavar="FILE", help="write the text here, not stdout")
        p.add_argument(
            "--force",
            action="store_true",
            help="transform a file even if its extension marks code or data",
        )
        add_decode_option(p, walks=False)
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
            add_tokenizer_options(p)


def _stats_table(before: tuple[int, int], after: tuple[int, int]) -> str:
    from tabulate import tabulate

    def pct(old: int, new: int) -> str:
        return f"{(old - new) * 100 / old:.1f}%" if old else "-"

    rows = [
        ["before", f"{before[0]:,}", f"{before[1]:,}"],
        ["after", f"{after[0]:,}", f"{after[1]:,}"],
        ["saved", f"{before[0] - after[0]:,}", f"{before[1] - after[1]:,}"],
        ["saved %", pct(before[0], after[0]), pct(before[1], after[1])],
    ]
    return tabulate(
        rows,
        headers=["", "bytes", "tokens"],
        tablefmt="simple",
        colalign=("left", "right", "right"),
        disable_numparse=True,
    )


def run(args: argparse.Namespace, msg: Messages, out: Stdout) -> int:
    compressing = args.command == "compress"
    if len(args.input) > 1:
        args.subparser.error(
            f"takes one input, got {len(args.input)}; run it once per file "
            f'(for f in ...; do lexmill {args.command} "$f" -o "$f.out"; done)'
        )
    args.input = args.input[0] if args.input else STDIN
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

    tok: LoadedTokenizer | None = None
    if compressing:
        choice = choice_of(args, args.subparser)
        if args.stats:
            tok = load_or_report(choice, msg)
            if tok is None:
                return EXIT_TOKENIZER
        elif choice.any:
            msg.say("note: a tokenizer option has no effect without --stats")

    import lexmill_core

    engine = lexmill_core.Compressor()
    to_file = args.output is not None and args.output != STDIN
    try:
        stream = open_source(source)
    except OSError as exc:
        msg.error(source.path, f"cannot read: {reason(exc)}")
        return EXIT_INPUT

    before = PieceCounter(tok.counter) if tok is not None else None
    after = PieceCounter(tok.counter) if tok is not None else None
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
            with held_signals():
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
        msg.error(source.path, exc.describe() + document_hint(source.path))
        return EXIT_INPUT
    except BrokenPipeError:
        raise
    except OSError as exc:
        msg.error(source.path, f"cannot read: {reason(exc)}")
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
        table = _stats_table((before.size, _finish(before)), (after.size, _finish(after)))
        if to_file:
            out.write((table + "\n").encode("utf-8"))
        elif msg.stream is not None:
            print(table, file=msg.stream, flush=True)
    return EXIT_OK


def _finish(pc: PieceCounter) -> int:
    pc.finish()
    return pc.total()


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
