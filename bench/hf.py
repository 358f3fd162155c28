"""Benchmark subject: tokenizer.json pipelines against tokenizers (whose ids must equal).

    python bench/run.py --only hf [--quick] [--data DIR]
    python bench/hf.py [DATA_DIR] [--repeat N] [--files gpt4o/tokenizer.json,...]
                       [--corpus email.txt]
    python bench/hf.py [DATA_DIR] --growth [--sizes 1,4,16,64]

For each real tokenizer.json: load time, then encode of corpus/email.txt (its first
256 kB with --quick) as one text and as its lines in one batch, single-threaded and
with the default threads, best of N runs; the ids are checked identical to
tokenizers' first. Figures are MB/s of UTF-8 text. Runs in a few tens of seconds on
a quiet machine; use `nice`.

--growth (standalone only: it runs up to 64 MB in fresh processes, too long for the
report) counts runs of one letter, of one digit and of random ACGT (one pre-token each
under GPT-2's split) of each size in MB, each in a fresh process, and prints the CPU
time and the growth exponent log(t_last / t_first) / log(size_last / size_first).
CPU time rather than wall time, so that other work on the machine does not count.
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "true")

FILES = ["gpt4o/tokenizer.json", "hf/gpt2.json", "hf/cl100k-llama3.json", "hf/cl100k-qwen2.json"]

SUBJECT = "hf"
ORDER = 14
DEFAULT = True


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


GROWTH_CHILD = """
import random, sys, time, lexmill
kind, size, path = sys.argv[1], int(sys.argv[2]) << 20, sys.argv[3]
if kind == "acgt":
    text = "".join(random.Random(1).choices("ACGT", k=size))
else:
    text = kind * size
