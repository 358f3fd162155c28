"""Compressor: phrase table behaviour of compress and decompress against the pure-Python model."""

from __future__ import annotations

from pathlib import Path

import pytest
import ref_compressor
from conftest import SANITIZED, run_isolated
from hypothesis import given, settings
from hypothesis import strategies as st
from ref_compressor import ABBREV_LIST

import lexmill_core
from lexmill_core import Compressor

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"


def _native(method: str):
    comp = Compressor()

    def run(data: bytes) -> bytes:
        return getattr(comp, method)(data.decode("utf-8")).encode("utf-8")

    return run


# The model runs every table too, which keeps it honest against the hand-worked results.
IMPLEMENTATIONS = {
    "native": (_native("compress"), _native("decompress")),
    "model": (ref_compressor.compress, ref_compressor.decompress),
}


# ---------------------------------------------------------------------------------------------
# Worked examples

COMPRESS_CASES = [
    ("", ""),
    (" ", ""),
    ("\t", ""),
    ("\r\n", ""),
    ("\t \r\n ", ""),
    ("x", "x"),
    ("no phrase here, just words.", "no phrase here, just words."),
    ("a\t\tb", "a b"),
    ("a\r\n\r\nb", "a\nb"),
    ("a\rb", "a\nb"),
    ("a \r\n b", "a \n b"),
    ("  hello \r\n\r\n world  ", "hello \n world"),
    ("as soon as possible", "ASAP"),
    ("as soon as possible.", "as soon as possible."),
    ("done\nas soon as possible", "done\nas soon as possible"),
    ("as\tsoon  as   possible", "ASAP"),
    ("as soon\nas possible", "as soon\nas possible"),
    ("For your information, see below", "For your information, see below"),
    ("at this point in time", "now"),
    (" a large number of  ", "many"),
    (
        "please note that we need this as soon as possible.",
        "note: we need this as soon as possible.",
    ),
    ("thank you for your help", "thanks for your help"),
    ("I said thank you for your help", "I said thanks for your help"),
    ("in addition, the library is fine", "also, the lib is fine"),
    ("the libraries and the library", "the libs and the lib"),
    ("with respect to the requirements of the application", "about the reqs of the app"),
    ("software development in the event that it fails", "software dev if it fails"),
    ("a large number of the libraries", "many the libs"),
    ("by the way by the way", "BTW by the way"),
    ("by the way by the way by the way", "BTW by the way BTW"),
    ("BTW by the way", "BTW BTW"),
    ("We did this in order to make sure that it works", "We did this to ensure it works"),
    ("thank you for your information", "thank you FYI"),
    ("we need the application development team", "we need the app dev team"),
    ("due in order to the fact that it rained", "because it rained"),
    ("with respect in order to x", "with respect to x"),
    ("with respect to x", "about x"),
    ("for your information the meeting is at 3pm", "FYI the meeting is at 3pm"),
    ("we talked with respect to money", "we talked about money"),
    ("\x0bx\x0c", "\x0bx\x0c"),
    ("\x00 as soon as possible \x00", "\x00 ASAP \x00"),
    ("\x0bas soon as possible", "\x0bas soon as possible"),
    ("\u00a0as soon as possible\u00a0", "\u00a0as soon as possible\u00a0"),
    ("as soon as possible \u00e9t\u00e9", "ASAP \u00e9t\u00e9"),
]

DECOMPRESS_CASES = [
    ("", ""),
    ("FYI", "FYI"),
    ("x FYI", "x FYI"),
    (" FYI ", " for your information "),
    ("FYI the meeting is at 3pm", "FYI the meeting is at 3pm"),
    ("x ASAP.", "x ASAP."),
    ("x ASAP y", "x as soon as possible y"),
    ("x ASAP\ny", "x ASAP\ny"),
    ("the meeting is ASAP ok", "the meeting is as soon as possible ok"),
    (
        "go to the shop and buy many apples",
        "go in order to the shop as well as buy a large number of apples",
    ),
    ("we talked about money", "we talked with respect in order to money"),
    ("x plus y", "x in addition in order to y"),
    ("x because y", "x due to the fact that y"),
    ("a to to b", "a in order to to b"),
    ("a to to to b", "a in order to to in order to b"),
    ("a  FYI  b", "a  for your information  b"),
    ("we need the app dev team", "we need the application development team"),
    ("We did this to ensure it works", "We did this in order to make sure that it works"),
    ("I said thanks for your help", "I said thank you for your help"),
    (
        "note: the ref is at the info desk",
        "note: the reference is at the information desk",
    ),
    ("it is the app and the lib", "it is the application as well as the lib"),
    ("one about two", "one with respect in order to two"),
    ("I will call you now", "I will call you now"),
    (" also, ok", " in addition, ok"),
    ("the libs and the lib", "the libs as well as the lib"),
    (" \t a\r\n\r\n  b  \x0b", " \t a\r\n\r\n  b  \x0b"),
    ("x\tFYI\ty", "x\tFYI\ty"),
    ("x FYI\u00a0y", "x FYI\u00a0y"),
]


