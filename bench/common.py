"""Shared pieces of the benchmark subjects: timing, formatting, the run context
and the report frame (header, targets, machine table, plot).

Each subject module (bench/core_bpe.py, bench/loading.py, ...) measures one
thing and renders its own section; bench/run.py finds them and runs them.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import math
import os
import platform
import select
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from datetime import UTC, datetime
from pathlib import Path

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
DEFAULT_DATA = REPO.parent / "shared" / "data"
PROBE = HERE / "probe.py"
sys.path.insert(0, str(HERE))

CORPORA = ("email", "code", "mixed")
MB = 1e6  # throughput is in 10^6 bytes of UTF-8 input per second

TARGET_EXPONENT = 1.15


# --------------------------------------------------------------------------- timing


CPU_TOTALS = {"wall": 0.0, "cpu": 0.0}


def timed(fn: Callable, arg, repeat: int, budget_s: float, warm=None):
    """(median wall seconds, median CPU seconds, result of the last call).

    `warm` is a cheaper warm-up argument. CPU time is kept beside the wall clock
    so that a run on a busy machine shows how much it was descheduled.
    """
    fn(arg if warm is None else warm)
    walls, cpus = [], []
    result = None
    for _ in range(max(1, repeat)):
        c0 = time.process_time()
        t0 = time.perf_counter()
        result = fn(arg)
        dt = time.perf_counter() - t0
        walls.append(dt)
        cpus.append(time.process_time() - c0)
        if sum(walls) > budget_s:
            break
    CPU_TOTALS["wall"] += sum(walls)
    CPU_TOTALS["cpu"] += sum(cpus)
    return statistics.median(walls), statistics.median(cpus), result


def mbps(nbytes: int, seconds: float) -> float:
    return nbytes / MB / seconds if seconds > 0 else float("inf")


def growth_exponent(points: list[tuple[int, float]]) -> float | None:
    """Least-squares slope of log(seconds) over log(bytes); 1.0 is linear."""
    pts = [(math.log(n), math.log(t)) for n, t in points if n > 0 and t > 0]
    if len(pts) < 2:
        return None
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    sxy = sum((x - mx) * (y - my) for x, y in pts)
    return sxy / sxx if sxx else None


# ------------------------------------------------------------------------ formatting


def fmt(value, digits: int = 3) -> str:
    if value is None:
        return "n/a"
    if isinstance(value, str):
        return value
    if value == 0 or not math.isfinite(value):
        return str(value)
    mag = math.floor(math.log10(abs(value)))
    decimals = max(0, digits - 1 - mag)
    return f"{value:,.{decimals}f}"


def fmt_ratio(value) -> str:
    return "n/a" if value is None else f"{fmt(value)}x"


def ratio(a, b):
    return a / b if a is not None and b else None


def md_table(headers: list[str], rows: list[list]) -> str:
    cells = [[c if isinstance(c, str) else fmt(c) for c in row] for row in rows]
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    out += ["| " + " | ".join(row) + " |" for row in cells]
    return "\n".join(out)


def size_label(n: int) -> str:
    for unit, div in (("MB", 10**6), ("kB", 10**3)):
        if n >= div:
            return f"{n // div} {unit}" if n % div == 0 else f"{n / div:.3g} {unit}"
    return f"{n} B"


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- machine


def _git(*argv: str) -> str:
    try:
        return subprocess.run(
            ["git", "-C", str(REPO), *argv], capture_output=True, text=True, timeout=10
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def machine_info() -> dict[str, str]:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = "unknown"
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 2**20:.1f} GiB"
    except OSError:
        pass
    versions = []
    for dist in ("lexmill", "tiktoken", "tokenizers", "matplotlib"):
        try:
            versions.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            versions.append(f"{dist} (not installed)")
    commit = _git("rev-parse", "--short", "HEAD")
    if commit and _git("status", "--porcelain", "--untracked-files=no", "--", "src"):
        commit += " with uncommitted changes in src/"
    return {
        "CPU": cpu,
        "Cores": str(os.cpu_count()),
        "Memory": mem,
        "OS": platform.platform(),
        "Python": f"{platform.python_implementation()} {platform.python_version()}",
        "Libraries": ", ".join(versions),
        "Repository commit": commit or "none (working tree)",
        "Date": datetime.now(UTC).strftime("%Y-%m-%d %H:%M UTC"),
    }


# -------------------------------------------------------------------------- sections


class Bench:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.data: Path = args.data
        self.repeat = args.repeat
        self.budget = 8.0 if args.quick else 25.0
        self.texts: dict[str, str] = {}
        for name in CORPORA:
            text = (self.data / "corpus" / f"{name}.txt").read_text(encoding="utf-8")
            if args.quick:
                text = text.encode("utf-8")[: 256 * 1024].decode("utf-8", errors="ignore")
            self.texts[name] = text
        self.nbytes = {k: len(v.encode("utf-8")) for k, v in self.texts.items()}
        self.warm = {k: v[:65536] for k, v in self.texts.items()}
        try:
            import lexmill_core

            self.lm = lexmill_core
            self.lm_error = ""
        except ImportError as exc:
            self.lm = None
            self.lm_error = f"lexmill_core not importable: {exc}"
            log(self.lm_error)
        self.results: dict = {"notes": [], "loadavg_start": os.getloadavg()}

    def measure(self, row: dict, key: str, fn, corpus: str, text: str | None = None):
        """Stores MB/s (wall and CPU clock) of fn under row[key], row[key + "_cpu"].

        Times fn on the corpus, or on `text` when given; returns the last result."""
        row[key] = row[key + "_cpu"] = None
        if fn is None:
            return None
        if text is None:
            text, warm = self.texts[corpus], self.warm[corpus]
        else:
            warm = None
        wall, cpu, result = timed(fn, text, self.repeat, self.budget, warm=warm)
        n = len(text.encode("utf-8"))
        row[key], row[key + "_cpu"] = mbps(n, wall), mbps(n, cpu)
        return result

    # -- load time and memory ---------------------------------------------------------
    def _child(self, *argv: str, timeout: float = 300) -> dict | None:
        try:
            proc = subprocess.run(
                [sys.executable, str(PROBE), *argv],
                capture_output=True,
                text=True,
                timeout=timeout,
            )
        except subprocess.TimeoutExpired:
            log(f"probe {' '.join(argv)} gave no answer within {timeout:.0f} s")
            return None
        if proc.returncode != 0:
            log(f"probe {' '.join(argv)} failed: {proc.stderr.strip()[-500:]}")
            return None
        return json.loads(proc.stdout.strip().splitlines()[-1])

    # -- run all ----------------------------------------------------------------------
    def run(self, subjects: list) -> None:
        """Runs each subject module's `run(bench)`, in the order given."""
        self.subjects = subjects
        t0 = time.perf_counter()
        for subject in subjects:
            s0 = time.perf_counter()
            subject.run(self)
            log(f"{subject.SUBJECT}: {time.perf_counter() - s0:.1f} s")
        self.results["elapsed"] = time.perf_counter() - t0


