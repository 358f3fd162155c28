"""`lexmill compress` and `decompress` on structured text: code, indentation, paragraphs."""

from __future__ import annotations

import pytest
import ref_compressor
from cli_run import EXIT_INPUT, assert_clean_failure, lexmill, lexmill_bytes
from hypothesis import given, settings
from hypothesis import strategies as st

INVERSE_NOTE = b"lexmill: note: decompress is not an exact inverse of compress"


def _line(text: bytes) -> bytes:
    """What the engine makes of one line of prose."""
    return ref_compressor.compress(text)


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        # Fenced code passes untouched, with ``` and ~~~ fences, unclosed to the end.
        (
            b"Text in order to go.\n```py\nif a  and b:\n    x = 'as well as'\n```\nEnd.\n",
            b"Text to go.\n```py\nif a  and b:\n    x = 'as well as'\n```\nEnd.\n",
        ),
        (b"~~~\n  as well as  \n\n\n~~~\n", b"~~~\n  as well as  \n\n\n~~~\n"),
        (b"a\n````\nx  y\n```\nstill  code\n", b"a\n````\nx  y\n```\nstill  code\n"),
        # Inline code stays as written; the prose around it is compressed, the span
        # counting as a word between blanks.
        (
            b"Use `a  as well as b` as well as ``x ` y`` now.\n",
            b"Use `a  as well as b` and ``x ` y`` now.\n",
        ),
        (b"a lone ` tick as well as  more\n", b"a lone ` tick and more\n"),
        # Indentation stays, inner runs of blanks are squeezed.
        (
            b"- item as well as   more\n    - nested  in order to x\n",
            b"- item and more\n    - nested to x\n",
        ),
        (b"\tTabbed   line\n", b"\tTabbed line\n"),
        # A run of blank lines is one blank line; blank lines at both ends go.
        (b"\n\n \nOne.\n\n\n\t\nTwo.\n\n\n", b"One.\n\nTwo.\n"),
        (b"One.\r\n\r\n\r\nTwo.\r\n", b"One.\r\n\r\nTwo.\r\n"),
        (b"no final line break  ", b"no final line break"),
        (b"", b""),
    ],
    ids=[
        "fence",
        "tilde-fence",
        "unclosed-fence",
        "inline-code",
        "lone-backtick",
        "indentation",
        "tab-indent",
        "paragraphs",
        "crlf",
        "no-final-newline",
        "empty",
    ],
)
def test_compress_keeps_structure(tmp_path, given, expected):
    assert lexmill_bytes("compress", stdin=given).stdout == expected
    src = tmp_path / "notes.md"
    src.write_bytes(given)
    assert lexmill_bytes("compress", src).stdout == expected


def test_prose_lines_compress_as_the_engine_does():
    # Lower-case phrases between blanks are the engine's job; the cases it misses (a
    # capital at a sentence start, punctuation after, "a large number of the") are below.
    lines = [
        b"so please note that   we did this in order to make sure that it works",
        b"for your information the application development team will call as soon as possible",
        b"if it fails, due to the fact that a large number of libraries",
    ]
    text = b"\n".join(lines) + b"\n"
    assert lexmill_bytes("compress", stdin=text).stdout == b"".join(
        _line(line) + b"\n" for line in lines
    )


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        # A phrase opening a sentence keeps its capital.
        (b"In the event that it fails, stop.\n", b"If it fails, stop.\n"),
        (b"Done. Due to the fact that it broke, we left.\n", b"Done. Because it broke, we left.\n"),
        (b"- In order to go, run it.\n", b"- To go, run it.\n"),
        (b"1. Please note that   it works.\n", b"1. Note: it works.\n"),
        (b"In addition, we go.\n", b"Also, we go.\n"),
        (b"For your information the cache is shared.\n", b"FYI the cache is shared.\n"),
        # Before punctuation where the short form can end a clause...
        (b"We rebuilt the libraries.\n", b"We rebuilt the libs.\n"),
        (b"Call as soon as possible, and at this point in time!\n", b"Call ASAP, and now!\n"),
        (b"At this point in time, no.\n", b"Now, no.\n"),
        # ...and not where it cannot: "make sure that." is not "ensure."
        (b"We did make sure that.\n", b"We did make sure that.\n"),
        (b"In order to; then\n", b"In order to; then\n"),
        # A capital in mid-sentence is a name or a title, not a sentence start.
        (b"See In Order To Go and In the event that\n",) * 2,
        # "a large number of the" is "many of the", not "many the".
        (
            b"a large number of the requirements and A large number of the docs\n",
            b"many of the reqs and A large number of the docs\n",
        ),
        (b"A large number of the tests fail.\n", b"Many of the tests fail.\n"),
        # Indented code blocks pass untouched, blank lines inside them too...
        (
            b"Text in order to go.\n\n    x  =  1  # as well as\n\n"
            b"    y  =  2\nEnd in order to go.\n",
            b"Text to go.\n\n    x  =  1  # as well as\n\n    y  =  2\nEnd to go.\n",
        ),
        (b"    first  line is code\n", b"    first  line is code\n"),
        # ...but an indented line continuing a paragraph or a list item is prose.
        (b"Text  here\n    more  as well as that\n", b"Text here\n    more and that\n"),
        (
            b"- item\n\n    continued  as well as that\n",
            b"- item\n\n    continued and that\n",
        ),
    ],
)
def test_compress_rewrites_what_the_engine_misses(given, expected):
    assert lexmill_bytes("compress", stdin=given).stdout == expected