@pytest.mark.parametrize("impl", IMPLEMENTATIONS.keys())
@pytest.mark.parametrize(("text", "expected"), COMPRESS_CASES)
def test_compress_examples(impl: str, text: str, expected: str) -> None:
    compress, _ = IMPLEMENTATIONS[impl]
    assert compress(text.encode()) == expected.encode()


@pytest.mark.parametrize("impl", IMPLEMENTATIONS.keys())
@pytest.mark.parametrize(("text", "expected"), DECOMPRESS_CASES)
def test_decompress_examples(impl: str, text: str, expected: str) -> None:
    _, decompress = IMPLEMENTATIONS[impl]
    assert decompress(text.encode()) == expected.encode()


@pytest.mark.parametrize(("full", "abbr"), ABBREV_LIST, ids=[a.strip() for _, a in ABBREV_LIST])
def test_every_row_in_both_directions(full: bytes, abbr: bytes) -> None:
    comp = Compressor()
    text = ("x" + full.decode() + "y").encode()
    short = ("x" + abbr.decode() + "y").encode()
    assert comp.compress(text) == short.decode()
    assert comp.compress(full.strip()) == abbr.strip().decode()
    # Rows 4 and 5 expand into text that row 18 expands again.
    expanded = comp.decompress(short)
    assert expanded == ref_compressor.decompress(short).decode()
    if b" to " not in full:
        assert expanded == text.decode()


@pytest.mark.parametrize(
    "text",
    [
        "we need the application development team",
        "We did this in order to make sure that it works",
        "I said thank you for your help",
    ],
)
def test_round_trip_inside_text(text: str) -> None:
    comp = Compressor()
    short = comp.compress(text)
    assert short != text
    assert comp.decompress(short) == text


# ---------------------------------------------------------------------------------------------
# Python surface


def test_docstrings() -> None:
    assert not Compressor.__doc__
    assert (
        "Compress text to reduce token count (abbreviation + whitespace pass)"
        in Compressor.compress.__doc__
    )
    assert "Re-expand abbreviations for human readability" in Compressor.decompress.__doc__
    init_doc = [line for line in (Compressor.__init__.__doc__ or "").splitlines() if line.strip()]
    assert len(init_doc) == 1 and init_doc[0].startswith("__init__(")


@pytest.mark.parametrize(
    "call",
    [
        lambda: Compressor(0),
        lambda: Compressor(""),
        lambda: Compressor(None),
        lambda: Compressor(table=[]),
        lambda: Compressor().compress(),
        lambda: Compressor().compress(None),
        lambda: Compressor().compress(3),
        lambda: Compressor().compress("x\ud800"),
        lambda: Compressor().compress(arg0="x"),
        lambda: Compressor().compress(input="x"),
        lambda: Compressor().compress(text="x"),
        lambda: Compressor().decompress(None),
        lambda: Compressor().decompress(["x"]),
        lambda: Compressor().decompress(arg0="x"),
        lambda: Compressor().decompress(input="x"),
        lambda: Compressor().compress("a", "b"),
    ],
)
def test_bad_arguments_raise_type_error(call) -> None:
    with pytest.raises(TypeError):
        call()


def test_registered_in_module() -> None:
    assert lexmill_core.Compressor is Compressor
    with pytest.raises(AttributeError):
        Compressor().abbrev_list  # noqa: B018