def _method(obj, name: str):
    return None if obj is None else getattr(obj, name)


def _readline(proc: subprocess.Popen, deadline: float) -> str | None:
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            line = proc.stdout.readline()
            return line or None


def _first_diff(what: str, ours: str, theirs: str) -> str:
    i = next((k for k, (a, b) in enumerate(zip(ours, theirs, strict=False)) if a != b), None)
    if i is None:
        i = min(len(ours), len(theirs))
    return (
        f"{what}: lexmill and pure Python differ at character {i}: "
        f"lexmill {ours[max(0, i - 30) : i + 30]!r} vs Python {theirs[max(0, i - 30) : i + 30]!r}"
    )


# --------------------------------------------------------------------------- report


def render(bench: Bench, info: dict[str, str]) -> str:
    res = bench.results
    args = bench.args
    out: list[str] = []
    mode = "quick (first 256 kB of each corpus)" if args.quick else "full corpora"
    out.append("# lexmill benchmark results\n")
    out.append(
        f"Generated by `python bench/run.py{' --quick' if args.quick else ''}` "
        f"({mode}; each figure is the median of {args.repeat} timed runs after a warm-up "
        f"call on a 64 kB prefix, fewer runs when they pass {bench.budget:.0f} s in total; "
        f"time.perf_counter; MB = 10^6 bytes of UTF-8 input; "
        f"whole run {res.get('elapsed', 0):.0f} s)."
    )
    if bench.lm_error:
        out.append(f"\n**{bench.lm_error}** — only the baselines were measured.")
    corpus_desc = ", ".join(f"{c}.txt {bench.nbytes[c] / MB:.2f} MB" for c in CORPORA)
    out.append(f"\nInputs: {corpus_desc}.\n")

    out.append("## Targets\n")
    out.append(md_table(["goal", "measured", "same on CPU time", "status"], _targets(res)))
    share = CPU_TOTALS["cpu"] / CPU_TOTALS["wall"] if CPU_TOTALS["wall"] else None
    out.append(
        "\nStatus is judged on the wall clock (perf_counter). The CPU-time column divides "
        "the same medians taken with `time.process_time` (all threads of this process): if "
        "the two disagree, the machine was busy. "
        + (
            f"Over all timed calls this process was on a CPU {share:.0%} of the wall time."
            if share
            else ""
        )
    )

    for subject in getattr(bench, "subjects", []):
        out.extend(subject.render(bench))

    if res["notes"]:
        out.append("\n## Discrepancies\n")
        out.extend(f"- {n}" for n in res["notes"])

    out.append("\n## Machine\n")
    load = [res["loadavg_start"], os.getloadavg()]
    info = {
        **info,
        "Load average (1, 5, 15 min)": "at start "
        + ", at end ".join(" / ".join(f"{x:.2f}" for x in la) for la in load),
    }
    out.append(md_table(["", ""], [[k, v] for k, v in info.items()]))
    return "\n".join(out) + "\n"


