"""Files and texts whose cost an attacker chooses rather than their size.

Each case is small or runs in a child process with a generous limit: ids that
share one bucket of an int-keyed hash table, one long run of one byte class,
an interrupt during a long call or a blocking read, deeply nested JSON, and
messages that would quote a huge input. Long pieces are merged a window at a
time; their results are checked against the tokenizers library.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import data_file, run_isolated, write_tiktoken

import lexmill_core

BPE = lexmill_core.BPETokenizer

# libstdc++'s bucket count after reserve(60000); an int hashes to itself, so
# multiples of it shared one bucket when ids were hashed.
BUCKETS = 62_233


# --------------------------------------------------------------------------
# Ids chosen to collide


def colliding_files(folder: Path, count: int) -> dict[str, str]:
    ids = [BUCKETS * (i - count // 2) for i in range(count)]
    tokens = [f"t{i}" for i in range(count)]
    tiktoken = write_tiktoken(
        folder / "collide.tiktoken", [(t.encode(), r) for t, r in zip(tokens, ids, strict=True)]
    )
    doc = {"model": {"type": "BPE", "vocab": dict(zip(tokens, ids, strict=True)), "merges": []}}
    hf = folder / "collide.json"
    hf.write_text(json.dumps(doc))
    return {"from_tiktoken_file": tiktoken, "from_hf_json": str(hf)}


@pytest.mark.parametrize("loader", ["from_tiktoken_file", "from_hf_json"])
def test_ids_sharing_one_hash_bucket_load_and_decode_fast(tmp_path: Path, loader: str) -> None:
    # 60,000 ids in one chain made each decode lookup walk it: two million
    # lookups took minutes. The child also checks what decode returns.
    count = 60_000
    path = colliding_files(tmp_path, count)[loader]
    code = f"""
    import sys, lexmill_core
    tok = getattr(lexmill_core.BPETokenizer, {loader!r})(sys.argv[1])
    ids = [{BUCKETS} * (i - {count} // 2) for i in range({count})]
    sample = ids[::997]
    ok = tok.decode(sample) == "".join(f"t{{ids.index(r)}}" for r in sample)
    tok.decode(ids * 35)
    print(ok)
    """
    assert run_isolated(code, [path], timeout=60) is True


# --------------------------------------------------------------------------
# Long pieces


def hf_tokenizer(folder: Path, vocab: dict[str, int], merges: list[tuple[str, str]]) -> str:
    path = folder / "tokenizer.json"
    merges_text = [f"{a} {b}" for a, b in merges]
    path.write_text(json.dumps({"model": {"type": "BPE", "vocab": vocab, "merges": merges_text}}))
    return str(path)


def random_vocabulary(rng: random.Random, alphabet: str, count: int):
    """Merges of random earlier pieces, the way training would make them but in no order."""
    pieces = list(alphabet)
    merges: list[tuple[str, str]] = []
    seen = set(pieces)
    while len(merges) < count:
        a = rng.choice(pieces[-50:] if rng.random() < 0.5 else pieces)
        b = rng.choice(pieces[: len(alphabet)] if rng.random() < 0.6 else pieces)
        if a + b in seen or len(a + b) > 40:
            continue
        seen.add(a + b)
        pieces.append(a + b)
        merges.append((a, b))
    return {p: i for i, p in enumerate(pieces)}, merges


def text_of_pieces(rng: random.Random, pieces: list[str], size: int) -> str:
    out, n = [], 0
    while n < size:
        piece = rng.choice(pieces) if rng.random() < 0.7 else rng.choice(pieces[:4])
        out.append(piece)
        n += len(piece)
    return "".join(out)[:size]


def one_letter_runs(length: int):
    """Every run of 'a' up to `length`, each made from the one before: each
    piece can merge with 'a' on its right, so no window end looks settled."""
    vocab = {"a" * k: k - 1 for k in range(1, length + 1)}
    merges = [("a" * k, "a") for k in range(1, length)]
    return vocab, merges


@pytest.mark.parametrize("seed", range(8))
def test_long_pieces_match_the_peer_library(tmp_path: Path, seed: int) -> None:
    # One pre-token (letters only) of two to three windows: a cut that ignored
    # what follows the window changes the ids near it for most of these.
    tokenizers = pytest.importorskip("tokenizers")
    rng = random.Random(seed)
    alphabet = "abcde"[: rng.choice([1, 2, 3, 5])]
    count = rng.choice([3, 30, 300, 2000]) if len(alphabet) > 1 else 30  # one letter: 39 pieces
    vocab, merges = random_vocabulary(rng, alphabet, count)
    ours = BPE.from_hf_json(hf_tokenizer(tmp_path, vocab, merges))
    peer = tokenizers.Tokenizer(tokenizers.models.BPE(vocab=vocab, merges=merges))
    text = text_of_pieces(rng, list(vocab), rng.choice([70_000, 140_000, 200_000]))
    assert ours.encode(text) == peer.encode(text).ids
    assert ours.count(text) == len(peer.encode(text).ids)


@pytest.mark.parametrize("length", [131_072, 131_073, 300_001])
def test_long_piece_that_never_settles_matches_the_peer_library(
    tmp_path: Path, length: int
) -> None:
    tokenizers = pytest.importorskip("tokenizers")
    vocab, merges = one_letter_runs(40)
    ours = BPE.from_hf_json(hf_tokenizer(tmp_path, vocab, merges))
    peer = tokenizers.Tokenizer(tokenizers.models.BPE(vocab=vocab, merges=merges))
    text = "a" * length
    assert ours.encode(text) == peer.encode(text).ids


def test_long_runs_of_real_text_classes_match_the_peer_library() -> None:
    tokenizers = pytest.importorskip("tokenizers")
    path = str(data_file("gpt2", "tokenizer.json"))
    ours = BPE.from_hf_json(path)
    model = json.loads(Path(path).read_text(encoding="utf-8"))["model"]
    merges = [tuple(m.split(" ", 1)) for m in model["merges"]]
    peer = tokenizers.Tokenizer(tokenizers.models.BPE(vocab=model["vocab"], merges=merges))
    rng = random.Random(5)
    for alphabet in ["a", "0123456789", "ACGT", "ab", "zzzzy"]:
        text = "".join(rng.choices(alphabet, k=150_001))
        assert ours.encode(text) == peer.encode(text).ids, alphabet


@pytest.mark.parametrize("alphabet", [b"a", b"0123456789", b"ACGT"])
def test_long_run_merges_in_bounded_memory(alphabet: bytes) -> None:
    # Peak memory of the call, beyond the text itself, stays within 8 bytes per
    # text byte; whole-piece merging took 17 to 22.
    path = str(data_file("gpt2", "tokenizer.json"))
    code = f"""
    import random, resource, sys, lexmill_core
    tok = lexmill_core.BPETokenizer.from_hf_json(sys.argv[1])
    n = 8 << 20
    table = bytes({alphabet!r}[b % {len(alphabet)}] for b in range(256))
    text = random.Random(3).randbytes(n).translate(table)
    tok.count(text[:100000])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tok.count(text)
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print(grown / n)
    """
    assert run_isolated(code, [path], timeout=300) <= 8


# --------------------------------------------------------------------------
# Interrupts


INTERRUPTED_CALLS = {
    "count": "tok.count(text)",
    "encode": "tok.encode(text)",
    "decode": "tok.decode(ids)",
    "load from /dev/zero": "lexmill_core.BPETokenizer.from_tiktoken_file('/dev/zero')",
    "load from a pipe": "lexmill_core.BPETokenizer.from_hf_json(fifo)",
}


@pytest.mark.parametrize("call", INTERRUPTED_CALLS)
def test_signal_handler_exception_stops_a_long_call(tmp_path: Path, call: str) -> None:
    # A timer signal every millisecond; its handler raises on the fifth run.
    # The handler can only run inside the call if the call polls for it, so
    # the exception must come out of the call itself. A pipe without a writer
    # blocks in open() until the signal.
    if call == "load from /dev/zero" and not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    path = str(data_file("gpt2", "tokenizer.json"))
    code = f"""
    import signal, sys, lexmill_core
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also in a background job
    tok = lexmill_core.BPETokenizer.from_hf_json(sys.argv[1])
    fifo = sys.argv[2]
    text = b"Hello world, 1234 ACGT aaaa! " * (4 << 20)
    ids = [15496, 995] * (8 << 20)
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
        {INTERRUPTED_CALLS[call]}
        print(repr("finished"))
    except Stop:
        print(repr("stopped"))
    """
    assert run_isolated(code, [path, str(fifo)], timeout=120) == "stopped"


def test_ctrl_c_reaches_python_while_a_loader_blocks(tmp_path: Path) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = f"""
    import os, signal, subprocess, sys, lexmill_core
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also in a background job
    subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT {{}}".format(os.getpid())])
    try:
        lexmill_core.WordPieceTokenizer({str(fifo)!r})
    except KeyboardInterrupt:
        print(repr("interrupted"))
    """
    assert run_isolated(code, [], timeout=60) == "interrupted"


# --------------------------------------------------------------------------
# JSON of unusual shape


def test_json_needing_the_general_reader_costs_at_most_ten_bytes_per_file_byte(
    tmp_path: Path,
) -> None:
    # A vocabulary value that is a huge array sends the load to the general
    # reader; only the array's kind matters for the outcome.
    path = tmp_path / "wide.json"
    n = 8 << 20
    path.write_bytes(b'{"model": {"vocab": {"a": 1, "b": [' + b"0," * n + b"0]}}}")
    code = """
    import resource, sys, lexmill_core
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        lexmill_core.BPETokenizer.from_hf_json(sys.argv[1])
    except RuntimeError as exc:
        message = str(exc)
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print((message, grown / (2 * 8 << 20)))
    """
    message, per_byte = run_isolated(code, [str(path)], timeout=120)
    assert message == "[json.exception.type_error.302] type must be number, but is array"
    assert per_byte <= 10


# --------------------------------------------------------------------------
# Messages that quote input


def test_parse_error_quoting_a_huge_string_is_clipped(tmp_path: Path) -> None:
    path = tmp_path / "unterminated.json"
    path.write_bytes(b'{"model": {"vocab": {"' + b"a" * 2_000_000)
    with pytest.raises(RuntimeError) as info:
        BPE.from_hf_json(str(path))
    message = str(info.value)
    assert message.startswith("JSON parse error: [json.exception.parse_error.101] parse error")
    assert "missing closing quote" in message
    assert "more bytes]" in message
    assert len(message) < 700


@pytest.mark.parametrize(
    "call",
    [
        lambda text: BPE().count(text),
        lambda text: BPE().encode(text),
        lambda text: lexmill_core.Compressor().compress(text),
        lambda text: BPE.from_hf_json(text),
        lambda text: lexmill_core.WordPieceTokenizer(text),
    ],
    ids=["count", "encode", "compress", "path", "vocab path"],
)
def test_type_error_for_an_unencodable_str_does_not_quote_it(call) -> None:
    text = "x" * 5_000_000 + "\ud800"
    with pytest.raises(TypeError) as info:
        call(text)
    assert len(str(info.value)) < 300
    assert "5000000" in str(info.value)  # the index of the lone surrogate


def test_absurdly_long_path_is_clipped_in_the_message() -> None:
    path = "/nonexistent/" + "d" * 1_000_000
    with pytest.raises(RuntimeError) as info:
        BPE.from_tiktoken_file(path)
    message = str(info.value)
    assert message.startswith("Cannot open tiktoken file: /nonexistent/ddd")
    assert message.endswith("more bytes]")
    assert len(message) < 4500


# --------------------------------------------------------------------------
# 32-bit limits


def test_limit_checks_refuse_past_the_32_bit_range(tmp_path: Path) -> None:
    # The checks take their limit as a parameter: a native program drives them
    # with small limits and with the real ones, without allocating gigabytes.
    # It is the project's native unit-test program (tests/native), built by the
    # same CMake project as the modules, without them.
    cmake = shutil.which("cmake")
    compiler = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("c++")
    if cmake is None or compiler is None:
        pytest.skip("no cmake or no C++ compiler")
    root = Path(__file__).resolve().parents[1]
    build_dir = tmp_path / "build"
    # The build tools run plainly even when this suite runs under the sanitizer, whose
    # preloaded runtime would otherwise report on make itself.
    plain_env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    }
    build = subprocess.run(
        [
            cmake,
            "-S",
            str(root),
            "-B",
            str(build_dir),
            "-DCMAKE_BUILD_TYPE=Debug",
            f"-DCMAKE_CXX_COMPILER={compiler}",
            "-DLEXMILL_PYTHON=OFF",
            "-DLEXMILL_NATIVE_TESTS=ON",
        ],
        capture_output=True,
        text=True,
        timeout=300,
        env=plain_env,
    )
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    build = subprocess.run(
        [cmake, "--build", str(build_dir), "--target", "native_tests", "-j", "2"],
        capture_output=True,
        text=True,
        timeout=600,
        env=plain_env,
    )
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    exe = build_dir / "native_tests"
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60, env=plain_env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("all limit checks passed")


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
