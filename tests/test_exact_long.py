"""Huge inputs in a child process: long runs finish (with a generous limit against a
hang) and come back whole, and Ctrl-C stops a long native call with
KeyboardInterrupt."""

from __future__ import annotations

import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import run_isolated

RUNS = {
    "letter": "'a' * SIZE",
    "digits": "('1234567890' * (SIZE // 10 + 1))[:SIZE]",
    "acgt": "''.join(random.Random(1).choices('ACGT', k=SIZE))",
    "blanks": "' ' * SIZE",
    "newlines": "'\\n' * SIZE",
    "punctuation": "'!' * SIZE",
    "cjk": "'中' * (SIZE // 3)",
}


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("name", ["r50k_base", "o200k_base"])
def test_long_runs_finish_and_round_trip(name, run) -> None:
    code = f"""
    import random, sys, lexmill
    SIZE = 4 << 20
    tok = lexmill.get_encoding(sys.argv[1])
    text = {RUNS[run]}
    ids = tok.encode_ordinary(text)
    print([tok.decode(ids) == text, tok.count(text) == len(ids), len(ids) > 0])
    """
    assert run_isolated(code, [name], timeout=300) == [True, True, True]


CHILDREN = {
    # one call on one huge pre-token
    "single": """
        text = "a" * (48 << 20)
        print("ready", flush=True)
        while True:
            tok.count(text)
    """,
    # a batch that would run for many minutes: only polling inside the native
    # call can end it within the limit below
    "batch": """
        texts = ["hello world, " * 300_000] * 20_000
        print("ready", flush=True)
        tok.count_batch(texts, num_threads=2)
    """,
    # one huge ordinary text
    "text": """
        text = "The quick brown fox jumps over the lazy dog. " * (6 << 20)
        print("ready", flush=True)
        while True:
            tok.encode(text)
    """,
}