tok = lexmill.Tokenizer.from_file(path)
t0 = time.process_time()
tok.count(text)
print(time.process_time() - t0)
"""


def growth(data: Path, sizes: list[int]) -> None:
    import math
    import subprocess
    import sys

    path = str(data / "hf" / "gpt2.json")
    for kind in ("a", "7", "acgt"):
        times = []
        for size in sizes:
            out = subprocess.run(
                [sys.executable, "-c", GROWTH_CHILD, kind, str(size), path],
                capture_output=True,
                text=True,
                check=True,
                cwd="/",  # the installed package, not a source tree beside the script
            )
            times.append(float(out.stdout))
        exponent = math.log(times[-1] / times[0]) / math.log(sizes[-1] / sizes[0])
        cells = "  ".join(f"{s} MB {t:.2f} s" for s, t in zip(sizes, times, strict=True))
        print(f"{kind:5} {cells}  exponent {exponent:.2f}")


def measure(data: Path, files: list[str], text: str, repeat: int, say=print) -> list[dict]:
    """One dict per figure: file, what, lexmill and tokenizers (MB/s, or seconds to load)."""
    import tokenizers

    import lexmill

    lines = text.split("\n")
    mb = len(text.encode()) / 1e6
    out = []
    for rel in files:
        say(f"hf: {rel}")
        path = data / rel
        t0 = time.perf_counter()
        ours = lexmill.Tokenizer.from_file(path)
        load_ours = time.perf_counter() - t0
        t0 = time.perf_counter()
        peer = tokenizers.Tokenizer.from_file(str(path))
        load_peer = time.perf_counter() - t0
        out.append({"file": rel, "what": "load (s)", "lexmill": load_ours, "tokenizers": load_peer})

        whole = peer.encode(text, add_special_tokens=False).ids
        assert ours.encode(text) == whole, f"{rel}: ids differ on the whole text"
        batch = [e.ids for e in peer.encode_batch(lines, add_special_tokens=False)]
        assert ours.encode_batch(lines) == batch, f"{rel}: ids differ on the lines"

        rows = [
            (
                "whole text",
                lambda ours=ours: ours.encode(text),
                lambda peer=peer: peer.encode(text, add_special_tokens=False),
            ),
            (
                "lines, 1 thread",
                lambda ours=ours: ours.encode_batch(lines, num_threads=1),
                None,
            ),
            (
                "lines, batch",
                lambda ours=ours: ours.encode_batch(lines),
                lambda peer=peer: peer.encode_batch(lines, add_special_tokens=False),
            ),
            ("count, whole text", lambda ours=ours: ours.count(text), None),
        ]
        for what, mine, theirs in rows:
            a = mb / best(mine, repeat)
            b = None if theirs is None else mb / best(theirs, repeat)
            out.append({"file": rel, "what": what, "lexmill": a, "tokenizers": b})
    return out


def run(bench) -> None:
    from common import log

    text = bench.texts["email"]
    # The report turns tokenizers' threads off for its one-thread comparisons; the batch
    # rows here are about each library's default threads, so they are on for this subject.
    before = os.environ.get("TOKENIZERS_PARALLELISM")
    os.environ["TOKENIZERS_PARALLELISM"] = "true"
    try:
        rows = measure(bench.data, FILES, text, bench.repeat, say=log)
    finally:
        if before is None:
            del os.environ["TOKENIZERS_PARALLELISM"]
        else:
            os.environ["TOKENIZERS_PARALLELISM"] = before
    bench.results["hf"] = {"rows": rows, "mb": len(text.encode()) / 1e6}


def render(bench) -> list[str]:
    from common import fmt, fmt_ratio, md_table

    res = bench.results.get("hf")
    if not res:
        return []
    table = []
    for r in res["rows"]:
        a, b = r["lexmill"], r["tokenizers"]
        # Load is a time (lower is better), the rest throughput: both ratios read as speed-up.
        speedup = None if b is None else (b / a if r["what"].startswith("load") else a / b)
        table.append([r["file"], r["what"], fmt(a), fmt(b), fmt_ratio(speedup)])
    return [
        "\n## tokenizer.json pipelines vs tokenizers\n",
        md_table(["file", "what", "lexmill", "tokenizers", "lexmill speed-up"], table),
        f"\nEncode of email.txt ({res['mb']:.2f} MB) as one text and as its lines in one "
        "batch; MB/s, best of the runs (wall clock), load in seconds of one run. "
        "Batches use each library's default threads (all cores) unless marked 1 thread. "
        "The ids of lexmill were checked equal to tokenizers' before timing.",
    ]


def main() -> None:
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser()
    ap.add_argument("data", nargs="?", default=str(here.parent / "shared" / "data"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--files", default=",".join(FILES))
    ap.add_argument("--corpus", default="email.txt")
    ap.add_argument("--growth", action="store_true")
    ap.add_argument("--sizes", default="1,4,16,64")
    args = ap.parse_args()
    if args.growth:
        growth(Path(args.data), [int(s) for s in args.sizes.split(",")])
        return

    data = Path(args.data)
    text = (data / "corpus" / args.corpus).read_text(encoding="utf-8")
    mb = len(text.encode()) / 1e6
    print(f"{args.corpus}: {mb:.2f} MB, {len(text.split(chr(10)))} lines; best of {args.repeat}")
    print(f"{'file':24} {'what':22} {'lexmill':>10} {'tokenizers':>11} {'ratio':>6}")
    shown = None
    for r in measure(data, args.files.split(","), text, args.repeat, say=lambda _: None):
        name = r["file"] if r["file"] != shown else ""
        shown = r["file"]
        a, b = r["lexmill"], r["tokenizers"]
        if r["what"].startswith("load"):
            print(f"{name:24} {r['what']:22} {a:10.2f} {b:11.2f}")
        elif b is None:
            print(f"{name:24} {r['what']:22} {a:10.1f}")
        else:
            print(f"{name:24} {r['what']:22} {a:10.1f} {b:11.1f} {a / b:6.1f}")


if __name__ == "__main__":
    main()
