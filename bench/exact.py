"""Benchmark lexmill's model-exact engine against tiktoken, side by side in one process.

    python -m bench.exact                 # corpora, load, memory, long runs up to 16 MB
    python bench/exact.py --long-max 64   # long runs up to 64 MB (needs about 1 GB)
    python bench/exact.py --quick         # a slice of each corpus, long runs up to 4 MB

tiktoken is built offline from the rank files shipped in lexmill (its own
get_encoding would download). Times are CPU time of the calling process, the best
of --repeat runs: on a shared machine that is steadier than wall time, and both
encoders run on one thread. Every figure comes with a check that the ids are equal.
Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import math
import random
import subprocess
import sys
import time
from collections.abc import Callable
from importlib import resources
from pathlib import Path

import tiktoken
import tiktoken.load

# Run as `python -m bench.exact` from the repository, the source tree comes first on
# sys.path, and its lexmill lacks the compiled engine: measure the installed package.
REPO = Path(__file__).resolve().parents[1]
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != REPO]

import lexmill  # noqa: E402
from lexmill.models import ENCODINGS  # noqa: E402

DATA = REPO.parent / "shared" / "data"
CORPORA = ["email.txt", "code.txt", "mixed.txt"]


def best(fn: Callable[[], object], repeat: int) -> tuple[float, object]:
    result, times = None, []
    for _ in range(repeat):
        t = time.process_time()
        result = fn()
        times.append(time.process_time() - t)
    return min(times), result


def rank_file(name: str) -> str:
    ref = resources.files("lexmill").joinpath("encodings", ENCODINGS[name].file)
    return str(ref)


def peer(name: str) -> tiktoken.Encoding:
    spec = ENCODINGS[name]
    return tiktoken.Encoding(
        name=name,
        pat_str=spec.pattern,
        mergeable_ranks=tiktoken.load.load_tiktoken_bpe(rank_file(name)),
        special_tokens=dict(spec.special_tokens),
    )


def corpus_rows(names: list[str], repeat: int, limit: int | None) -> list[str]:
    rows = [
        "| encoding | corpus | MB | tiktoken MB/s | lexmill encode MB/s | x tiktoken "
        "| lexmill count MB/s | count / encode | ids equal |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name in names:
        enc, tok = peer(name), lexmill.get_encoding(name)
        for corpus in CORPORA:
            text = (DATA / "corpus" / corpus).read_text(encoding="utf-8")
            if limit:
                text = text[:limit]
            mb = len(text.encode()) / 1e6
            t_peer, ids_peer = best(lambda: enc.encode_ordinary(text), repeat)  # noqa: B023
            t_ours, ids_ours = best(lambda: tok.encode_ordinary(text), repeat)  # noqa: B023
            t_count, _ = best(lambda: tok.count_ordinary(text), repeat)  # noqa: B023
            rows.append(
                f"| {name} | {corpus} | {mb:.2f} | {mb / t_peer:.1f} | {mb / t_ours:.1f} "
                f"| {t_peer / t_ours:.1f}x | {mb / t_count:.1f} | {t_ours / t_count:.2f}x "
                f"| {ids_peer == ids_ours} |"
            )
    return rows


LOAD_PROBE = """
import sys, time
def peak_kb():  # of this process only: getrusage would report the parent's if larger
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
kind, name, path = sys.argv[1:4]
before = peak_kb()
if kind == "tiktoken":
    import tiktoken, tiktoken.load
    from lexmill.models import ENCODINGS
    spec = ENCODINGS[name]
    t = time.perf_counter()
    enc = tiktoken.Encoding(name=name, pat_str=spec.pattern,
                            mergeable_ranks=tiktoken.load.load_tiktoken_bpe(path),
                            special_tokens=dict(spec.special_tokens))
    elapsed = time.perf_counter() - t
else:
    import lexmill
    t = time.perf_counter()
    tok = lexmill.Tokenizer.from_file(path)
    elapsed = time.perf_counter() - t
after = peak_kb()
print(elapsed, (after - before) / 1024)
"""


def load_rows(names: list[str], repeat: int) -> list[str]:
    rows = [
        "| encoding | tiktoken load s | lexmill load s | ratio | tiktoken +MB RSS "
        "| lexmill +MB RSS |",
        "|---|---|---|---|---|---|",
    ]
    for name in names:
        figures = {}
        for kind in ("tiktoken", "lexmill"):
            runs = []
            for _ in range(repeat):
                out = subprocess.run(
                    [sys.executable, "-P", "-c", LOAD_PROBE, kind, name, rank_file(name)],
                    capture_output=True,
                    text=True,
                    check=True,
                ).stdout.split()
                runs.append((float(out[0]), float(out[1])))
            figures[kind] = min(runs)
        (tp, mp), (to, mo) = figures["tiktoken"], figures["lexmill"]
        rows.append(f"| {name} | {tp:.3f} | {to:.3f} | {to / tp:.3f} | {mp:.0f} | {mo:.0f} |")
    return rows


LONG = {
    "a": lambda n: "a" * n,
    "digits": lambda n: ("1234567890" * (n // 10 + 1))[:n],
    "ACGT": lambda n: "".join(random.Random(1).choices("ACGT", k=n)),
    "blanks": lambda n: " " * n,
}


def long_rows(name: str, max_mb: int) -> list[str]:
    sizes = [mb for mb in (1, 4, 16, 64) if mb <= max_mb]
    rows = [
        f"| run ({name}) | " + " | ".join(f"{mb} MB s" for mb in sizes) + " | growth exponent |",
        "|---|" + "---|" * (len(sizes) + 1),
    ]
    tok = lexmill.get_encoding(name)
    for label, make in LONG.items():
        times = []
        for mb in sizes:
            t, _ = best(lambda: tok.count(make(mb << 20)), 1)  # noqa: B023
            times.append(t)
        exps = [
            math.log(times[i + 1] / times[i]) / math.log(sizes[i + 1] / sizes[i])
            for i in range(len(sizes) - 1)
            if times[i] > 0
        ]
        worst = f"{max(exps):.2f}" if exps else "-"
        rows.append(f"| {label} | " + " | ".join(f"{t:.3f}" for t in times) + f" | {worst} |")
    return rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--long-max", type=int, default=16, help="largest long run, in MB")
    ap.add_argument("--encodings", nargs="*", default=list(ENCODINGS))
    args = ap.parse_args()
    limit = 300_000 if args.quick else None
    long_max = 4 if args.quick else args.long_max
    out = ["## Encoding speed (one thread, CPU time)", ""]
    out += corpus_rows(args.encodings, args.repeat, limit)
    out += ["", "## Loading a .tiktoken file (time and resident memory added)", ""]
    out += load_rows(args.encodings, args.repeat)
    out += ["", "## Long runs (count, CPU time)", ""]
    out += long_rows("o200k_base", long_max)
    print("\n".join(out))


if __name__ == "__main__":
    main()
