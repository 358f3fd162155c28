"""`lexmill count` output views, budgets, failing streams, bounded memory, safe cuts.

The cut rule is checked against the peers (tiktoken, HuggingFace tokenizers) on the
shared vocabularies, since the pieces it makes must count exactly as the whole does for
every model, not only for this engine's own tokenizers.
"""

from __future__ import annotations

import csv
import io
import json
import os
import re
import shlex
import subprocess
import sys
from itertools import accumulate
from pathlib import Path

import pytest
from cli_run import (
    DATA,
    ENV,
    EXIT_BUDGET,
    EXIT_INPUT,
    EXIT_OUTPUT,
    LEXMILL,
    assert_clean_failure,
    lexmill,
    table,
)
from conftest import needs_plain_memory
from hypothesis import given, settings
from hypothesis import strategies as st

from lexmill.cli._inputs import chunks, safe_chunks

TREE = {
    "a.md": b"one two three\n",
    "b.py": b"x = 1\n",
    "c.md": b"four five six seven eight\n",
    "d.txt": b"nine\n",
    "e": b"ten eleven\n",
}


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    for name, data in TREE.items():
        (tmp_path / name).write_bytes(data)
    return tmp_path


WORDS = {name: len(data.split()) for name, data in TREE.items()}


@pytest.mark.parametrize(
    ("options", "rows"),
    [
        ([], list(TREE)),
        (["--sort", "name"], sorted(TREE)),
        (["--sort", "tokens"], ["c.md", "a.md", "b.py", "e", "d.txt"]),
        (["--sort", "bytes"], ["c.md", "a.md", "e", "b.py", "d.txt"]),
        (["--top", "2"], ["c.md", "a.md"]),
        (["--top", "2", "--sort", "name"], ["a.md", "b.py"]),
    ],
)
def test_views_in_every_format(tree, options, rows):
    names = list(TREE)
    as_json = json.loads(lexmill("count", "--words", "--json", *options, *names, cwd=tree).stdout)
    assert [f["file"] for f in as_json["files"]] == rows
    assert as_json["total"]["tokens"] == sum(WORDS.values())  # the total covers all files

    ndjson = lexmill("count", "--words", "--format", "ndjson", *options, *names, cwd=tree).stdout
    records = [json.loads(line) for line in ndjson.splitlines()]
    assert [r["file"] for r in records[:-1]] == rows
    assert [r["tokens"] for r in records[:-1]] == [WORDS[n] for n in rows]
    assert records[-1]["total"] == as_json["total"]

    text = lexmill("count", "--words", "--format", "csv", *options, *names, cwd=tree).stdout
    *parsed, total = list(csv.DictReader(io.StringIO(text)))
    assert [(r["file"], int(r["tokens"])) for r in parsed] == [(n, WORDS[n]) for n in rows]
    # the last row is the total, as in the table and NDJSON
    assert (total["file"], int(total["tokens"])) == ("total (5 files)", sum(WORDS.values()))

    shown = table(lexmill("count", "--words", *options, *names, cwd=tree).stdout)
    assert list(shown)[: len(rows)] == rows
    hidden = len(TREE) - len(rows)
    if hidden:
        assert f"({hidden} more files)" in shown
    assert shown["total (5 files)"][1] == sum(WORDS.values())


def test_by_extension(tree):
    proc = lexmill("count", "--words", "--by-extension", "--json", ".", cwd=tree)
    got = {e["extension"]: (e["files"], e["tokens"]) for e in json.loads(proc.stdout)["extensions"]}
    assert got == {".md": (2, 8), ".py": (1, 3), ".txt": (1, 1), "(none)": (1, 2)}
    lines = lexmill("count", "--words", "--by-extension", ".", cwd=tree).stdout.splitlines()
    assert lines[0].split() == ["type", "files", "bytes", "words", "words/kB"]
    assert [line.split()[0] for line in lines[2:6]] == [".md", ".py", "(none)", ".txt"]
    assert lines[-1].split()[:4] == ["total", "5", str(sum(map(len, TREE.values()))), "14"]


OVER = "lexmill: total of at least {} tokens is over the budget of {} (reading stopped there)\n"


