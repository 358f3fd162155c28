"""Speed of tokenizer.json pipelines against tokenizers (the library the ids must equal).

    python bench/hf.py [DATA_DIR] [--repeat N] [--files gpt4o/tokenizer.json,...]
                       [--corpus email.txt]
    python bench/hf.py [DATA_DIR] --growth [--sizes 1,4,16,64]

For each real tokenizer.json: load time, then encode of corpus/email.txt as one text
and as its lines in one batch, single-threaded and with the default threads, best of
N runs; the ids are checked identical to tokenizers' first. Figures are MB/s of UTF-8
text. Runs in a few tens of seconds on a quiet machine; use `nice`.

--growth counts runs of one letter, of one digit and of random ACGT (one pre-token each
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

    import tokenizers

    import lexmill

    data = Path(args.data)
    text = (data / "corpus" / args.corpus).read_text(encoding="utf-8")
    lines = text.split("\n")
    mb = len(text.encode()) / 1e6
    print(f"{args.corpus}: {mb:.2f} MB, {len(lines)} lines; best of {args.repeat}")
    print(f"{'file':24} {'what':22} {'lexmill':>10} {'tokenizers':>11} {'ratio':>6}")
    for rel in args.files.split(","):
        path = data / rel
        t0 = time.perf_counter()
        ours = lexmill.Tokenizer.from_file(path)
        load_ours = time.perf_counter() - t0
        t0 = time.perf_counter()
        peer = tokenizers.Tokenizer.from_file(str(path))
        load_peer = time.perf_counter() - t0
        print(f"{rel:24} {'load (s)':22} {load_ours:10.2f} {load_peer:11.2f}")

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
            a = mb / best(mine, args.repeat)
            if theirs is None:
                print(f"{'':24} {what:22} {a:10.1f}")
                continue
            b = mb / best(theirs, args.repeat)
            print(f"{'':24} {what:22} {a:10.1f} {b:11.1f} {a / b:6.1f}")


if __name__ == "__main__":
    main()
