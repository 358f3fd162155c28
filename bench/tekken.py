"""Benchmark subject: Tekken (tekken.json) against mistral-common's Tekkenizer.

    python bench/run.py --only tekken [--quick] [--data DIR]
    python bench/tekken.py [--data DIR] [--quick]

The peer's encode is tiktoken underneath, so this is the Tekken grammar and the rank
merge side by side with tiktoken's regex and merge on the same file. The ids of both are
checked identical on each corpus (whole text and every line) first. Then each figure is
one pass over the target in a fresh process that has loaded the file and warmed up on
another corpus: whole-text encode, the lines one call each (the peer has no batch call;
lexmill also with its batch on one thread and on four), and count. MB/s of UTF-8
text, wall clock, on one thread unless the row says otherwise.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DEFAULT_DATA = REPO.parent / "shared" / "data"
FILE = Path("sp") / "tekken-240911.json"
CORPORA = ["email", "code", "mixed"]
QUICK_CHARS = 256 * 1024

SUBJECT = "tekken"
ORDER = 16
DEFAULT = True

CHILD = r"""
import json, sys, time
sys.path[:] = [p for p in sys.path if p not in ("", ".")]
side, op, path, target, warm, limit = sys.argv[1:7]
limit = int(limit) or None
text = open(target, encoding="utf-8").read()[:limit]
warm_text = open(warm, encoding="utf-8").read()[:limit]
t0 = time.perf_counter()
if side == "lexmill":
    import lexmill
    tok = lexmill.Tokenizer.from_file(path)
    ops = {
        "whole": tok.encode,
        "count": tok.count,
        "lines": lambda t: [tok.encode(line) for line in t.splitlines(keepends=True)],
        "batch1": lambda t: tok.encode_batch(t.splitlines(keepends=True), num_threads=1),
        "batch": lambda t: tok.encode_batch(t.splitlines(keepends=True), num_threads=4),
    }
else:
    from mistral_common.tokens.tokenizers.tekken import Tekkenizer
    tok = Tekkenizer.from_file(path)
    enc = lambda t: tok.encode(t, bos=False, eos=False)
    ops = {
        "whole": enc,
        "count": lambda t: len(enc(t)),
        "lines": lambda t: [enc(line) for line in t.splitlines(keepends=True)],
    }
load = time.perf_counter() - t0
run = ops[op]
run(warm_text)
t0 = time.perf_counter()
out = run(text)
seconds = time.perf_counter() - t0
n = out if isinstance(out, int) else sum(len(x) if isinstance(x, list) else 1 for x in out)
print(json.dumps({"seconds": seconds, "load": load, "tokens": n}))
"""

ROWS = [
    ("encode, whole text", "whole", "whole"),
    ("encode, each line", "lines", "lines"),
    ("encode_batch of the lines, 1 thread", "batch1", "lines"),
    ("encode_batch of the lines, 4 threads", "batch", "lines"),
    ("count, whole text", "count", "count"),
]


def child(side: str, op: str, path: Path, target: Path, warm: Path, limit: int) -> dict:
    proc = subprocess.run(
        [
            sys.executable,
            "-P",
            "-c",
            CHILD,
            side,
            op,
            str(path),
            str(target),
            str(warm),
            str(limit),
        ],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
    )
    return json.loads(proc.stdout)


def check_ids(path: Path, texts: dict[str, str]) -> None:
    """Both sides' ids, whole text and per line, before anything is timed."""
    from mistral_common.tokens.tokenizers.tekken import Tekkenizer

    import lexmill

    ours, peer = lexmill.Tokenizer.from_file(path), Tekkenizer.from_file(str(path))
    for name, text in texts.items():
        expected = peer.encode(text, bos=False, eos=False)
        assert ours.encode(text) == expected, f"tekken: ids differ on {name}"
        lines = text.splitlines(keepends=True)
        assert ours.encode_batch(lines) == [peer.encode(x, bos=False, eos=False) for x in lines]


def measure(data: Path, quick: bool, say=print) -> list[dict]:
    path = data / FILE
    limit = QUICK_CHARS if quick else 0
    texts = {}
    for name in CORPORA:
        text = (data / "corpus" / f"{name}.txt").read_text(encoding="utf-8")
        texts[name] = text[:limit] if limit else text
    say("tekken: checking ids")
    check_ids(path, texts)
    rows = []
    for i, name in enumerate(CORPORA):
        target = data / "corpus" / f"{name}.txt"
        warm = data / "corpus" / f"{CORPORA[(i + 1) % len(CORPORA)]}.txt"
        mb = len(texts[name].encode()) / 1e6
        peer_runs: dict[str, dict] = {}
        for what, op, peer_op in ROWS:
            say(f"tekken: {name} {what}")
            mine = child("lexmill", op, path, target, warm, limit)
            if peer_op not in peer_runs:
                peer_runs[peer_op] = child("mistral", peer_op, path, target, warm, limit)
            theirs = peer_runs[peer_op]
            assert mine["tokens"] == theirs["tokens"], (name, what)
            rows.append(
                {
                    "corpus": name,
                    "what": what,
                    "lexmill": mb / mine["seconds"],
                    "mistral": mb / theirs["seconds"],
                    "load": (mine["load"], theirs["load"]),
                }
            )
    return rows


def run(bench) -> None:
    from common import log

    rows = measure(bench.data, bench.args.quick, say=log)
    bench.results["tekken"] = {"rows": rows}


def table(rows: list[dict]) -> tuple[list[str], list[list]]:
    headers = ["corpus", "what", "lexmill MB/s", "mistral-common MB/s", "lexmill speed-up"]
    body = [
        [
            r["corpus"],
            r["what"],
            f"{r['lexmill']:.1f}",
            f"{r['mistral']:.1f}",
            f"{r['lexmill'] / r['mistral']:.1f}x",
        ]
        for r in rows
    ]
    load_ours = min(r["load"][0] for r in rows)
    load_peer = min(r["load"][1] for r in rows)
    body.append(
        [
            "-",
            "load tekken.json (s)",
            f"{load_ours:.2f}",
            f"{load_peer:.2f}",
            f"{load_peer / load_ours:.1f}x",
        ]
    )
    return headers, body


NOTE = (
    "\nOne pass in a fresh process after a warm-up on another corpus; ids checked equal to "
    "mistral-common's `Tekkenizer.encode(text, bos=False, eos=False)` (whole text and every "
    "line) first. mistral-common has no batch call: its rows are one encode per line."
)


def render(bench) -> list[str]:
    from common import md_table

    res = bench.results.get("tekken")
    if not res:
        return []
    headers, body = table(res["rows"])
    return ["\n## Tekken vs mistral-common\n", md_table(headers, body), NOTE]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA)
    parser.add_argument("--quick", action="store_true", help="the first 256 kB of each corpus")
    args = parser.parse_args()
    headers, body = table(measure(args.data, args.quick, say=lambda _: None))
    print("| " + " | ".join(headers) + " |")
    print("|" + "---|" * len(headers))
    for row in body:
        print("| " + " | ".join(row) + " |")
    print(NOTE.strip())


if __name__ == "__main__":
    main()