@pytest.mark.parametrize(("budget", "status"), [(14, 0), (13, EXIT_BUDGET), (0, EXIT_BUDGET)])
def test_max_tokens(tree, budget, status):
    proc = lexmill("count", "--words", "--max-tokens", str(budget), ".", cwd=tree)
    assert proc.returncode == status
    if not status:
        assert table(proc.stdout)["total (5 files)"][1] == 14
        return
    # Reading stops at the file that takes the total over: no counts are shown (they
    # would be a part's), and the total named is the sum in input order up to there.
    order = list(table(lexmill("count", "--words", ".", cwd=tree).stdout))[: len(TREE)]
    least = next(n for n in accumulate(WORDS[name] for name in order) if n > budget)
    assert proc.stdout == ""
    assert proc.stderr == OVER.format(least, budget)


@pytest.mark.parametrize("jobs", [[], ["-j", "1"]])
def test_max_tokens_stops_reading_an_endless_input(jobs):
    command = shlex.join([*LEXMILL, "count", *jobs, "--max-tokens", "10", "-"])
    proc = subprocess.run(
        ["bash", "-c", f"yes 'one two three' | {command}"],
        capture_output=True,
        env=ENV,
        timeout=300,  # a hang guard: the input never ends
    )
    assert proc.returncode == EXIT_BUDGET
    assert proc.stdout == b""
    assert re.fullmatch(re.escape(OVER.format("N", 10)).replace("N", r"\d+"), proc.stderr.decode())


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
def test_max_tokens_leaves_later_inputs_unread(tree):
    # Opening a named pipe with no writer waits forever: reaching it would hang.
    os.mkfifo(tree / "pipe")
    proc = subprocess.run(
        [*LEXMILL, "count", "-j", "1", "--words", "--max-tokens", "2", "gone.md", "a.md", "pipe"],
        capture_output=True,
        cwd=tree,
        env=ENV,
        timeout=300,
    )
    assert proc.returncode == EXIT_BUDGET
    assert proc.stdout == b""
    first, last = proc.stderr.decode().splitlines(keepends=True)
    assert first.startswith("lexmill: gone.md: ")  # inputs before the stop are reported
    assert last == OVER.format(WORDS["a.md"], 2)


# --------------------------------------------------------------------------
# Standard streams that fail, and -o


def _run_with(shell_redirect: str) -> subprocess.CompletedProcess[bytes]:
    script = f"echo 'a b c' | '{sys.executable}' -P -m lexmill count --json - {shell_redirect}"
    return subprocess.run(["bash", "-c", script], capture_output=True, env=ENV, timeout=600)


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full")
def test_full_disk_on_standard_output():
    proc = _run_with("> /dev/full")
    assert proc.returncode == EXIT_OUTPUT
    assert proc.stderr == b"lexmill: cannot write to standard output: No space left on device\n"


def test_closed_standard_output():
    proc = _run_with(">&-")
    assert proc.returncode == EXIT_OUTPUT
    assert proc.stderr == b"lexmill: cannot write to standard output: it is closed\n"


def test_closed_standard_error_keeps_json_clean(tmp_path):
    (tmp_path / "ok.txt").write_text("x y\n")
    script = f"'{sys.executable}' -P -m lexmill count --json ok.txt missing.txt 2>&-"
    proc = subprocess.run(
        ["bash", "-c", script], cwd=tmp_path, capture_output=True, env=ENV, timeout=600
    )
    assert proc.returncode == EXIT_INPUT
    doc = json.loads(proc.stdout)  # no diagnostic mixed into the document
    assert doc["errors"] == [{"file": "missing.txt", "message": "no such file or directory"}]


def test_output_file_replaced_only_when_complete(tmp_path):
    target = tmp_path / "out.md"
    target.write_bytes(b"old content\n")
    target.chmod(0o640)
    # Valid for more than one read block, then a bad byte: the failure comes mid-way.
    bad = tmp_path / "bad.md"
    bad.write_bytes(b"as well as\n" * 200_000 + b"\xff\n")
    proc = lexmill("compress", bad, "-o", target)
    assert_clean_failure(proc, EXIT_INPUT, "not valid UTF-8: byte 0xFF at byte offset 2200000")
    assert target.read_bytes() == b"old content\n"
    assert sorted(os.listdir(tmp_path)) == ["bad.md", "out.md"]  # no temporary file left

    good = tmp_path / "good.md"
    good.write_bytes(b"as well as\n")
    assert lexmill("compress", good, "-o", target).returncode == 0
    assert target.read_bytes() == b"and\n"
    assert target.stat().st_mode & 0o777 == 0o640  # the target keeps its permissions


