"""Benchmark lexmill's exact BERT WordPiece against tokenizers.

    python bench/bert.py               # about a minute on 2 shared cores
    python bench/bert.py --data DIR    # data directory other than ../shared/data

Throughput compares single calls on whole corpora (one thread each: tokenizers'
``encode`` and lexmill's ``encode``) and batches of lines (both libraries use
their threads), always after checking that the ids are identical. The growth
checks time lexmill's count (the native work, no Python list) on words and
CJK runs of 256 KB to 2 MB: time per byte must stay flat. The word runs against
a vocabulary made to defeat
longest-match-first (``x``, ``##a`` and ``##aaa...ab``) with the word limit lifted.
Figures are the best of --repeat runs (peer: one run, it is slow).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TOKENIZERS_PARALLELISM", "true")

HERE = Path(__file__).resolve().parent
DEFAULT_DATA = HERE.parent.parent / "shared" / "data"


def best(fn, repeat: int) -> tuple[float, object]:
    result, times = None, []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=Path, default=DEFAULT_DATA)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != HERE.parent]
    import tokenizers

    import lexmill

    bert = args.data / "hf" / "bert-base-uncased.json"
    tok = lexmill.Tokenizer.from_file(bert)
    peer = tokenizers.Tokenizer.from_file(str(bert))

    print(
        "| corpus | MB | lexmill encode MB/s | tokenizers encode MB/s | ratio "
        "| lexmill batch MB/s | tokenizers batch MB/s | ratio | ids |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for name in ("email.txt", "mixed.txt"):
        text = (args.data / "corpus" / name).read_text(encoding="utf-8")
        mb = len(text.encode()) / 1e6
        lines = text.split("\n")
        t_mine, mine = best(lambda text=text: tok.encode(text), args.repeat)
        t0 = time.perf_counter()
        ref = peer.encode(text, add_special_tokens=False).ids
        t_peer = time.perf_counter() - t0
        if mine != ref:
            print(f"{name}: ids differ", file=sys.stderr)
            return 1
        tb_mine, mine_b = best(lambda lines=lines: tok.encode_batch(lines), args.repeat)
        t0 = time.perf_counter()
        ref_b = [e.ids for e in peer.encode_batch(lines, add_special_tokens=False)]
        tb_peer = time.perf_counter() - t0
        if mine_b != ref_b:
            print(f"{name}: batch ids differ", file=sys.stderr)
            return 1
        print(
            f"| {name} | {mb:.2f} | {mb / t_mine:.1f} | {mb / t_peer:.2f} "
            f"| {t_peer / t_mine:.0f}x | {mb / tb_mine:.1f} | {mb / tb_peer:.2f} "
            f"| {tb_peer / tb_mine:.0f}x | {len(mine)} identical |"
        )

    with tempfile.TemporaryDirectory() as tmp:
        vocab = Path(tmp) / "vocab.txt"
        vocab.write_text("[UNK]\nx\n##a\n##" + "a" * 100_000 + "b\n", encoding="utf-8")
        hostile = lexmill.Tokenizer.from_vocab_txt(vocab, max_input_chars_per_word=10**7)
        print()
        sizes = (1 << 18, 1 << 19, 1 << 20, 1 << 21)
        print("| input | ns/byte at 256 KB | 512 KB | 1 MB | 2 MB | tokens at 1 MB |")
        print("|---|---|---|---|---|---|")
        cases = [
            ("word x+a*n, hostile vocab.txt", hostile, lambda n: "x" + "a" * (n - 1)),
            ("CJK run, bert-base-uncased", tok, lambda n: "\u4e2d" * (n // 3)),
        ]
        for label, t, make in cases:
            row, counts = [], []
            for n in sizes:
                s = make(n)
                dt, count = best(lambda s=s, t=t: t.count(s), args.repeat)
                row.append(dt / n * 1e9)
                counts.append(count)
            cells = " | ".join(f"{ns:.1f}" for ns in row)
            print(f"| {label} | {cells} | {counts[2]} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
