"""Benchmark lexmill against tiktoken, tokenizers and plain Python.

    python bench/run.py                       # full run, several minutes on 2 cores
    python bench/run.py --quick               # 256 kB inputs, sizes up to 1 MB: under a minute
    python bench/run.py --out bench/RESULTS.md --plot bench/throughput.png
    python bench/run.py --only robustness,threads   # subjects that are not run by default

Everything runs offline from the files in ../shared/data (or --data DIR): the
baselines are built from the same local vocabulary files, never fetched. The
baselines come from the `bench` extra (`pip install tiktoken tokenizers matplotlib`;
the `peers` subject also fastokens, gigatoken and quicktok-v1; it runs the tiktoken
encodings and the tokenizer.json pipelines, `--peers-encodings llama3,bert` for some).
Throughput and time figures are medians over --repeat runs after a warm-up call.
Peak memory of the loaders is taken in separate child processes (bench/probe.py).

Each subject is a module in this folder that sets SUBJECT (its name for --only),
ORDER (its place in the report) and DEFAULT (run without --only), and defines
run(bench) and render(bench) -> list of Markdown lines, and optionally
add_arguments(parser); it is listed in SUBJECTS below.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import DEFAULT_DATA, Bench, log, machine_info, plot, render  # noqa: E402

# Every subject, by module name: a new subject is a module in this folder and a line here.
# Nothing is imported (let alone run) for its file name alone, and a subject that fails to
# import fails the run instead of vanishing from the report.
SUBJECTS = (
    "core_bpe",
    "exact",
    "peers",
    "hf",
    "tekken",
    "families",
    "core_wordpiece",
    "bert",
    "compress",
    "loading",
    "scaling",
    "threads",
    "robustness",
)


def subject_modules() -> list:
    """The subject modules, in report order."""
    modules = [importlib.import_module(name) for name in SUBJECTS]
    return sorted(modules, key=lambda m: (getattr(m, "ORDER", 100), m.SUBJECT))


def main(argv: list[str] | None = None) -> int:
    modules = subject_modules()
    by_name = {m.SUBJECT: m for m in modules}
    defaults = [m.SUBJECT for m in modules if getattr(m, "DEFAULT", True)]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="256 kB inputs, shorter series")
    parser.add_argument("--repeat", type=int, default=None, help="timed runs per figure")
    parser.add_argument("--out", type=Path, help="also write the Markdown report here")
    parser.add_argument("--plot", type=Path, help="write a throughput bar chart (PNG) here")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="shared data directory")
    parser.add_argument(
        "--only",
        default=",".join(defaults),
        help=f"comma-separated subjects to run (default: {','.join(defaults)}; "
        f"all: {','.join(by_name)})",
    )
    for module in modules:
        if hasattr(module, "add_arguments"):
            module.add_arguments(parser.add_argument_group(module.SUBJECT))
    args = parser.parse_args(argv)
    if args.repeat is None:
        args.repeat = 3
    chosen = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = set(chosen) - set(by_name)
    if unknown:
        parser.error(f"unknown subjects: {', '.join(sorted(unknown))}")
    if not (args.data / "corpus" / "email.txt").is_file():
        parser.error(f"benchmark data not found under {args.data}")

    bench = Bench(args)
    bench.run([m for m in modules if m.SUBJECT in chosen])
    report = render(bench, machine_info())
    print(report)
    if args.out:
        args.out.write_text(report, encoding="utf-8")
        log(f"wrote {args.out}")
    if args.plot:
        plot(bench, args.plot)
        log(f"wrote {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