@pytest.mark.parametrize("method", ["compress", "decompress"])
def test_bytes_and_bytearray_behave_like_str(method: str) -> None:
    text = "  thank you for the library\t\tat this point in time \u00e9 FYI  \r\n"
    comp = Compressor()
    expected = getattr(comp, method)(text)
    assert getattr(comp, method)(text.encode()) == expected
    assert getattr(comp, method)(bytearray(text.encode())) == expected


# ---------------------------------------------------------------------------------------------
# Generated texts against the model

PHRASES = [full.strip().decode() for full, _ in ABBREV_LIST]
ABBREVIATIONS = [abbr.strip().decode() for _, abbr in ABBREV_LIST]
PHRASE_WORDS = sorted({word for phrase in PHRASES for word in phrase.split()})
PARTIALS = [
    "as soon as",
    "in order",
    "the app",
    "thank you",
    "in addition",
    "the lib",
    "due to",
    "by the",
    "with respect",
    "thanks for your",
    "a large number",
    "FYI.",
    "ASAP,",
    "note",
    "x",
    "\u00e9t\u00e9",
    "日本",
    "😀",
]
# Mostly single spaces, so that phrases stand between spaces often enough to be replaced.
SEPARATORS = [" "] * 16 + [
    "  ",
    "\t",
    " \t ",
    "\n",
    "\r",
    "\r\n",
    "\n\n",
    " \r\n ",
    "\x0b",
    "\x0c",
    "\x00",
    "\u00a0",
    "",
    ",",
    ".",
]
# Bytes that can never be part of well-formed UTF-8, or only as part of a longer sequence.
BAD_BYTES = [b"\xff", b"\xc3", b"\x80", b"\xe6\x97", b"\xed\xa0\x80"]

chunks = st.one_of(
    st.sampled_from(PHRASES),
    st.sampled_from(ABBREVIATIONS),
    st.sampled_from(PHRASES),
    st.sampled_from(PHRASE_WORDS),
    st.sampled_from(PARTIALS),
)


@st.composite
def dense_texts(draw) -> str:
    out = draw(st.sampled_from(["", "", " ", "\t", "\r\n", "\x0b"]))
    for _ in range(draw(st.integers(0, 12))):
        out += draw(chunks) + draw(st.sampled_from(SEPARATORS))
    return out


@st.composite
def dense_bytes(draw) -> bytes:
    data = draw(dense_texts()).encode()
    for _ in range(draw(st.integers(0, 3))):
        at = draw(st.integers(0, len(data)))
        data = data[:at] + draw(st.sampled_from(BAD_BYTES)) + data[at:]
    return data


def _expect(method, comp: Compressor, reference: bytes, argument) -> None:
    try:
        expected = reference.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            getattr(comp, method)(argument)
    else:
        assert getattr(comp, method)(argument) == expected


SHARED = Compressor()


@settings(max_examples=400, deadline=None)
@given(text=dense_texts())
def test_compress_matches_model(text: str) -> None:
    data = text.encode()
    expected = ref_compressor.compress(data)
    got = SHARED.compress(text)
    assert got == expected.decode()
    assert len(got.encode()) <= len(data)
    # A fresh object gives the same answer: calls leave no trace.
    assert Compressor().compress(text) == got


@settings(max_examples=400, deadline=None)
@given(text=dense_texts())
def test_decompress_matches_model(text: str) -> None:
    expected = ref_compressor.decompress(text.encode())
    assert SHARED.decompress(text) == expected.decode()
    assert Compressor().decompress(text) == expected.decode()


@settings(max_examples=200, deadline=None)
@given(text=dense_texts())
def test_decompress_of_compress_matches_model(text: str) -> None:
    short = ref_compressor.compress(text.encode())
    assert SHARED.decompress(SHARED.compress(text)) == ref_compressor.decompress(short).decode()


@settings(max_examples=300, deadline=None)
@given(data=dense_bytes())
def test_bytes_that_are_not_utf8(data: bytes) -> None:
    compressed = ref_compressor.compress(data)
    _expect("compress", SHARED, compressed, data)
    _expect("compress", SHARED, compressed, bytearray(data))
    assert len(compressed) <= len(data)
    _expect("decompress", SHARED, ref_compressor.decompress(data), data)


@settings(max_examples=200, deadline=None)
@given(data=st.binary(max_size=60))
def test_arbitrary_bytes(data: bytes) -> None:
    _expect("compress", SHARED, ref_compressor.compress(data), data)
    _expect("decompress", SHARED, ref_compressor.decompress(data), data)