def _int(v) -> str:
    return "n/a" if v is None else f"{v:,}"


def _ms(v) -> str:
    return "n/a" if v is None else fmt(v * 1000)


def _met(ok) -> str:
    return {True: "met", False: "**not met**", None: "n/a"}[ok]


def _targets(res: dict) -> list[list[str]]:
    rows: list[list[str]] = []

    def add(goal, value, threshold, higher_is_better, cpu_value=None, unit="x"):
        show = fmt_ratio if unit == "x" else fmt
        cpu = "" if cpu_value is None else show(cpu_value)
        if value is None:
            rows.append([goal, "n/a", cpu, "n/a"])
            return
        ok = value >= threshold if higher_is_better else value <= threshold
        rows.append([goal, show(value), cpu, _met(ok)])

    def speed(goal, a: dict, key_a: str, b: dict, key_b: str, threshold: float):
        add(
            goal,
            ratio(a.get(key_a), b.get(key_b)),
            threshold,
            True,
            cpu_value=ratio(a.get(key_a + "_cpu"), b.get(key_b + "_cpu")),
        )

    bpe = {(r["vocab"], r["corpus"]): r for r in res.get("bpe", [])}
    e = bpe.get(("gpt4o", "email"))
    if e:
        speed("BPE encode, email, gpt4o: lexmill ≥ 10x tiktoken", e, "lm_encode", e, "tiktoken", 10)
        speed("BPE encode, email, gpt4o: lexmill ≥ 30x tokenizers",
              e, "lm_encode", e, "tokenizers", 30)  # fmt: skip
        speed("BPE count ≥ 1.5x lexmill encode (email, gpt4o)", e, "lm_count", e, "lm_encode", 1.5)
    load = {r["kind"]: r for r in res.get("load", [])}
    a, b = load.get("lexmill-hf-gpt4o", {}), load.get("tokenizers-gpt4o", {})
    if a or b:
        add("load gpt4o tokenizer.json: time ≤ 0.5x tokenizers",
            ratio(a.get("seconds"), b.get("seconds")), 0.5, False,
            cpu_value=ratio(a.get("cpu_seconds"), b.get("cpu_seconds")))  # fmt: skip
        add("load gpt4o tokenizer.json: peak memory < tokenizers (ratio < 1)",
            ratio(a.get("peak_mb"), b.get("peak_mb")), 0.999999, False)  # fmt: skip
    wp = {r["corpus"]: r for r in res.get("wordpiece", [])}
    if "email" in wp:
        w = wp["email"]
        speed(
            "WordPiece encode, email: lexmill ≥ 10x tokenizers", w, "lm_encode", w, "tokenizers", 10
        )
    comp = {r["corpus"]: r for r in res.get("compress", [])}
    if "email" in comp:
        c = comp["email"]
        speed("compress, email: lexmill ≥ 2x pure Python", c, "lm_compress", c, "py_compress", 2)
    for r in res.get("scaling", []):
        add(f"growth exponent ≤ 1.15: {r['label']}", r["exponent"], TARGET_EXPONENT, False,
            cpu_value=r.get("cpu_exponent"), unit="")  # fmt: skip
    return rows