@pytest.mark.parametrize(
    "original",
    [
        b"In the event that it fails, stop.\n",
        b"Due to the fact that a large number of the requirements changed, so we rebuilt\n"
        b"the libraries.\n",
        b"Text in order to go.\n\n    x  =  1  # as well as\n",
        b"Done. For your information the cache is shared at this point in time.\n",
    ],
)
def test_decompress_undoes_those_rewrites(original):
    compressed = lexmill_bytes("compress", stdin=original).stdout
    assert compressed != original
    assert lexmill_bytes("decompress", stdin=compressed).stdout == original


def test_the_phrase_table_holds_the_engine_rows():
    from lexmill._compress import PHRASES
    from lexmill_core import Compressor

    engine = Compressor()
    rows = [(long, short) for long, short, _ in PHRASES if long != "a large number of the"]
    assert len(rows) == 23
    for long, short in rows:
        assert engine.compress(f"x {long} y") == f"x {short} y"


def test_squeeze_all_is_the_engine_on_the_whole_text():
    text = b"  a\n\n\n    b  as well as\n```\nc   d\n```\n"
    assert lexmill_bytes("compress", "--squeeze-all", stdin=text).stdout == (
        ref_compressor.compress(text) + b"\n"
    )


@pytest.mark.parametrize("name", ["a.py", "b.JSON", "c.yaml", "d.csv", "e.tsv", "Makefile"])
@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_code_and_data_files_are_refused_unless_forced(tmp_path, name, command):
    src = tmp_path / name
    src.write_bytes(b"x  =  1 as well as 2\n")
    proc = lexmill(command, src)
    assert_clean_failure(proc, EXIT_INPUT, "is code or data", "--force")
    assert proc.stdout == ""
    forced = lexmill(command, "--force", src)
    assert forced.returncode == 0 and forced.stdout


@pytest.mark.parametrize(
    ("given", "expected", "noted"),
    [
        # Compressing the output gives the input back, but so does the input itself:
        # "and" may have been "and" all along.
        (b"if a and b\n", b"if a as well as b\n", True),
        # Nothing to expand: the output is the input, no note.
        (b"plain text\n", b"plain text\n", False),
        # Code is left alone by decompress too.
        (b"```\nx and y\n```\nsee `a and b`\n", b"```\nx and y\n```\nsee `a and b`\n", False),
        # Squeezed whitespace cannot come back; "to" expands although it was a plain word.
        (b"go to bed\n", b"go in order to bed\n", True),
    ],
)
def test_decompress_says_when_it_may_not_be_the_original(given, expected, noted):
    proc = lexmill_bytes("decompress", stdin=given)
    assert proc.returncode == 0
    assert proc.stdout == expected
    assert proc.stderr.startswith(INVERSE_NOTE) == noted
    assert proc.stderr.count(b"\n") == int(noted)


def test_round_trip_of_a_markdown_file(tmp_path):
    doc = (
        b"# Notes\n\nWe did this in order to make sure that it works.\n\n"
        b"```sh\nmake  all\n```\n\n    indented  block stays indented\n"
    )
    compressed = lexmill_bytes("compress", stdin=doc).stdout
    assert b"```sh\nmake  all\n```\n" in compressed
    # an indented code block is code, like a fenced one
    assert b"\n\n    indented  block stays indented\n" in compressed
    back = lexmill_bytes("decompress", stdin=compressed)
    assert back.stdout == doc


# --------------------------------------------------------------------------
# Invariants on generated Markdown

_WORDS = ["as", "well", "in", "order", "to", "the", "application", "x", "Note", "and", "  ", "\t"]
_prose = st.lists(st.sampled_from(_WORDS), min_size=1, max_size=8).map(" ".join)
_code = st.lists(st.sampled_from([*_WORDS, "`", "``"]), max_size=4).map(" ".join)
_block = st.one_of(
    st.tuples(st.just("prose"), st.sampled_from(["", "  ", "    ", "\t", "- "]), _prose),
    st.tuples(st.just("span"), _prose, _code.filter(lambda c: "`" not in c and c.strip())),
    st.tuples(st.just("fence"), st.sampled_from(["```", "~~~", "````"]), _code),
    st.tuples(st.just("blank"), st.sampled_from(["", " ", "\t"]), st.integers(1, 4)),
)


@settings(max_examples=200, deadline=None)
@given(blocks=st.lists(_block, max_size=12))
def test_generated_markdown_keeps_its_structure(blocks):
    from lexmill._compress import compress_lines, lines_of
    from lexmill_core import Compressor

    lines: list[str] = []
    fences: list[str] = []
    spans: list[str] = []
    indents: list[str] = []
    for kind, a, b in blocks:
        if kind == "prose":
            lines.append(f"{a}{b.strip() or 'w'} end\n")
            indents.append(a[: len(a) - len(a.lstrip(" \t"))])
        elif kind == "span":
            span = f"`{b}`"
            lines.append(f"{a.strip() or 'w'} {span} as well as\n")
            spans.append(span)
        elif kind == "fence":
            fence = f"{a}\n{b}\n\n{b}  \n{a}\n"
            lines.append(fence)
            fences.append(fence)
        else:
            lines.extend([f"{a}\n"] * b)
    text = "".join(lines)
    out = "".join(compress_lines(lines_of([text.encode()]), Compressor().compress))

    for fence in fences:
        assert fence in out  # code blocks pass through byte for byte
    for span in spans:
        assert span in out
    outside = out
    for fence in fences:
        outside = outside.replace(fence, "\0\n")
    assert "\n\n\n" not in outside  # a run of blank lines is one blank line
    assert not outside.startswith("\n")
    out_lines = [line for line in outside.split("\n") if line.strip() and "\0" not in line]
    assert [
        line[: len(line) - len(line.lstrip(" \t"))] for line in out_lines if line.endswith(" end")
    ] == [i for i in indents]