@pytest.mark.parametrize("kind", list(CHILDREN))
def test_ctrl_c_reaches_python(kind) -> None:
    code = "import lexmill\ntok = lexmill.get_encoding('o200k_base')\n" + textwrap.dedent(
        CHILDREN[kind]
    )
    proc = subprocess.Popen(
        [sys.executable, "-P", "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the native call
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the child ignored Ctrl-C")
    assert proc.returncode != 0
    assert "KeyboardInterrupt" in err, err[-2000:]


LONG_CALL_FILES = [
    ("tiktoken", "cl100k_base.tiktoken"),
    ("hf", "gpt2.json"),
    ("hf", "cl100k-llama3.json"),
    ("hf", "cl100k-qwen2.json"),
    ("hf", "bert-base-uncased.json"),
    ("sp", "tekken-240911.json"),
]


def _peer_ids(parts: tuple[str, str], text: str) -> list[int]:
    from conftest import data_file

    path = str(data_file(*parts))
    if parts[0] == "tiktoken":
        from peer_tiktoken import oracle

        return oracle("cl100k_base").encode(text, allowed_special="all")
    if parts[1].startswith("tekken"):
        from mistral_common.tokens.tokenizers.tekken import Tekkenizer

        return Tekkenizer.from_file(path).encode(text, bos=False, eos=False)
    tokenizers = pytest.importorskip("tokenizers")
    return tokenizers.Tokenizer.from_file(path).encode(text, add_special_tokens=False).ids


@pytest.mark.parametrize("size", ["over 2 MB", "under 1 MiB"])
@pytest.mark.parametrize("parts", LONG_CALL_FILES, ids=[p[1] for p in LONG_CALL_FILES])
def test_one_long_call_on_many_threads_gives_the_peers_ids(parts, size) -> None:
    """From half a megabyte one call is cut at the pipeline's safe cuts and its parts run on
    threads (a few where the threads cannot share what they merge): the ids must be the
    peer's for the whole text, specials where allowed."""
    from conftest import data_file

    import lexmill

    tok = lexmill.Tokenizer.from_file(data_file(*parts))
    mixed = data_file("corpus", "mixed.txt").read_text(encoding="utf-8")
    if size == "over 2 MB":
        text = data_file("corpus", "code.txt").read_text(encoding="utf-8")
        text += "\n<|endoftext|>\n" + mixed
        assert len(text.encode()) > 2 << 20
    else:
        text = mixed[:600_000] + "\n<|endoftext|>\n" + mixed[600_000:]
        assert 1 << 19 < len(text) < 1 << 20
    kw = {"allowed_special": "all"} if parts[0] == "tiktoken" else {}
    ids = tok.encode(text, **kw)
    assert ids == _peer_ids(parts, text)
    assert tok.count(text, **kw) == len(ids)


# A long str that is not ASCII is read a part at a time by the threads that encode it:
# each finds the cuts at its two ends from the text around them and writes its own
# part's UTF-8. Code points of every width around the cuts, refused special tokens in
# different parts, a refused text across a cut, and lone surrogates that send the
# whole str back to be re-read.
LINE_PIECES = {
    1: ["a", " caf", "\xe9", "\xff", "x1"],
    2: ["a ", "\u4e2d", "\u03a9", "\xe9", "\u20ac"],
    4: ["b ", "\u4e2d", "\U0001f642", "\xe9", "\U00020000"],
    0: ["word ", "x ", "42", ". "],  # ASCII: read in place, cut the same way
}


def _long_lines(width: int, units: int = (1 << 20) + 40_000) -> str:
    rng = random.Random(width)
    pieces = LINE_PIECES[width]
    out, size = [], 0
    while size < units:
        # A visible character, a line feed and a letter: a place to cut, every line.
        line = "".join(rng.choice(pieces) for _ in range(rng.randrange(2, 40))) + "z\n"
        out.append(line)
        size += len(line)
    return "".join(out)[:units]


@pytest.mark.parametrize("width", list(LINE_PIECES))
def test_a_long_str_of_each_width_gives_the_peers_ids(width) -> None:
    from peer_tiktoken import oracle

    import lexmill

    text = _long_lines(width)
    tok, want = lexmill.get_encoding("o200k_base"), oracle("o200k_base").encode_ordinary(text)
    assert tok.encode(text) == want
    assert tok.count(text) == len(want)
    assert tok.encode_batch([text]) == [want]  # a batch reads each text whole


@pytest.mark.parametrize("width", [0, 2, 4])
def test_the_leftmost_refused_special_token_of_a_long_call_is_reported(width) -> None:
    from peer_tiktoken import oracle

    import lexmill

    body = _long_lines(width)
    tok, enc = lexmill.get_encoding("o200k_base"), oracle("o200k_base")
    # Neighbouring parts run side by side, and both may refuse theirs.
    places = [(0.4, 0.7), (0.7, 0.4), (0.0, 0.999), (0.5, 0.5001), (0.5, 0.51), (0.51, 0.5)]
    for first_at, second_at in places:
        a, b = sorted((int(first_at * len(body)), int(second_at * len(body))))
        text = body[:a] + "<|endoftext|>" + body[a:b] + "<|endofprompt|>" + body[b:]
        if first_at > second_at:
            text = body[:a] + "<|endofprompt|>" + body[a:b] + "<|endoftext|>" + body[b:]
        with pytest.raises(ValueError) as peer:
            enc.encode(text)
        for call in (tok.encode, tok.count):
            with pytest.raises(ValueError) as ours:
                call(text)
            assert str(ours.value) == str(peer.value)
        allowed = enc.encode(text, allowed_special="all")
        assert tok.encode(text, allowed_special="all") == allowed


@pytest.mark.parametrize("filler", ["ab ", "\xe9 ", "\u4e2d ", "\U0001f642 "])
def test_a_refused_text_across_a_line_feed_is_found_where_the_text_is_cut(filler) -> None:
    """The text's one line feed is just past its middle, where a long call is cut into
    an even number of parts, and is inside a refused text: neither part holds all of it."""
    from peer_tiktoken import oracle

    import lexmill

    units = 3 << 20
    run = (filler * (units // len(filler) + 1))[: units // 2 - 2]
    text = run + "end\nnext" + (filler * (units // len(filler) + 1))[: units - len(run) - 8]
    assert len(text) == units and text.index("\n") == units // 2 + 1
    tok, enc = lexmill.get_encoding("o200k_base"), oracle("o200k_base")
    for call in (tok.encode, tok.count):
        with pytest.raises(ValueError, match="'end\\\\nnext'"):
            call(text, disallowed_special={"end\nnext"})
    assert tok.encode(text, disallowed_special=()) == enc.encode_ordinary(text)


@pytest.mark.parametrize("where", ["first", "middle", "last", "pair"])
def test_a_lone_surrogate_in_a_long_str_reads_as_the_peer_reads_it(where) -> None:
    from peer_tiktoken import oracle

    import lexmill

    body = _long_lines(2)
    mark = "\ud83d\ude42" if where == "pair" else "\udc00"
    at = {"first": 0, "middle": len(body) // 2, "last": len(body), "pair": 777_777}[where]
    text = body[:at] + mark + body[at:]
    tok, want = lexmill.get_encoding("cl100k_base"), oracle("cl100k_base").encode_ordinary(text)
    assert tok.encode(text) == want
    assert tok.count(text) == len(want)