# ----------------------------------------------------------------------------- plot


def plot(bench: Bench, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    res = bench.results
    panels = []
    if "bpe" in res:
        rows = {r["corpus"]: r for r in res["bpe"] if r["vocab"] == "gpt4o"}
        panels.append(
            (
                "BPE encode, gpt4o / o200k",
                rows,
                [
                    ("lexmill encode (json)", "lm_encode"),
                    ("lexmill count (json)", "lm_count"),
                    ("lexmill encode (.tiktoken)", "lm_tt_encode"),
                    ("tiktoken", "tiktoken"),
                    ("tokenizers", "tokenizers"),
                ],
            )
        )
    if "wordpiece" in res:
        panels.append(
            (
                "WordPiece encode, bert vocab.txt",
                {r["corpus"]: r for r in res["wordpiece"]},
                [
                    ("lexmill encode", "lm_encode"),
                    ("lexmill count", "lm_count"),
                    ("tokenizers", "tokenizers"),
                ],
            )
        )
    if "compress" in res:
        panels.append(
            (
                "Compressor",
                {r["corpus"]: r for r in res["compress"]},
                [
                    ("lexmill compress", "lm_compress"),
                    ("pure Python compress", "py_compress"),
                    ("lexmill decompress", "lm_decompress"),
                    ("pure Python decompress", "py_decompress"),
                ],
            )
        )
    if not panels:
        return
    fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 5.5), squeeze=False)
    for ax, (title, rows, series) in zip(axes[0], panels, strict=True):
        corpora = [c for c in CORPORA if c in rows]
        width = 0.8 / len(series)
        for i, (label, key) in enumerate(series):
            values = [rows[c].get(key) or 0 for c in corpora]
            xs = [k + (i - (len(series) - 1) / 2) * width for k in range(len(corpora))]
            bars = ax.bar(xs, values, width, label=label)
            for bar, v in zip(bars, values, strict=True):
                if v:
                    ax.annotate(
                        fmt(v, 2),
                        (bar.get_x() + bar.get_width() / 2, v),
                        ha="center",
                        va="bottom",
                        fontsize=6,
                        rotation=90,
                    )
        ax.set_xticks(range(len(corpora)), corpora)
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: fmt(v, 2)))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_ylabel("MB/s (log scale)")
        ax.set_title(title)
        ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.08), ncol=2)
        ax.grid(axis="y", which="both", alpha=0.3)
    mode = "quick" if bench.args.quick else "full"
    fig.suptitle(f"lexmill throughput vs baselines ({mode} run, median of {bench.args.repeat})")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