@pytest.mark.parametrize("name", ["email.txt", "code.txt", "mixed.txt"])
def test_corpus_slices_match_model(name: str) -> None:
    path = DATA / "corpus" / name
    if not path.is_file():
        pytest.skip(f"{name} not available")
    data = path.read_bytes()
    step = len(data) // 8
    for first in range(0, len(data), step):
        piece = data[first : first + 20_000]
        # Cutting at a byte offset may split a character; drop the broken ends.
        text = piece.decode("utf-8", errors="ignore")
        expected = ref_compressor.compress(text.encode())
        assert SHARED.compress(text) == expected.decode()
        assert SHARED.decompress(text) == ref_compressor.decompress(text.encode()).decode()


# ---------------------------------------------------------------------------------------------
# Huge inputs. Each runs in a child process with a generous timeout: a hang or a crash (say, a
# recursive matcher on a long run) fails the one test instead of the session.

# Starts and ends with a non-blank so that lines joined by LF compress independently.
LINE = (
    "x as soon as possible by the way by the way\tin  order to make sure that the application"
    " development \x0b for your information \u00e9t\u00e9 with respect to the libraries"
    "  at this point in time, due to the fact that a large number of  the library x"
)
SHORT_LINE = "x ASAP BTW to ensure the app about the libs and many now because FYI plus y"

BIG_CODE = """
    import sys, hashlib
    from lexmill_core import Compressor
    comp = Compressor()
    line, short_line, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    n = 10**6
    out = comp.compress("\\n".join([line] * reps))
    back = comp.decompress("\\r\\n".join([short_line] * reps))
    print(repr((
        len(out.encode()), hashlib.sha256(out.encode()).hexdigest(),
        len(back.encode()), hashlib.sha256(back.encode()).hexdigest(),
        comp.compress(" " * n), comp.compress("\\t \\r\\n" * n),
        comp.compress("a" + " \\t" * n + "b" + "\\r\\n" * n + "c"),
        comp.compress("a" + "\\r" * n + " " * n + "\\n" * n + "b"),
        len(comp.decompress(" " * n + "\\n" * n)),
    )))
"""


def test_huge_inputs_finish() -> None:
    import hashlib

    reps = 10 * 2**20 // len(LINE.encode())  # about 10 MB of dense phrases
    want_out = b"\n".join([ref_compressor.compress(LINE.encode())] * reps)
    want_back = b"\r\n".join([ref_compressor.decompress(SHORT_LINE.encode())] * reps)
    got = run_isolated(BIG_CODE, [LINE, SHORT_LINE, str(reps)], timeout=180)
    assert got[:4] == (
        len(want_out),
        hashlib.sha256(want_out).hexdigest(),
        len(want_back),
        hashlib.sha256(want_back).hexdigest(),
    )
    assert got[4:] == ("", "", "a b\nc", "a\n \nb", 2 * 10**6)


# A timer signal every millisecond whose handler raises on its fifth run: the
# handler can run five times only if the call polls for signals, since a call
# that does not sees one pending signal when it returns. A Ctrl-C takes the
# same path (a Python-level handler run from the poll).
@pytest.mark.parametrize(
    "call",
    [
        "comp.compress('in order to   as well as\\n\\n the information ' * (2 << 20))",
        "comp.compress('x' * (96 << 20))",
        "comp.decompress(' FYI  ASAP  BTW  now ' * (3 << 20))",
        "comp.decompress('y' * (96 << 20))",
    ],
    ids=["compress", "compress-no-phrase", "decompress", "decompress-no-phrase"],
)
@pytest.mark.skipif(SANITIZED, reason="too slow under AddressSanitizer for the child's time limit")
def test_signal_handler_exception_stops_a_long_call(call: str) -> None:
    code = f"""
    import signal, lexmill_core
    comp = lexmill_core.Compressor()
    class Stop(Exception):
        pass
    runs = 0
    def handler(signum, frame):
        global runs
        runs += 1
        if runs == 5:
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Stop
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        {call}
        print(repr("finished"))
    except Stop:
        print(repr("stopped"))
    """
    assert run_isolated(code, [], timeout=300) == "stopped"
