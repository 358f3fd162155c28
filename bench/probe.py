"""Child-process side of the benchmark: one measurement per process.

`bench/run.py` starts this script in fresh interpreters so that peak memory
(the high-water mark only ever grows) belongs to one loader alone, and so that a scaling
series that turns out super-linear can be killed without losing the run.

    python bench/probe.py import LIB                 # LIB: lexmill | tokenizers | tiktoken
    python bench/probe.py load KIND DATA_DIR         # KIND: see LOADERS
    python bench/probe.py scale SERIES DATA_DIR REPEAT LIMIT_S SIZE...

Each prints JSON lines on stdout; `scale` prints one line when its tokenizer is
ready and then one per size, flushed, so the parent can time out per size.
"""

from __future__ import annotations

import json
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("HF_HUB_OFFLINE", "1")


def _memory() -> dict[str, int]:
    # VmHWM rather than ru_maxrss: Linux carries ru_maxrss over exec(), so a child
    # of a large parent would report the parent's peak instead of its own.
    fields = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0])
    return {"peak_kb": fields["VmHWM"], "rss_kb": fields["VmRSS"]}


def _emit(obj: dict) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def _import(lib: str) -> None:
    if lib == "lexmill":
        import lexmill_core  # noqa: F401
    elif lib == "tokenizers":
        import tokenizers  # noqa: F401
    elif lib == "tiktoken":
        import json as _json  # noqa: F401

        import tiktoken  # noqa: F401
        import tiktoken.load  # noqa: F401
    else:
        raise SystemExit(f"unknown library {lib!r}")


def _tiktoken_encoding(data: Path, name: str, file: str):
    import tiktoken
    import tiktoken.load

    ranks = tiktoken.load.load_tiktoken_bpe(str(data / "tiktoken" / file))
    pat = json.loads((data / "tiktoken" / "patterns.json").read_text())[name]["pat_str"]
    return tiktoken.Encoding(
        name=f"{name}-local", pat_str=pat, mergeable_ranks=ranks, special_tokens={}
    )


# kind -> (library imported untimed, loader timed)
LOADERS = {
    "lexmill-hf-gpt4o": (
        "lexmill",
        lambda d: __import__("lexmill_core").BPETokenizer.from_hf_json(
            str(d / "gpt4o" / "tokenizer.json")
        ),
    ),
    "tokenizers-gpt4o": (
        "tokenizers",
        lambda d: __import__("tokenizers").Tokenizer.from_file(str(d / "gpt4o" / "tokenizer.json")),
    ),
    "lexmill-tiktoken-o200k": (
        "lexmill",
        lambda d: __import__("lexmill_core").BPETokenizer.from_tiktoken_file(
            str(d / "tiktoken" / "o200k_base.tiktoken")
        ),
    ),
    "tiktoken-o200k": (
        "tiktoken",
        lambda d: _tiktoken_encoding(d, "o200k_base", "o200k_base.tiktoken"),
    ),
}


def _load(kind: str, data: Path) -> None:
    lib, loader = LOADERS[kind]
    _import(lib)
    c0 = time.process_time()
    t0 = time.perf_counter()
    obj = loader(data)
    seconds = time.perf_counter() - t0
    cpu_seconds = time.process_time() - c0
    _emit({"seconds": seconds, "cpu_seconds": cpu_seconds, **_memory()})
    del obj


def sized_text(text: str, size: int) -> str:
    """`text` cut or repeated to `size` UTF-8 bytes (a few less at a character edge)."""
    raw = text.encode("utf-8")
    if len(raw) < size:
        raw = raw * (size // len(raw) + 1)
    return raw[:size].decode("utf-8", errors="ignore")


def _series(name: str, data: Path):
    """Returns (make_input(size) -> str, operation(str))."""
    import lexmill_core

    email = (data / "corpus" / "email.txt").read_text(encoding="utf-8")
    if name.startswith("bpe-"):
        op = lexmill_core.BPETokenizer.from_hf_json(str(data / "gpt4o" / "tokenizer.json")).encode
    elif name.startswith("wp-"):
        op = lexmill_core.WordPieceTokenizer(str(data / "bert" / "vocab.txt")).encode
    elif name.startswith("compress-"):
        op = lexmill_core.Compressor().compress
    else:
        raise SystemExit(f"unknown series {name!r}")
    makers = {
        "email": lambda n: sized_text(email, n),
        "bang": lambda n: "!" * n,
        "blanks": lambda n: " " * (n - 1) + "x",
        "word": lambda n: "a" * n,
        "dense": lambda n: ("in order to " * (n // 12 + 1))[:n],
    }
    return makers[name.split("-", 1)[1]], op


def time_call(op, arg, repeat: int, budget_s: float) -> tuple[float, float]:
    """Median (wall, CPU) seconds per call; short calls are looped so one sample is >= 20 ms."""
    t0 = time.perf_counter()
    op(arg)
    first = time.perf_counter() - t0
    loops = max(1, int(0.02 / first)) if first > 0 else 1000
    walls, cpus = [], []
    spent = first
    for _ in range(repeat):
        c0 = time.process_time()
        t0 = time.perf_counter()
        for _ in range(loops):
            op(arg)
        dt = time.perf_counter() - t0
        cpus.append((time.process_time() - c0) / loops)
        walls.append(dt / loops)
        spent += dt
        if spent > budget_s:
            break
    return statistics.median(walls), statistics.median(cpus)


def _scale(name: str, data: Path, repeat: int, limit_s: float, sizes: list[int]) -> None:
    make, op = _series(name, data)
    op(make(min(sizes)))  # warm-up
    _emit({"ready": True})
    done: list[tuple[int, float]] = []
    for size in sizes:
        if len(done) >= 1:
            # Extrapolate with the steepest growth seen so far (at least linear),
            # and skip a size that would blow the time limit.
            (s0, t0), (s1, t1) = (done[-2], done[-1]) if len(done) >= 2 else ((1, 0.0), done[-1])
            slope = 1.0
            if len(done) >= 2 and t0 > 0 and t1 > 0:
                from math import log

                slope = max(1.0, log(t1 / t0) / log(s1 / s0))
            predicted = t1 * (size / s1) ** slope
            if predicted > limit_s:
                _emit({"size": size, "skipped": f"predicted {predicted:.0f} s per call"})
                continue
        text = make(size)
        nbytes = len(text.encode("utf-8"))
        seconds, cpu_seconds = time_call(op, text, repeat, budget_s=limit_s)
        done.append((nbytes, seconds))
        _emit({"size": size, "bytes": nbytes, "seconds": seconds, "cpu_seconds": cpu_seconds})


def main(argv: list[str]) -> None:
    cmd = argv[0] if argv else ""
    if cmd == "import":
        _import(argv[1])
        _emit(_memory())
    elif cmd == "load":
        _load(argv[1], Path(argv[2]))
    elif cmd == "scale":
        _scale(argv[1], Path(argv[2]), int(argv[3]), float(argv[4]), [int(s) for s in argv[5:]])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
