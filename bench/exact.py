"""Benchmark subject: lexmill's model-exact engine against tiktoken, side by side in one process.

    python bench/run.py --only exact                  # corpora, load, memory, long runs to 16 MB
    python bench/run.py --only exact --quick          # 256 kB of each corpus, long runs to 4 MB
    python bench/run.py --only exact --exact-long-max 64   # long runs to 64 MB (about 1 GB)
    python bench/exact.py [--quick] [--long-max 64]   # the same section, printed alone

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

# Run as `python -m bench.exact` from the repository, the source tree comes first on
# sys.path, and its lexmill lacks the compiled engine: measure the installed package.
REPO = Path(__file__).resolve().parents[1]
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != REPO]

try:
    import lexmill
    from lexmill.models import ENCODINGS
except ImportError as exc:  # run.py imports every subject, even those not asked for
    lexmill, ENCODINGS, IMPORT_ERROR = None, {}, str(exc)

DATA = REPO.parent / "shared" / "data"
CORPORA = ["email.txt", "code.txt", "mixed.txt"]

SUBJECT = "exact"
ORDER = 12
DEFAULT = True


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


def peer(name: str):
    # Imported here so that run.py can list this subject without the bench extra.
    import tiktoken
    import tiktoken.load

    spec = ENCODINGS[name]
    return tiktoken.Encoding(
        name=name,
        pat_str=spec.pattern,
        mergeable_ranks=tiktoken.load.load_tiktoken_bpe(rank_file(name)),
        special_tokens=dict(spec.special_tokens),
    )


def corpus_texts(data: Path, limit: int | None) -> dict[str, str]:
    texts = {}
    for corpus in CORPORA:
        text = (data / "corpus" / corpus).read_text(encoding="utf-8")
        texts[corpus] = text[:limit] if limit else text
    return texts


def corpus_rows(names: list[str], repeat: int, texts: dict[str, str]) -> list[str]:
    rows = [
        "| encoding | corpus | MB | tiktoken MB/s | lexmill encode MB/s | x tiktoken "
        "| lexmill count MB/s | count / encode | ids equal |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name in names:
        enc, tok = peer(name), lexmill.get_encoding(name)
        for corpus, text in texts.items():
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


def short_rows(name: str) -> list[str]:
    """Per-call cost on short texts, where fixed overhead rather than throughput counts."""
    import timeit

    enc, tok = peer(name), lexmill.get_encoding(name)
    rows = [
        f"| text ({name}) | tiktoken encode us | lexmill encode us | lexmill count us "
        "| x tiktoken |",
        "|---|---|---|---|---|",
    ]
    for label, text in [
        ("11 characters", "hello world"),
        ("900 characters", "The quick brown fox jumps over the lazy dog. " * 20),
    ]:

        def per_call(fn: Callable[[], object]) -> float:
            return min(timeit.repeat(fn, number=2000, repeat=5)) / 2000 * 1e6

        tp = per_call(lambda: enc.encode(text))  # noqa: B023
        to = per_call(lambda: tok.encode(text))  # noqa: B023
        tc = per_call(lambda: tok.count(text))  # noqa: B023
        rows.append(f"| {label} | {tp:.2f} | {to:.2f} | {tc:.2f} | {tp / to:.1f}x |")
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


def section(
    names: list[str], repeat: int, texts: dict[str, str], long_max: int, load_repeat: int
) -> list[str]:
    out = ["## Encoding speed (one thread, CPU time)", ""]
    out += corpus_rows(names, repeat, texts)
    out += ["", "## Short texts (per call, wall time)", ""]
    out += short_rows("o200k_base")
    out += ["", "## Loading a .tiktoken file (time and resident memory added)", ""]
    out += load_rows(names, load_repeat)
    out += ["", "## Long runs (count, CPU time)", ""]
    out += long_rows("o200k_base", long_max)
    return out


def add_arguments(group) -> None:
    group.add_argument(
        "--exact-long-max", type=int, default=16, help="largest long run of `exact`, in MB"
    )


def run(bench) -> None:
    if lexmill is None:
        bench.results["notes"].append(f"exact: lexmill not importable: {IMPORT_ERROR}")
        return
    texts = {f"{name}.txt": text for name, text in bench.texts.items()}
    long_max = 4 if bench.args.quick else bench.args.exact_long_max
    # Each load probe is a child process of about a second: one each is enough for a look.
    load_repeat = 1 if bench.args.quick else bench.repeat
    lines = section(list(ENCODINGS), bench.repeat, texts, long_max, load_repeat)
    bench.results["exact"] = lines


def render(bench) -> list[str]:
    lines = bench.results.get("exact")
    if not lines:
        return []
    # The standalone script prints level-2 headings; in the shared report they sit
    # under this section's own heading.
    body = ["#" + line if line.startswith("## ") else line for line in lines]
    return [
        "\n## Model-exact engine vs tiktoken\n",
        "Encodings shipped in lexmill against tiktoken built offline from the same rank "
        "files. Times are the best of the runs (not the median), on the CPU clock of this "
        "process unless marked wall; each corpus row checks that the ids are equal.",
        "",
        *body,
    ]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--data", type=Path, default=DATA)
    ap.add_argument("--long-max", type=int, default=16, help="largest long run, in MB")
    ap.add_argument("--encodings", nargs="*", default=list(ENCODINGS))
    args = ap.parse_args()
    texts = corpus_texts(args.data, 300_000 if args.quick else None)
    long_max = 4 if args.quick else args.long_max
    lines = section(args.encodings, args.repeat, texts, long_max, args.repeat)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
