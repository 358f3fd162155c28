"""Speed of tokenizer.json pipelines against tokenizers (the library the ids must equal).

    python bench/hf.py [DATA_DIR] [--repeat N] [--files gpt4o/tokenizer.json,...]
                       [--corpus email.txt]

For each real tokenizer.json: load time, then encode of corpus/email.txt as one text
and as its lines in one batch, single-threaded and with the default threads, best of
N runs; the ids are checked identical to tokenizers' first. Figures are MB/s of UTF-8
text. Runs in a few tens of seconds on a quiet machine; use `nice`.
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


def main() -> None:
    here = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser()
    ap.add_argument("data", nargs="?", default=str(here.parent / "shared" / "data"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--files", default=",".join(FILES))
    ap.add_argument("--corpus", default="email.txt")
    args = ap.parse_args()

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
                lambda: ours.encode(text),
                lambda: peer.encode(text, add_special_tokens=False),
            ),
            (
                "lines, 1 thread",
                lambda: ours.encode_batch(lines, num_threads=1),
                None,
            ),
            (
                "lines, batch",
                lambda: ours.encode_batch(lines),
                lambda: peer.encode_batch(lines, add_special_tokens=False),
            ),
            ("count, whole text", lambda: ours.count(text), None),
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
