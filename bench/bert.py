"""Benchmark subject: lexmill's exact BERT WordPiece against tokenizers.

    python bench/run.py --only bert [--quick] [--data DIR]
    python bench/bert.py               # the same tables alone, about a minute on 2 shared cores
    python bench/bert.py --data DIR    # data directory other than ../shared/data

With --quick the corpora are run.py's 256 kB slices and the growth runs go from
64 KB to 512 KB.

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

SUBJECT = "bert"
ORDER = 22
DEFAULT = True

SIZES = (1 << 18, 1 << 19, 1 << 20, 1 << 21)
QUICK_SIZES = (1 << 16, 1 << 17, 1 << 18, 1 << 19)


def best(fn, repeat: int) -> tuple[float, object]:
    result, times = None, []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


class IdsDiffer(Exception):
    pass


def throughput_rows(tok, peer, texts: dict[str, str], repeat: int) -> list[str]:
    rows = [
        "| corpus | MB | lexmill encode MB/s | tokenizers encode MB/s | ratio "
        "| lexmill batch MB/s | tokenizers batch MB/s | ratio | ids |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name, text in texts.items():
        mb = len(text.encode()) / 1e6
        lines = text.split("\n")
        t_mine, mine = best(lambda text=text: tok.encode(text), repeat)
        t0 = time.perf_counter()
        ref = peer.encode(text, add_special_tokens=False).ids
        t_peer = time.perf_counter() - t0
        if mine != ref:
            raise IdsDiffer(f"{name}: ids differ")
        tb_mine, mine_b = best(lambda lines=lines: tok.encode_batch(lines), repeat)
        t0 = time.perf_counter()
        ref_b = [e.ids for e in peer.encode_batch(lines, add_special_tokens=False)]
        tb_peer = time.perf_counter() - t0
        if mine_b != ref_b:
            raise IdsDiffer(f"{name}: batch ids differ")
        rows.append(
            f"| {name} | {mb:.2f} | {mb / t_mine:.1f} | {mb / t_peer:.2f} "
            f"| {t_peer / t_mine:.0f}x | {mb / tb_mine:.1f} | {mb / tb_peer:.2f} "
            f"| {tb_peer / tb_mine:.0f}x | {len(mine)} identical |"
        )
    return rows


def growth_rows(tok, repeat: int, sizes: tuple[int, ...]) -> list[str]:
    import lexmill

    def label(n: int) -> str:
        return f"{n >> 20} MB" if n >= 1 << 20 else f"{n >> 10} KB"

    with tempfile.TemporaryDirectory() as tmp:
        vocab = Path(tmp) / "vocab.txt"
        vocab.write_text("[UNK]\nx\n##a\n##" + "a" * 100_000 + "b\n", encoding="utf-8")
        hostile = lexmill.Tokenizer.from_vocab_txt(vocab, max_input_chars_per_word=10**7)
        heads = [f"ns/byte at {label(sizes[0])}", *(label(n) for n in sizes[1:])]
        rows = [
            f"| input | {' | '.join(heads)} | tokens at {label(sizes[2])} |",
            "|---|" + "---|" * (len(sizes) + 1),
        ]
        cases = [
            ("word x+a*n, hostile vocab.txt", hostile, lambda n: "x" + "a" * (n - 1)),
            ("CJK run, bert-base-uncased", tok, lambda n: "\u4e2d" * (n // 3)),
        ]
        for name, t, make in cases:
            row, counts = [], []
            for n in sizes:
                s = make(n)
                dt, count = best(lambda s=s, t=t: t.count(s), repeat)
                row.append(dt / n * 1e9)
                counts.append(count)
            cells = " | ".join(f"{ns:.1f}" for ns in row)
            rows.append(f"| {name} | {cells} | {counts[2]} |")
    return rows


def load(data: Path):
    import tokenizers

    import lexmill

    bert = data / "hf" / "bert-base-uncased.json"
    return lexmill.Tokenizer.from_file(bert), tokenizers.Tokenizer.from_file(str(bert))


def run(bench) -> None:
    from common import log

    tok, peer = load(bench.data)
    texts = {f"{name}.txt": bench.texts[name] for name in ("email", "mixed")}
    # Batch rows are about each library's default threads, which the report turns off
    # for tokenizers elsewhere.
    before = os.environ.get("TOKENIZERS_PARALLELISM")
    os.environ["TOKENIZERS_PARALLELISM"] = "true"
    try:
        log("bert: corpora")
        rows = throughput_rows(tok, peer, texts, bench.repeat)
    except IdsDiffer as exc:
        bench.results["notes"].append(f"bert: {exc}")
        rows = []
    finally:
        if before is None:
            del os.environ["TOKENIZERS_PARALLELISM"]
        else:
            os.environ["TOKENIZERS_PARALLELISM"] = before
    log("bert: growth")
    sizes = QUICK_SIZES if bench.args.quick else SIZES
    bench.results["bert"] = {"rows": rows, "growth": growth_rows(tok, bench.repeat, sizes)}


def render(bench) -> list[str]:
    res = bench.results.get("bert")
    if not res:
        return []
    out = ["\n## BERT WordPiece (tokenizer.json) vs tokenizers\n"]
    if res["rows"]:
        out += res["rows"]
    else:
        out.append("The ids differed from tokenizers' (see Discrepancies): no speed measured.")
    out += [
        "",
        "bert-base-uncased.json. Encode is one call on the whole text, one thread in each "
        "library; batch is the text's lines in one call, each library with its default "
        "threads. MB/s of the best of the runs (tokenizers: one run), wall clock, after "
        "checking that the ids are identical.",
        "",
        *res["growth"],
        "",
        "lexmill count, best of the runs: time per byte should stay flat as the input "
        "grows. The word runs against a vocabulary made to defeat longest-match-first "
        "(`x`, `##a` and `##aaa...ab`) with the word limit lifted.",
    ]
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=Path, default=DEFAULT_DATA)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != HERE.parent]
    tok, peer = load(args.data)
    texts = {
        name: (args.data / "corpus" / name).read_text(encoding="utf-8")
        for name in ("email.txt", "mixed.txt")
    }
    try:
        print("\n".join(throughput_rows(tok, peer, texts, args.repeat)))
    except IdsDiffer as exc:
        print(exc, file=sys.stderr)
        return 1
    print()
    print("\n".join(growth_rows(tok, args.repeat, SIZES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
