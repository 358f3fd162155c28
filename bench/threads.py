"""Benchmark subject: what a second core buys, with o200k_base.

    python bench/run.py --only threads [--quick] [--data DIR]

Three ways of using the cores on the messages of corpus/email.txt (cut at the
mbox "From " lines; the first 200 with --quick) and on the three corpora:

- `count_batch(messages, num_threads=1)` against `num_threads=None` (all cores);
- one Python thread calling `count` on each message against two Python threads
  sharing the tokenizer, each taking every other message: this only scales if
  `count` lets go of the GIL while it works;
- the command line, `python -P -m lexmill count -j 1` against `-j 2`, on the three
  corpus files (run.py's 256 kB slices, written to a temporary folder, with --quick);
  start-up and loading the encoding are part of each figure.
"""

from __future__ import annotations

import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from common import CORPORA, Bench, fmt, fmt_ratio, log, md_table, ratio, timed

SUBJECT = "threads"
ORDER = 60
DEFAULT = False

QUICK_MESSAGES = 200


def messages(text: str) -> list[str]:
    return [m for m in re.split(r"(?m)^(?=From )", text) if m]


def count_each(tok, texts: list[str]) -> int:
    return sum(tok.count(t) for t in texts)


def count_in_two_threads(tok, texts: list[str]) -> int:
    # Every other message rather than two halves, so that a run of long messages
    # does not leave one thread with most of the work.
    totals = [0, 0]

    def work(k: int) -> None:
        totals[k] = count_each(tok, texts[k::2])

    threads = [threading.Thread(target=work, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(totals)


def pair(bench: Bench, what: str, input_desc: str, nbytes: int, serial, parallel, arg) -> dict:
    """Times serial(arg) and parallel(arg) in this process; the results must agree."""
    log(f"threads: {what}")
    s_wall, s_cpu, s_res = timed(serial, arg, bench.repeat, bench.budget)
    p_wall, p_cpu, p_res = timed(parallel, arg, bench.repeat, bench.budget)
    if s_res != p_res:
        bench.results["notes"].append(f"threads, {what}: the parallel run counted differently")
    return {
        "what": what,
        "input": input_desc,
        "nbytes": nbytes,
        "serial": s_wall,
        "parallel": p_wall,
        "serial_cpu": s_cpu,
        "parallel_cpu": p_cpu,
    }


def command_line(jobs: int, files: list[str]) -> tuple[float, float, str]:
    """(wall seconds, CPU seconds of the child, its standard output) of one count."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    proc = subprocess.run(
        [sys.executable, "-P", "-m", "lexmill", "count", "-j", str(jobs), *files],
        capture_output=True,
        text=True,
        check=True,
    )
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, proc.stdout


def command_line_pair(bench: Bench, files: list[str], nbytes: int) -> dict:
    figures = {}
    for jobs in (1, 2):
        log(f"threads: lexmill count -j {jobs}")
        command_line(jobs, files)  # page cache and the interpreter's own files
        runs = [command_line(jobs, files) for _ in range(max(1, bench.repeat))]
        figures[jobs] = runs
    if figures[1][-1][2] != figures[2][-1][2]:
        bench.results["notes"].append("threads: `lexmill count` printed different counts")
    return {
        "what": "`lexmill count -j 1` vs `-j 2` (subprocess)",
        "input": f"{len(files)} corpus files",
        "nbytes": nbytes,
        "serial": statistics.median(r[0] for r in figures[1]),
        "parallel": statistics.median(r[0] for r in figures[2]),
        "serial_cpu": statistics.median(r[1] for r in figures[1]),
        "parallel_cpu": statistics.median(r[1] for r in figures[2]),
    }


def run(bench: Bench) -> None:
    import lexmill

    tok = lexmill.get_encoding("o200k_base")
    email = (bench.data / "corpus" / "email.txt").read_text(encoding="utf-8")
    msgs = messages(email)
    if bench.args.quick:
        msgs = msgs[:QUICK_MESSAGES]
    nbytes = sum(len(m.encode("utf-8")) for m in msgs)
    desc = f"{len(msgs)} email messages"
    rows = [
        pair(
            bench,
            "`count_batch`, `num_threads=1` vs `None` (all cores)",
            desc,
            nbytes,
            lambda ms: tok.count_batch(ms, num_threads=1),
            lambda ms: tok.count_batch(ms, num_threads=None),
            msgs,
        ),
        pair(
            bench,
            "`count` per message: one Python thread vs two sharing the tokenizer",
            desc,
            nbytes,
            lambda ms: count_each(tok, ms),
            lambda ms: count_in_two_threads(tok, ms),
            msgs,
        ),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        if bench.args.quick:
            files = []
            for name in CORPORA:
                path = Path(tmp) / f"{name}.txt"
                path.write_text(bench.texts[name], encoding="utf-8")
                files.append(str(path))
        else:
            files = [str(bench.data / "corpus" / f"{name}.txt") for name in CORPORA]
        total = sum(os.path.getsize(f) for f in files)
        rows.append(command_line_pair(bench, files, total))
    bench.results["threads"] = rows


def render(bench: Bench) -> list[str]:
    rows = bench.results.get("threads")
    if not rows:
        return []
    table = [
        [
            r["what"],
            f"{r['input']}, {r['nbytes'] / 1e6:.2f} MB",
            fmt(r["serial"] * 1000),
            fmt(r["parallel"] * 1000),
            fmt_ratio(ratio(r["serial"], r["parallel"])),
            fmt_ratio(ratio(r["parallel_cpu"], r["parallel"])),
        ]
        for r in rows
    ]
    return [
        "\n## Threads (o200k_base)\n",
        md_table(
            [
                "what",
                "input",
                "serial (ms)",
                "parallel (ms)",
                "speed-up (wall)",
                "CPU / wall, parallel",
            ],
            table,
        ),
        f"\nWall-clock medians on {os.cpu_count()} cores; the best speed-up is the number "
        "of cores, and only when they are idle. CPU / wall is the CPU time of the parallel "
        "run (all threads of this process, or of the child for the command line) over its "
        "wall time: near 1x means the second core did not take part, whether because the "
        "code did not let it or because it was busy with other work. The command-line "
        "figures include starting Python and loading the encoding, the same for -j 1 and "
        "-j 2. Each pair of figures was checked to give the same counts.",
    ]
