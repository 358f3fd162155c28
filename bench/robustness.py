"""Benchmark subject: costs that a hostile file or text could choose.

    python bench/run.py --only robustness                   # the installed lexmill_core
    python bench/run.py --only robustness --module-dir DIR  # a lexmill_core*.so kept in DIR
    python bench/robustness.py [--module-dir DIR]           # this table alone

A figure that grows with the attacker's choice instead of the input's size is
what these probes look for: ids crafted to share one hash bucket, one run of one
byte class, deeply nested JSON, endless devices, huge quoted messages. Every
probe is a child process so that peak memory (ru_maxrss) is the probe's own and
a runaway case can be stopped by a time limit without losing the others.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_DATA = HERE.parent.parent / "shared" / "data"

# An int key hashes to itself, so multiples of a table's bucket count share a
# bucket; 62,233 is the bucket count that reserve(60000) gives libstdc++.
BUCKETS = 62_233

SUBJECT = "robustness"
ORDER = 90
DEFAULT = False  # minutes of CPU and a few GB at the largest sizes


def _child(code: str, module_dir: str | None, timeout: float, sigint_after: float | None = None):
    """Runs `code` in a child; returns (result dict or None, note)."""
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    prelude = textwrap.dedent(
        """
        import json, resource, signal, sys, time
        # a child of a background job starts with Ctrl-C ignored
        signal.signal(signal.SIGINT, signal.default_int_handler)
        def peak_mb():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        def report(**kw):
            kw["peak_mb"] = round(peak_mb(), 1)
            print(json.dumps(kw), flush=True)
        """
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        if sigint_after is not None:
            try:
                out, err = proc.communicate(timeout=sigint_after)
            except subprocess.TimeoutExpired:
                sent = time.perf_counter()
                proc.send_signal(signal.SIGINT)
                try:
                    out, err = proc.communicate(timeout=timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    return None, f"SIGINT ignored for {timeout:.0f} s"
                waited = time.perf_counter() - sent
                last = err.strip().splitlines()[-1] if err.strip() else ""
                return {"after_sigint_s": round(waited, 2), "ended_with": last[:80]}, ""
        else:
            out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None, f"stopped after {timeout:.0f} s"
    lines = [ln for ln in out.splitlines() if ln.startswith("{")]
    if not lines:
        tail = err.strip().splitlines()[-1] if err.strip() else f"exit {proc.returncode}"
        return None, tail[:120]
    return json.loads(lines[-1]), ""


def collision_files(folder: Path, count: int) -> tuple[Path, Path]:
    """A .tiktoken and a tokenizer.json whose ids are all multiples of BUCKETS."""
    import base64

    ids = [BUCKETS * (i - count // 2) for i in range(count)]
    tokens = [b"t%d" % i for i in range(count)]
    tt = folder / "collide.tiktoken"
    pairs = list(zip(tokens, ids, strict=True))
    tt.write_bytes(b"".join(base64.b64encode(t) + b" %d\n" % r for t, r in pairs))
    hf = folder / "collide.json"
    vocab = {t.decode(): r for t, r in zip(tokens, ids, strict=True)}
    hf.write_text(json.dumps({"model": {"type": "BPE", "vocab": vocab, "merges": []}}))
    return tt, hf


def probe_collisions(folder: Path, module_dir: str | None, count: int) -> list[list]:
    tt, hf = collision_files(folder, count)
    rows = []
    for label, loader, path in (
        (".tiktoken", "from_tiktoken_file", tt),
        ("tokenizer.json", "from_hf_json", hf),
    ):
        code = f"""
        import lexmill_core
        t0 = time.perf_counter()
        tok = lexmill_core.BPETokenizer.{loader}({str(path)!r})
        load = time.perf_counter() - t0
        ids = [{BUCKETS} * (i - {count} // 2) for i in range({count})][:20000]
        t0 = time.perf_counter()
        tok.decode(ids)
        dec = time.perf_counter() - t0
        report(load_s=round(load, 3), decode_us_per_id=round(dec / len(ids) * 1e6, 2),
               decode_s=round(dec, 3), ids=len(ids))
        """
        res, note = _child(code, module_dir, timeout=120)
        size = path.stat().st_size / 1e6
        rows.append([f"{count:,} colliding ids, {label} ({size:.1f} MB)", res, note])
    return rows


def probe_long_runs(data: Path, module_dir: str | None, sizes: list[int]) -> list[list]:
    gpt2 = data / "gpt2" / "tokenizer.json"
    rows = []
    for kind, make in (
        ("letters", "b'a' * n"),
        (
            "digits",
            "random.Random(1).randbytes(n).translate(bytes(b'0123456789'[b % 10] "
            "for b in range(256)))",
        ),
        (
            "ACGT",
            "random.Random(2).randbytes(n).translate(bytes(b'ACGT'[b % 4] for b in range(256)))",
        ),
    ):
        points = []
        for n in sizes:
            code = f"""
            import random, lexmill_core
            tok = lexmill_core.BPETokenizer.from_hf_json({str(gpt2)!r})
            n = {n}
            text = {make}
            base = peak_mb()
            t0 = time.perf_counter()
            c = tok.count(text)
            dt = time.perf_counter() - t0
            report(seconds=round(dt, 3), mb_per_s=round(n / dt / 1e6, 2), count=c,
                   bytes_per_byte=round((peak_mb() - base) * 2**20 / n, 2))
            """
            res, note = _child(code, module_dir, timeout=300)
            points.append((n, res))
            rows.append([f"count() of one run of {kind}, {n / 2**20:g} MiB", res, note])
            if res is None:
                break
        good = [(n, r["seconds"]) for n, r in points if r and r["seconds"] > 0.01]
        if len(good) >= 2:
            import math

            (n0, t0), (n1, t1) = good[0], good[-1]
            exponent = round(math.log(t1 / t0) / math.log(n1 / n0), 3)
            rows.append([f"growth exponent, {kind}", {"exponent": exponent}, ""])
    return rows


def probe_interrupt(data: Path, module_dir: str | None, n: int) -> list[list]:
    gpt2 = data / "gpt2" / "tokenizer.json"
    code = f"""
    import lexmill_core
    tok = lexmill_core.BPETokenizer.from_hf_json({str(gpt2)!r})
    text = b'a' * {n}
    print('ready', flush=True)
    tok.count(text)
    report(finished=True)
    """
    res, note = _child(code, module_dir, timeout=120, sigint_after=3.0)
    return [[f"Ctrl-C during count() of {n / 2**20:g} MiB of 'a'", res, note]]


def probe_nesting(folder: Path, module_dir: str | None, depth: int) -> list[list]:
    path = folder / "deep.json"
    path.write_bytes(b'{"model": 0, "x": ' + b"[" * depth + b"]" * depth + b"}")
    code = f"""
    import lexmill_core
    base = peak_mb()
    t0 = time.perf_counter()
    try:
        lexmill_core.BPETokenizer.from_hf_json({str(path)!r})
        msg = 'loaded'
    except Exception as e:
        msg = type(e).__name__ + ': ' + str(e)[:70]
    dt = time.perf_counter() - t0
    per_byte = round((peak_mb() - base) * 2**20 / {2 * depth}, 1)
    report(seconds=round(dt, 3), bytes_per_file_byte=per_byte, outcome=msg)
    """
    res, note = _child(code, module_dir, timeout=120)
    return [[f"tokenizer.json nested {depth:,} deep ({2 * depth / 1e6:.0f} MB)", res, note]]


def probe_devices(folder: Path, module_dir: str | None) -> list[list]:
    rows = []
    code = """
    import resource, lexmill_core
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    t0 = time.perf_counter()
    try:
        lexmill_core.BPETokenizer.from_tiktoken_file('/dev/zero')
        msg = 'loaded'
    except BaseException as e:
        msg = type(e).__name__ + ': ' + str(e)[:80]
    report(seconds=round(time.perf_counter() - t0, 2), outcome=msg)
    """
    res, note = _child(code, module_dir, timeout=120)
    rows.append(["load /dev/zero (address space limited to 3 GiB)", res, note])
    fifo = folder / "fifo"
    if not fifo.exists():
        os.mkfifo(fifo)
    code = f"""
    import lexmill_core
    print('ready', flush=True)
    lexmill_core.BPETokenizer.from_tiktoken_file({str(fifo)!r})
    """
    res, note = _child(code, module_dir, timeout=10, sigint_after=2.0)
    rows.append(["Ctrl-C while loading a FIFO without writer", res, note])
    return rows


def probe_messages(folder: Path, module_dir: str | None, n: int) -> list[list]:
    path = folder / "unterminated.json"
    path.write_bytes(b'{"model": {"vocab": {"' + b"a" * n)
    code = f"""
    import lexmill_core
    try:
        lexmill_core.BPETokenizer.from_hf_json({str(path)!r})
    except Exception as e:
        report(message_bytes=len(str(e)), head=str(e)[:60])
    """
    res, note = _child(code, module_dir, timeout=120)
    rows = [[f"message for an unterminated {n / 1e6:g} MB string", res, note]]
    code = f"""
    import lexmill_core
    tok = lexmill_core.BPETokenizer()
    try:
        tok.count('a' * {n} + '\\ud800')
    except Exception as e:
        report(message_bytes=len(str(e)), kind=type(e).__name__)
    """
    res, note = _child(code, module_dir, timeout=120)
    rows.append([f"TypeError for a {n / 1e6:g} MB str with a lone surrogate", res, note])
    return rows


def measure(args: argparse.Namespace) -> list[list]:
    module_dir = args.module_dir
    rows: list[list] = []
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        rows += probe_collisions(folder, module_dir, args.ids)
        rows += probe_long_runs(args.data, module_dir, [int(m * 2**20) for m in args.sizes])
        rows += probe_interrupt(args.data, module_dir, 64 << 20)
        rows += probe_nesting(folder, module_dir, args.depth)
        rows += probe_devices(folder, module_dir)
        rows += probe_messages(folder, module_dir, 20_000_000)
    return rows


def run(bench) -> None:
    bench.results[SUBJECT] = measure(bench.args)


def render(bench) -> list[str]:
    if SUBJECT not in bench.results:
        return []
    return ["\n## Robustness against hostile files and texts\n", table(bench.results[SUBJECT])]


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--module-dir", help="directory holding the lexmill_core to measure")
    parser.add_argument("--ids", type=int, default=60_000, help="ids in the collision files")
    parser.add_argument(
        "--sizes",
        type=lambda s: [float(x) for x in s.split(",")],
        default=[0.25, 1, 4, 16, 64],
        help="MiB sizes of the long runs (comma-separated)",
    )
    parser.add_argument("--depth", type=int, default=5_000_000, help="nesting depth of the JSON")


def table(rows: list[list]) -> str:
    lines = ["| probe | result |", "|---|---|"]
    for label, res, note in rows:
        shown = ", ".join(f"{k}={v}" for k, v in res.items()) if res else note
        lines.append(f"| {label} | {shown} |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="shared data directory")
    add_arguments(parser)
    args = parser.parse_args(argv)
    print(table(measure(args)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
