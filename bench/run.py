"""Benchmark lexmill_core against tiktoken, tokenizers and plain Python.

    python bench/run.py                       # full run, about 3-5 minutes on 2 cores
    python bench/run.py --quick               # 256 kB inputs, sizes up to 1 MB: under a minute
    python bench/run.py --out bench/RESULTS.md --plot bench/throughput.png

Everything runs offline from the files in ../shared/data (or --data DIR): the
baselines are built from the same local vocabulary files, never fetched. The
baselines come from the `bench` extra (`pip install tiktoken tokenizers matplotlib`).
Throughput and time figures are medians over --repeat runs after a warm-up call.
Peak memory of the loaders is taken in separate child processes (bench/probe.py).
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

import pure_compress  # noqa: E402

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

    # -- BPE ------------------------------------------------------------------------
    def bpe(self) -> None:
        import tiktoken
        import tiktoken.load
        import tokenizers

        d = self.data
        patterns = json.loads((d / "tiktoken" / "patterns.json").read_text())

        def tt(name: str, file: str):
            ranks = tiktoken.load.load_tiktoken_bpe(str(d / "tiktoken" / file))
            return tiktoken.Encoding(
                name=f"{name}-local",
                pat_str=patterns[name]["pat_str"],
                mergeable_ranks=ranks,
                special_tokens={},
            )

        setups = {
            "gpt4o": ("gpt4o/tokenizer.json", "o200k_base", "o200k_base.tiktoken"),
            "gpt2": ("gpt2/tokenizer.json", "r50k_base", "r50k_base.tiktoken"),
        }
        rows = []
        for vocab, (json_file, tt_name, tt_file) in setups.items():
            log(f"bpe: loading {vocab}")
            lm_json = self.lm.BPETokenizer.from_hf_json(str(d / json_file)) if self.lm else None
            lm_tt = (
                self.lm.BPETokenizer.from_tiktoken_file(str(d / "tiktoken" / tt_file))
                if self.lm and vocab == "gpt4o"
                else None
            )
            enc = tt(tt_name, tt_file)
            hf = tokenizers.Tokenizer.from_file(str(d / json_file))
            if hf.pre_tokenizer is None:
                # The gpt2 file holds only the model; give tokenizers GPT-2's own byte-level
                # split so that it does the work of a real GPT-2 tokenizer, like tiktoken.
                hf.pre_tokenizer = tokenizers.pre_tokenizers.ByteLevel(add_prefix_space=False)
            for corpus in CORPORA:
                log(f"bpe: {vocab} {corpus}")
                r = {"vocab": vocab, "corpus": corpus, "tiktoken_name": tt_name}
                res = self.measure(r, "lm_encode", _method(lm_json, "encode"), corpus)
                r["lm_tokens"] = len(res) if res is not None else None
                cnt = self.measure(r, "lm_count", _method(lm_json, "count"), corpus)
                if cnt is not None and r["lm_tokens"] is not None and cnt != r["lm_tokens"]:
                    self.results["notes"].append(
                        f"count({corpus}) = {cnt} but len(encode) = {r['lm_tokens']} ({vocab})"
                    )
                res = self.measure(r, "lm_tt_encode", _method(lm_tt, "encode"), corpus)
                r["lm_tt_tokens"] = len(res) if res is not None else None
                res = self.measure(r, "tiktoken", enc.encode_ordinary, corpus)
                r["tiktoken_tokens"] = len(res)
                res = self.measure(
                    r, "tokenizers", lambda s, hf=hf: hf.encode(s, add_special_tokens=False), corpus
                )
                r["tokenizers_tokens"] = len(res.ids)
                rows.append(r)
            del lm_json, lm_tt, enc, hf
        self.results["bpe"] = rows

    # -- WordPiece --------------------------------------------------------------------
    def wordpiece(self) -> None:
        import tokenizers
        from tokenizers import models, pre_tokenizers

        path = str(self.data / "bert" / "vocab.txt")
        lm = self.lm.WordPieceTokenizer(path) if self.lm else None
        model = models.WordPiece.from_file(
            path, unk_token="[UNK]", max_input_chars_per_word=1_000_000_000
        )
        hf = tokenizers.Tokenizer(model)
        hf.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        rows = []
        for corpus in CORPORA:
            log(f"wordpiece: {corpus}")
            r = {"corpus": corpus}
            res = self.measure(r, "lm_encode", _method(lm, "encode"), corpus)
            r["lm_tokens"] = len(res) if res is not None else None
            cnt = self.measure(r, "lm_count", _method(lm, "count"), corpus)
            if cnt is not None and cnt != r["lm_tokens"]:
                self.results["notes"].append(
                    f"WordPiece count({corpus}) = {cnt} but len(encode) = {r['lm_tokens']}"
                )
            res = self.measure(
                r, "tokenizers", lambda s: hf.encode(s, add_special_tokens=False), corpus
            )
            r["tokenizers_tokens"] = len(res.ids)
            rows.append(r)
        self.results["wordpiece"] = rows

    # -- Compressor -------------------------------------------------------------------
    def compress(self) -> None:
        comp = self.lm.Compressor() if self.lm else None
        rows = []
        for corpus in CORPORA:
            log(f"compress: {corpus}")
            r = {"corpus": corpus}
            lm_out = self.measure(r, "lm_compress", _method(comp, "compress"), corpus)
            py_out = self.measure(r, "py_compress", pure_compress.compress, corpus)
            r["ratio_out"] = len(py_out.encode("utf-8")) / self.nbytes[corpus]
            # Decompress is timed on the compressed corpus, the text it is meant for.
            packed = py_out
            lm_back = self.measure(r, "lm_decompress", _method(comp, "decompress"), corpus, packed)
            py_back = self.measure(r, "py_decompress", pure_compress.decompress, corpus, packed)
            if comp is not None:
                r["same"] = lm_out == py_out and lm_back == py_back
                if lm_out != py_out:
                    self.results["notes"].append(_first_diff(f"compress({corpus})", lm_out, py_out))
                if lm_back != py_back:
                    self.results["notes"].append(
                        _first_diff(f"decompress(compressed {corpus})", lm_back, py_back)
                    )
            else:
                r["same"] = None
            rows.append(r)
        self.results["compress"] = rows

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

    def load(self) -> None:
        runs = 1 if self.args.quick else max(1, min(self.repeat, 3))
        base = {}
        for lib in ("lexmill", "tokenizers", "tiktoken"):
            if lib == "lexmill" and self.lm is None:
                continue
            log(f"load: import-only {lib}")
            got = [self._child("import", lib) for _ in range(runs)]
            got = [g for g in got if g]
            if got:
                base[lib] = statistics.median(g["peak_kb"] for g in got)
                base[lib + "_rss"] = statistics.median(g["rss_kb"] for g in got)
        rows = []
        gpt4o, o200k = "gpt4o/tokenizer.json", "o200k_base.tiktoken"
        kinds = (
            ("lexmill-hf-gpt4o", "lexmill", "lexmill `from_hf_json`", gpt4o),
            ("tokenizers-gpt4o", "tokenizers", "tokenizers `Tokenizer.from_file`", gpt4o),
            ("lexmill-tiktoken-o200k", "lexmill", "lexmill `from_tiktoken_file`", o200k),
            ("tiktoken-o200k", "tiktoken", "tiktoken `load_tiktoken_bpe` + `Encoding`", o200k),
        )
        for kind, lib, label, file in kinds:
            if lib not in base:
                rows.append({"kind": kind, "label": label, "file": file})
                continue
            log(f"load: {kind}")
            self._child("load", kind, str(self.data))  # warms the page cache
            got = [self._child("load", kind, str(self.data)) for _ in range(runs)]
            got = [g for g in got if g]
            if not got:
                rows.append({"kind": kind, "label": label, "file": file})
                continue
            peak_kb = statistics.median(g["peak_kb"] for g in got) - base[lib]
            rss_kb = statistics.median(g["rss_kb"] for g in got) - base[lib + "_rss"]
            rows.append(
                {
                    "kind": kind,
                    "label": label,
                    "file": file,
                    "seconds": statistics.median(g["seconds"] for g in got),
                    "cpu_seconds": statistics.median(g["cpu_seconds"] for g in got),
                    "peak_mb": peak_kb / 1024,
                    "retained_mb": rss_kb / 1024,
                }
            )
        self.results["load"] = rows

    # -- scaling ----------------------------------------------------------------------
    def scaling(self) -> None:
        if self.lm is None:
            self.results["scaling"] = []
            return
        quick = self.args.quick
        corpus_sizes = [10**4, 10**5, 10**6] if quick else [10**4, 10**5, 10**6, 10**7]
        single_sizes = [10**3, 10**4, 10**5, 10**6]
        limit = 5.0 if quick else 30.0
        series = (
            ("bpe-email", "BPE encode (gpt4o json), email.txt", corpus_sizes),
            ("wp-email", "WordPiece encode, email.txt", corpus_sizes),
            ("compress-email", "compress, email.txt", corpus_sizes),
            ("compress-dense", "compress, every word a phrase `'in order to ' * k`", corpus_sizes),
            ("bpe-bang", "BPE encode, one pre-token `'!' * n`", single_sizes),
            ("bpe-blanks", "BPE encode, one pre-token `' ' * (n-1) + 'x'`", single_sizes),
            ("wp-word", "WordPiece encode, one word `'a' * n`", single_sizes),
        )
        rows = []
        for name, label, sizes in series:
            log(f"scaling: {name}")
            rows.append(
                {"name": name, "label": label, **self._scale(name, sizes, limit, 3 if quick else 5)}
            )
        self.results["scaling"] = rows

    def _scale(self, name: str, sizes: list[int], limit: float, repeat: int) -> dict:
        argv = [
            sys.executable,
            str(PROBE),
            "scale",
            name,
            str(self.data),
            str(repeat),
            str(limit),
            *map(str, sizes),
        ]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        points: dict[int, dict] = {}
        error = ""
        try:
            # Loading the tokenizer may take a while; each size gets the time limit
            # plus slack for the warm-up and the repeats before it is given up.
            deadline = time.monotonic() + 180
            for size in [None, *sizes]:
                line = _readline(proc, deadline)
                if line is None:
                    if proc.poll() is None:
                        error = f"killed after {limit * 4 + 30:.0f} s at {size_label(size or 0)}"
                    else:
                        error = proc.stderr.read().strip()[-300:] or "probe ended early"
                    for s in sizes:
                        points.setdefault(s, {"skipped": error})
                    break
                msg = json.loads(line)
                if "size" in msg:
                    points[msg["size"]] = msg
                deadline = time.monotonic() + limit * 4 + 30
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        wall = [(p["bytes"], p["seconds"]) for p in points.values() if "seconds" in p]
        cpu = [(p["bytes"], p["cpu_seconds"]) for p in points.values() if "seconds" in p]
        return {
            "points": points,
            "exponent": growth_exponent(wall),
            "cpu_exponent": growth_exponent(cpu),
            "error": error,
        }

    # -- run all ----------------------------------------------------------------------
    def run(self, sections: list[str]) -> None:
        t0 = time.perf_counter()
        for section in sections:
            s0 = time.perf_counter()
            getattr(self, section)()
            log(f"{section}: {time.perf_counter() - s0:.1f} s")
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

    if "bpe" in res:
        out.append("\n## BPE encode and count (MB/s)\n")
        rows = []
        for r in res["bpe"]:
            rows.append(
                [
                    r["corpus"],
                    f"{r['vocab']} / {r['tiktoken_name']}",
                    r["lm_encode"],
                    r["lm_count"],
                    r["lm_tt_encode"] if r["vocab"] == "gpt4o" else "—",
                    r["tiktoken"],
                    r["tokenizers"],
                    fmt_ratio(ratio(r["lm_encode"], r["tiktoken"])),
                    fmt_ratio(ratio(r["lm_encode"], r["tokenizers"])),
                    fmt_ratio(ratio(r["lm_count"], r["lm_encode"])),
                ]
            )
        out.append(
            md_table(
                [
                    "corpus",
                    "vocabulary",
                    "lexmill encode (json)",
                    "lexmill count (json)",
                    "lexmill encode (.tiktoken)",
                    "tiktoken `encode_ordinary`",
                    "tokenizers `encode`",
                    "lexmill / tiktoken",
                    "lexmill / tokenizers",
                    "count / encode",
                ],
                rows,
            )
        )
        out.append(
            "\nTokens produced (same text, same vocabulary size; the counts differ because "
            "the tokenizers split and match differently, see the note below):\n"
        )
        out.append(
            md_table(
                [
                    "corpus",
                    "vocabulary",
                    "lexmill (json)",
                    "lexmill (.tiktoken)",
                    "tiktoken",
                    "tokenizers",
                ],
                [
                    [
                        r["corpus"],
                        r["vocab"],
                        _int(r["lm_tokens"]),
                        _int(r["lm_tt_tokens"]) if r["vocab"] == "gpt4o" else "—",
                        _int(r["tiktoken_tokens"]),
                        _int(r["tokenizers_tokens"]),
                    ]
                    for r in res["bpe"]
                ],
            )  # fmt: skip
        )
        out.append(
            "\n**Note on what is compared.** The three BPE implementations are given the same "
            "text and vocabularies of the same size (gpt4o `tokenizer.json` and o200k_base ranks; "
            "gpt2 `tokenizer.json` and r50k_base ranks), but they do not produce the same "
            "tokens. lexmill cuts text with its own built-in ASCII pattern (letters, digits, "
            "other bytes, whitespace, English contractions) and matches merges and vocabulary "
            "entries against the raw UTF-8 bytes; the `tokenizer.json` files spell tokens in the "
            "printable byte alphabet (a space is `Ġ`), so only merges of printable ASCII other "
            "than the blank ever match, and blanks and non-ASCII bytes stay single (often "
            "unknown, id 0) pieces. tiktoken and tokenizers use each model's own Unicode-aware "
            "split pattern (o200k's for gpt4o, GPT-2's for gpt2) and the byte alphabet, so they "
            "do the full merge work. A `.tiktoken` file carries no merge list, so lexmill "
            "loaded from it emits one token per byte. The figures therefore compare throughput "
            "on the same input, not identical work; the token counts above show the difference. "
            "The gpt2 `tokenizer.json` holds only the model (no pre-tokenizer), so after "
            "`Tokenizer.from_file` tokenizers is given GPT-2's "
            "`pre_tokenizers.ByteLevel(add_prefix_space=False)`; every baseline call is "
            "`encode(text, add_special_tokens=False)` or `encode_ordinary(text)` on the whole "
            "corpus as one string."
        )

    if "wordpiece" in res:
        out.append("\n## WordPiece encode and count (MB/s), bert `vocab.txt`\n")
        rows = [
            [
                r["corpus"],
                r["lm_encode"],
                r["lm_count"],
                r["tokenizers"],
                fmt_ratio(ratio(r["lm_encode"], r["tokenizers"])),
                fmt_ratio(ratio(r["lm_count"], r["lm_encode"])),
                _int(r["lm_tokens"]),
                _int(r["tokenizers_tokens"]),
            ]
            for r in res["wordpiece"]
        ]
        out.append(
            md_table(
                [
                    "corpus",
                    "lexmill encode",
                    "lexmill count",
                    "tokenizers `encode`",
                    "lexmill / tokenizers",
                    "count / encode",
                    "tokens lexmill",
                    "tokens tokenizers",
                ],
                rows,
            )  # fmt: skip
        )
        out.append(
            '\ntokenizers is set up as `WordPiece.from_file(vocab, unk_token="[UNK]", '
            "max_input_chars_per_word=10^9)` with the `WhitespaceSplit` pre-tokenizer and no "
            "normaliser. It still splits at Unicode whitespace (lexmill only at the six ASCII "
            "whitespace bytes) and works on characters rather than bytes, so token counts can "
            "differ slightly."
        )

    if "compress" in res:
        out.append("\n## Compressor (MB/s)\n")
        rows = [
            [
                r["corpus"],
                r["lm_compress"],
                r["py_compress"],
                fmt_ratio(ratio(r["lm_compress"], r["py_compress"])),
                r["lm_decompress"],
                r["py_decompress"],
                fmt_ratio(ratio(r["lm_decompress"], r["py_decompress"])),
                f"{r['ratio_out']:.3f}",
                {True: "yes", False: "**no**", None: "n/a"}[r["same"]],
            ]
            for r in res["compress"]
        ]
        out.append(
            md_table(
                [
                    "corpus",
                    "lexmill compress",
                    "pure Python compress",
                    "speed-up",
                    "lexmill decompress",
                    "pure Python decompress",
                    "speed-up",
                    "output / input size",
                    "identical output",
                ],
                rows,
            )  # fmt: skip
        )
        out.append(
            "\nThe pure-Python baseline (`bench/pure_compress.py`) frames the text with spaces, "
            'applies `re.sub(r"[ \\t]+", " ")` and `re.sub(r"[\\r\\n]+", "\\n")`, one '
            '`str.replace` per phrase row in table order, then `.strip(" \\t\\n\\r")`; '
            "decompress is one `str.replace` per row. `str.replace` resumes just past each "
            "replacement, so repeats sharing one space are replaced alternately, as in "
            'lexmill. Decompress is timed on the compressed corpus. "Identical output" '
            "compares both implementations' compress and decompress results on the whole input."
        )

    if "load" in res:
        out.append("\n## Load time and peak memory\n")
        rows = []
        by_kind = {r["kind"]: r for r in res["load"]}
        pairs = {
            "lexmill-hf-gpt4o": "tokenizers-gpt4o",
            "lexmill-tiktoken-o200k": "tiktoken-o200k",
        }
        for r in res["load"]:
            other = by_kind.get(pairs.get(r["kind"], ""), {})
            rows.append(
                [
                    r["label"],
                    r["file"],
                    _ms(r.get("seconds")),
                    fmt_ratio(ratio(r.get("seconds"), other.get("seconds"))) if other else "",
                    r.get("peak_mb"),
                    fmt_ratio(ratio(r.get("peak_mb"), other.get("peak_mb"))) if other else "",
                    r.get("retained_mb"),
                ]
            )
        out.append(
            md_table(
                [
                    "loader",
                    "file",
                    "time (ms)",
                    "time vs baseline",
                    "peak memory (MiB)",
                    "peak vs baseline",
                    "retained after load (MiB)",
                ],
                rows,
            )  # fmt: skip
        )
        out.append(
            "\nEach loader runs alone in a fresh child process (`bench/probe.py`), which times "
            "the load with perf_counter and reads its own peak resident set (`VmHWM` in "
            "/proc/self/status; `ru_maxrss` is not used because Linux carries it over from the "
            "parent across exec). The peak memory is that figure minus the peak of a child "
            "that only imports the same library. "
            '"Retained" is the resident set after the load minus the one after the import. '
            "Ratios are lexmill / baseline (lower is better)."
        )

    if "scaling" in res and res["scaling"]:
        out.append("\n## Scaling (seconds per call, lexmill)\n")
        all_sizes = sorted({s for r in res["scaling"] for s in r["points"]})
        rows = []
        for r in res["scaling"]:
            cells = []
            for s in all_sizes:
                p = r["points"].get(s)
                if p is None:
                    cells.append("—")
                elif "seconds" in p:
                    cells.append(fmt(p["seconds"]))
                else:
                    cells.append(f"skipped ({p['skipped']})")
            exp = r["exponent"]
            ok = None if exp is None else exp <= TARGET_EXPONENT
            rows.append([r["label"], *cells, fmt(exp), fmt(r.get("cpu_exponent")), _met(ok)])
        out.append(
            md_table(
                [
                    "input",
                    *map(size_label, all_sizes),
                    "growth exponent",
                    "exponent on CPU time",
                    "≤ 1.15",
                ],
                rows,
            )  # fmt: skip
        )
        out.append(
            "\nThe growth exponent is the least-squares slope of log(time) against log(size) "
            "over the sizes measured (1.0 is linear, 2.0 quadratic). Corpus inputs are prefixes "
            "of email.txt, repeated for sizes beyond its 4.15 MB. A size whose time, "
            "extrapolated from the smaller ones, would exceed the per-size limit is skipped."
        )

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


# ----------------------------------------------------------------------------- main

SECTIONS = ("bpe", "wordpiece", "compress", "load", "scaling")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="256 kB inputs, shorter series")
    parser.add_argument("--repeat", type=int, default=None, help="timed runs per figure")
    parser.add_argument("--out", type=Path, help="also write the Markdown report here")
    parser.add_argument("--plot", type=Path, help="write a throughput bar chart (PNG) here")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="shared data directory")
    parser.add_argument(
        "--only",
        default=",".join(SECTIONS),
        help=f"comma-separated sections to run (default: {','.join(SECTIONS)})",
    )
    args = parser.parse_args(argv)
    if args.repeat is None:
        args.repeat = 3
    sections = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    if not (args.data / "corpus" / "email.txt").is_file():
        parser.error(f"benchmark data not found under {args.data}")

    bench = Bench(args)
    bench.run(sections)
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
