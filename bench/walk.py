"""Benchmark subject: walking a repository whose .gitignore is long, against git itself.

    python bench/run.py --only walk                      # the installed lexmill
    python bench/run.py --only walk --walk-before DIR    # add a row for a lexmill package in DIR
    python bench/walk.py [--walk-before DIR]             # this table alone

Generated ignore files (build outputs, vendored lists) reach tens of thousands of lines,
and a walk that tries every rule on every path costs rules x files. The tree here is
2,000 files under 40 folders with a 20,000-line .gitignore of the usual kinds: names,
"*.ext" suffixes, anchored paths, wildcards in a name, "**/" folders and negations.
Every walker runs in a fresh process, once to warm the page cache and then --repeat
times; its file list must equal `git ls-files --others --exclude-standard` or its time
is not shown. The lexmill figure is the walk alone (rules read and compiled included,
interpreter start-up not); git's is its whole process.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

SUBJECT = "walk"
ORDER = 95
DEFAULT = False  # a minute or more with a slow walker in the --walk-before row

FOLDERS, FILES, RULES = 40, 2_000, 20_000

_WALK = textwrap.dedent(
    """
    import hashlib, json, os, sys, time
    if len(sys.argv) > 2:
        sys.path.insert(0, sys.argv[2])
    root = sys.argv[1]
    t0 = time.perf_counter()
    from lexmill._walk import Source, Walker, WalkOptions
    found = Walker(WalkOptions(hidden=True)).sources([root])
    names = sorted(os.path.relpath(s.path, root) for s in found if isinstance(s, Source))
    seconds = time.perf_counter() - t0
    digest = hashlib.sha256("\\0".join(names).encode("utf-8", "surrogateescape")).hexdigest()
    print(json.dumps({"seconds": seconds, "files": len(names), "digest": digest}))
    """
)


def make_tree(root: Path, seed: int = 22) -> None:
    rng = random.Random(seed)
    rules = []
    for i in range(RULES):
        kind = rng.random()
        d = rng.randrange(FOLDERS)
        if kind < 0.40:
            rules.append(f"name{i}.tmp")
        elif kind < 0.60:
            rules.append(f"*.ext{i}")
        elif kind < 0.75:
            rules.append(f"/d{d}/gen{i}.c")
        elif kind < 0.85:
            rules.append(f"gen{i}_*.c")
        elif kind < 0.90:
            rules.append(f"d{d}/*/cache{i}")
        elif kind < 0.95:
            rules.append(f"!keep{i}.txt")
        else:
            rules.append(f"**/tmp{i}/")
    (root / ".gitignore").write_text("\n".join(rules) + "\n", encoding="utf-8")
    for n in range(FILES):
        folder = root / f"d{n % FOLDERS}"
        if n % 7 == 0:
            folder = folder / f"tmp{rng.randrange(RULES)}"
        folder.mkdir(parents=True, exist_ok=True)
        i = rng.randrange(RULES)
        name = rng.choice(
            [f"file{n}.txt", f"name{i}.tmp", f"x{n}.ext{i}", f"gen{i}.c", f"gen{i}_{n}.c"]
            + [f"keep{i}.txt", f"cache{i}"]
        )
        (folder / name).write_text("w\n", encoding="utf-8")


def _git_run(root: Path) -> dict:
    env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    t0 = time.perf_counter()
    out = subprocess.run(
        ["git", "-C", str(root), "ls-files", "-z", "--others", "--exclude-standard"],
        capture_output=True,
        check=True,
        env=env,
    ).stdout
    seconds = time.perf_counter() - t0
    names = sorted(os.fsdecode(n) for n in out.split(b"\0") if n)
    digest = hashlib.sha256("\0".join(names).encode("utf-8", "surrogateescape")).hexdigest()
    return {"seconds": seconds, "files": len(names), "digest": digest}


def _lexmill_run(root: Path, package_dir: str | None, timeout: float) -> dict | None:
    argv = [sys.executable, "-P", "-c", _WALK, str(root)] + ([package_dir] if package_dir else [])
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if proc.returncode != 0:
        print(proc.stderr[-500:], file=sys.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def measure(args: argparse.Namespace) -> list[dict]:
    repeat = max(1, args.repeat or 3)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        subprocess.run(["git", "init", "-q", str(root)], check=True)
        make_tree(root)
        subjects = [("git ls-files", lambda: _git_run(root))]
        if args.walk_before:
            before = args.walk_before
            subjects.append((f"lexmill ({before})", lambda: _lexmill_run(root, before, 600)))
        subjects.append(("lexmill (installed)", lambda: _lexmill_run(root, None, 600)))
        reference = _git_run(root)
        rows = []
        for label, run in subjects:
            first = run()  # warms the page cache; its list is checked before any timing
            row = {"walker": label, "files": None, "seconds": None, "same": False}
            if first is not None:
                row["files"] = first["files"]
                row["same"] = first["digest"] == reference["digest"]
            if row["same"]:
                times = [r["seconds"] for r in (run() for _ in range(repeat)) if r]
                row["seconds"] = statistics.median(times) if times else None
            rows.append(row)
            print(f"walk: {label}: {row}", file=sys.stderr, flush=True)
    return rows


def table(rows: list[dict]) -> str:
    out = [
        f"{RULES:,}-line .gitignore, {FILES:,} files in {FOLDERS} folders; median wall time.",
        "",
        "| walker | files listed | same list as git | seconds |",
        "|---|---|---|---|",
    ]
    for row in rows:
        seconds = "n/a" if row["seconds"] is None else f"{row['seconds']:.3f}"
        out.append(
            f"| {row['walker']} | {row['files']} | {'yes' if row['same'] else 'NO'} | {seconds} |"
        )
    return "\n".join(out)


def run(bench) -> None:
    bench.results[SUBJECT] = measure(bench.args)


def render(bench) -> list[str]:
    if SUBJECT not in bench.results:
        return []
    return ["\n## Walking a repository with a long .gitignore\n", table(bench.results[SUBJECT])]


def add_arguments(parser) -> None:
    parser.add_argument(
        "--walk-before", metavar="DIR", help="folder holding another lexmill package to compare"
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per walker")
    add_arguments(parser)
    print(table(measure(parser.parse_args(argv))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
