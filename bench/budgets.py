"""Benchmark: what fitting text into a budget costs, against one count of the text.

    python bench/budgets.py [--data DIR] [--encoding o200k_base]

Each figure is one pass in a fresh process, warmed on other text (the code corpus),
and each result is checked before it is timed (chunks tile the text and keep to the
budget, a truncation counts within it). ``split`` is set against one ``count`` of the
same text; ``truncate`` and ``within_limit`` against a count of the part they keep,
and against a count of the whole text they were given. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DEFAULT_DATA = REPO.parent / "shared" / "data"

CHILD = r"""
import json, sys, time
sys.path[:] = [p for p in sys.path if p not in ("", ".")]
import lexmill
op, encoding, target, warm, arg = sys.argv[1:6]
tok = lexmill.get_encoding(encoding)
text = open(target, encoding="utf-8").read()
warm_text = open(warm, encoding="utf-8").read()
repeat = int(arg.split(":")[1]) if ":" in arg else 1
n = int(arg.split(":")[0])
text = text * repeat

def run(t):
    if op == "count":
        return tok.count_ordinary(t)
    if op == "count-head":
        return tok.count_ordinary(t[:n])
    if op == "count-tail":
        return tok.count_ordinary(t[len(t) - n :])
    if op == "split":
        return tok.split(t, n)
    if op == "truncate":
        return tok.truncate(t, n)
    if op == "truncate-start":
        return tok.truncate(t, n, side="start")
    if op == "within_limit":
        return tok.within_limit(t, n)
    raise SystemExit(op)

run(warm_text[: len(warm_text) // 2])
t0 = time.perf_counter()
out = run(text)
dt = time.perf_counter() - t0
check = None
if op == "split":
    assert out[0].start == 0 and out[-1].end == len(text)
    assert all(c.tokens <= n and c.text for c in out)
    assert all(a.end == b.start for a, b in zip(out, out[1:]))
    check = len(out)
elif op.startswith("truncate"):
    check = len(out)
    assert tok.count_ordinary(out) <= n
print(json.dumps({"seconds": dt, "check": check, "chars": len(text)}))
"""


def measure(op: str, encoding: str, target: Path, warm: Path, arg: str) -> dict:
    proc = subprocess.run(
        [sys.executable, "-P", "-c", CHILD, op, encoding, str(target), str(warm), arg],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA)
    parser.add_argument("--encoding", default="o200k_base")
    args = parser.parse_args()
    email = args.data / "corpus" / "email.txt"
    warm = args.data / "corpus" / "code.txt"
    if not email.is_file():
        raise SystemExit(f"no corpus at {email}")
    enc = args.encoding
    print(f"| operation ({enc}, e-mail corpus) | seconds | against | ratio |")
    print("|---|---:|---|---:|")
    whole = measure("count", enc, email, warm, "0")["seconds"]
    split = measure("split", enc, email, warm, "512")
    print(f"| count, whole corpus | {whole:.3f} | | |")
    print(
        f"| split into 512-token chunks ({split['check']} chunks) | {split['seconds']:.3f} "
        f"| one count of it | {split['seconds'] / whole:.2f}x |"
    )
    # A text ten times the corpus: the budget ops must not pay for its length.
    big = measure("count", enc, email, warm, "0:10")["seconds"]
    print(f"| count, corpus x10 | {big:.3f} | | |")
    for op, budget in (
        ("within_limit", 1000),
        ("truncate", 1000),
        ("truncate-start", 1000),
        ("truncate", 100_000),
    ):
        result = measure(op, enc, email, warm, f"{budget}:10")
        kept = result["check"]
        label = f"{op} to {budget:,} tokens, corpus x10"
        if kept:
            part_op = "count-tail" if op == "truncate-start" else "count-head"
            part_s = measure(part_op, enc, email, warm, f"{kept}:10")["seconds"]
            print(
                f"| {label} (keeps {kept:,} chars) | {result['seconds']:.4f} "
                f"| count of the part kept | {result['seconds'] / part_s:.2f}x |"
            )
        else:
            print(
                f"| {label} | {result['seconds']:.4f} | count of the whole | "
                f"{result['seconds'] / big:.4f}x |"
            )


if __name__ == "__main__":
    main()
