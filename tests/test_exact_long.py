"""Huge inputs in a child process: long runs finish (with a generous limit against a
hang) and come back whole, and Ctrl-C stops a long native call with
KeyboardInterrupt."""

from __future__ import annotations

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


@pytest.mark.parametrize("parts", LONG_CALL_FILES, ids=[p[1] for p in LONG_CALL_FILES])
def test_one_long_call_on_many_threads_gives_the_peers_ids(parts) -> None:
    """Above a megabyte one call is cut at the pipeline's safe cuts and its parts run on
    threads: the ids must be the peer's for the whole text, specials where allowed."""
    from conftest import data_file

    import lexmill

    tok = lexmill.Tokenizer.from_file(data_file(*parts))
    text = data_file("corpus", "code.txt").read_text(encoding="utf-8")
    text += "\n<|endoftext|>\n" + data_file("corpus", "mixed.txt").read_text(encoding="utf-8")
    assert len(text.encode()) > 2 << 20
    kw = {"allowed_special": "all"} if parts[0] == "tiktoken" else {}
    ids = tok.encode(text, **kw)
    assert ids == _peer_ids(parts, text)
    assert tok.count(text, **kw) == len(ids)