def test_output_to_the_input_itself(tmp_path):
    same = tmp_path / "same.md"
    same.write_bytes(b"Say it  as well as   you can.\n" * 50_000)
    proc = lexmill("compress", same, "-o", same)
    assert proc.returncode == 0, proc.stderr
    assert same.read_bytes() == b"Say it and you can.\n" * 50_000


# --------------------------------------------------------------------------
# Bounded memory


_MEASURE = """
import resource, subprocess, sys
proc = subprocess.run(sys.argv[1:], capture_output=True, timeout=600)
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(repr((proc.returncode, peak_kib, proc.stdout.decode(), proc.stderr.decode()[-2000:])))
"""


def _peak(args: list[str], cwd: Path) -> tuple[int, int, str, str]:
    out = subprocess.run(
        [sys.executable, "-c", _MEASURE, *LEXMILL, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=ENV,
        timeout=900,
    )
    assert out.returncode == 0, out.stderr
    import ast

    return ast.literal_eval(out.stdout)


@needs_plain_memory
def test_200_mb_file_counts_in_flat_memory(tmp_path):
    line = b"lorem ipsum dolor sit amet, consectetur adipiscing\n"
    big = tmp_path / "big.txt"
    with open(big, "wb") as f:
        block = line * 20_000
        for _ in range(200_000_000 // len(block)):
            f.write(block)
    size = big.stat().st_size
    status, peak_kib, stdout, stderr = _peak(["count", "--json", "big.txt"], tmp_path)
    big.unlink()
    assert status == 0, stderr
    doc = json.loads(stdout)
    assert doc["files"][0]["bytes"] == size
    import lexmill as lm

    assert doc["files"][0]["tokens"] == lm.get_encoding("o200k_base").count(block.decode()) * (
        size // len(block)
    )
    # The interpreter and the modules take some 30 MiB; the file is 190 MiB.
    assert peak_kib < 120 * 1024, peak_kib


@needs_plain_memory
def test_text_without_a_place_to_cut_is_refused_not_grown(tmp_path):
    # No line feed at all: the tool holds at most its limit, then says why it stops.
    status, peak_kib, stdout, stderr = _peak(
        ["count", "--json", "/dev/zero"] if Path("/dev/zero").exists() else ["count"], tmp_path
    )
    assert status == EXIT_INPUT
    assert "no place to cut the text within 64 MiB" in stderr
    assert "Traceback" not in stderr
    assert peak_kib < 256 * 1024, peak_kib


# --------------------------------------------------------------------------
# The cut rule, against the peers

_ATOMS = [
    "a",
    "Zq",
    "7",
    "123",
    "'s",
    "'",
    " ",
    "  ",
    "\n",
    "\n\n",
    "\t",
    "\r\n",
    "_",
    "!",
    ".",
    "é",
    "Я",
    "日本",
    "\u00a0",
    "\u3000",
    "\u2003",
    "\u0085",
    "😀",
    "\u0301",
]
_texts = st.lists(st.sampled_from(_ATOMS), max_size=80).map("".join)


def _tiktoken_encodings():
    pytest.importorskip("tiktoken")
    import peer_tiktoken

    return [peer_tiktoken.oracle(name) for name in ("r50k_base", "cl100k_base", "o200k_base")]


def _hf_tokenizers():
    tokenizers = pytest.importorskip("tokenizers")
    names = ("gpt2.json", "cl100k-llama3.json", "cl100k-qwen2.json", "bert-base-uncased.json")
    paths = [DATA / "hf" / n for n in names]
    if not all(p.is_file() for p in paths):
        pytest.skip("shared data not available")
    return [tokenizers.Tokenizer.from_file(str(p)) for p in paths]


@pytest.fixture(scope="module")
def peers():
    encodings = _tiktoken_encodings()
    hf = _hf_tokenizers()
    counters = [lambda t, e=e: len(e.encode_ordinary(t)) for e in encodings]
    counters += [lambda t, h=h: len(h.encode(t, add_special_tokens=False).ids) for h in hf]
    return counters


@settings(max_examples=300, deadline=None)
@given(text=_texts, size=st.integers(min_value=1, max_value=16))
def test_pieces_count_as_the_whole_for_every_peer(peers, text, size):
    data = text.encode("utf-8")
    pieces = [p.decode("utf-8") for p in chunks(data, size)]
    assert "".join(pieces) == text
    for count in peers:
        assert sum(count(p) for p in pieces) == count(text), (pieces, count)


def test_pieces_from_blocks_equal_pieces_of_the_whole():
    data = (b"x\n" + b" a\n" * 1000 + b"word\n" * 1000) * 3
    for block in (1, 7, 4096):
        blocks = (data[i : i + block] for i in range(0, len(data), block))
        assert list(safe_chunks(blocks, 512)) == list(chunks(data, 512))


@pytest.mark.parametrize("name", ["code.txt", "email.txt", "mixed.txt"])
def test_real_corpora_cut_into_pieces_count_exactly(peers, name):
    path = DATA / "corpus" / name
    if not path.is_file():
        pytest.skip("shared data not available")
    data = path.read_bytes()
    data = data[: data.index(b"\n", 300_000) + 1]
    pieces = [p.decode("utf-8") for p in chunks(data, 20_000)]
    assert len(pieces) > 2
    text = data.decode("utf-8")
    for count in peers[:3]:  # the tiktoken encodings; the HF ones are slower and alike
        assert sum(count(p) for p in pieces) == count(text)


# --------------------------------------------------------------------------
# Tokenizer options against the peers


def test_tokenizer_file_through_a_named_pipe(tmp_path):
    source = DATA / "hf" / "gpt2.json"
    if not source.is_file():
        pytest.skip("shared data not available")
    import threading

    fifo = tmp_path / "tokenizer.fifo"
    os.mkfifo(fifo)

    def feed() -> None:
        with open(fifo, "wb") as f:
            f.write(source.read_bytes())

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    proc = lexmill("count", "--json", "--hf", fifo, "-", stdin=b"hello world")
    writer.join(timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["files"][0]["tokens"] == 2


@pytest.mark.parametrize("cased", [False, True])
def test_wordpiece_vocab_counts_as_bert(tmp_path, cased):
    vocab = DATA / "bert" / "vocab.txt"
    corpus = DATA / "corpus" / "mixed.txt"
    if not (vocab.is_file() and corpus.is_file()):
        pytest.skip("shared data not available")
    from tokenizers import BertWordPieceTokenizer

    sample = tmp_path / "sample.txt"
    data = corpus.read_bytes()
    sample.write_bytes(data[: data.index(b"\n", 200_000) + 1] + "Ünïcödé [SEP] ÉCOLE\n".encode())
    peer = BertWordPieceTokenizer(str(vocab), lowercase=not cased)
    expected = len(peer.encode(sample.read_text(), add_special_tokens=False).ids)
    options = ["--cased"] if cased else []
    proc = lexmill("count", "--json", "--wordpiece", vocab, *options, sample)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["files"][0]["tokens"] == expected


@pytest.mark.parametrize(
    ("model", "encoding"), [("gpt-4o", "o200k_base"), ("gpt-4", "cl100k_base")]
)
def test_model_names_pick_their_encoding(model, encoding):
    proc = lexmill("count", "--json", "--model", model, "-", stdin=b"hello <|endoftext|> world")
    doc = json.loads(proc.stdout)
    assert doc["tokenizer"] == {"kind": "model", "name": model, "encoding": encoding, "path": None}
    import lexmill as lm

    # Special-token text in a file is billed as text, not refused.
    assert doc["files"][0]["tokens"] == lm.get_encoding(encoding).count_ordinary(
        "hello <|endoftext|> world"
    )


def test_parallel_output_is_the_serial_output(tmp_path):
    corpus = DATA / "corpus" / "mixed.txt"
    if not corpus.is_file():
        pytest.skip("shared data not available")
    data = corpus.read_bytes()
    for i in range(12):  # files of very different sizes, one of several pieces
        (tmp_path / f"{i:02}.txt").write_bytes(
            data[: 1 + (i * 997_331) % len(data)] * (1 + i // 11)
        )
    (tmp_path / "bad.txt").write_bytes(b"\xff")
    (tmp_path / "big.txt").write_bytes(data * 3)
    runs = [
        lexmill("count", "-j", jobs, "--decode-errors", "strict", ".", cwd=tmp_path)
        for jobs in ("1", "2", "3")
    ]
    assert runs[0].returncode == EXIT_INPUT
    assert len({(r.returncode, r.stdout, r.stderr) for r in runs}) == 1
