"""Benchmark subject: the SentencePiece-era families against each one's own peer.

    python bench/run.py --only families [--quick] [--repeat N] [--data DIR]
    python bench/families.py [--data DIR] [--quick] [--repeat N] [--family NAME,...]

Families: the SentencePiece BPE shapes of tokenizer.json (Llama-2 legacy, Metaspace,
Gemma) and the Unigram tokenizer.json against `tokenizers`; the `.model` files (BPE and
Unigram) against `sentencepiece`; Tekken against mistral-common. Each library is timed
in a fresh process (a process keeps caches and allocator state that would flatter
whoever runs second), warmed on 256 kB of another corpus, then one pass over the target; the
sides alternate from one repetition to the next so that load changes on the shared
machine fall on both, and each figure is the median of the repetitions. Ids are
checked identical to the peer before anything is timed: whole text and every line,
except Unigram `.model` files, where sentencepiece itself gives other ids on a
multi-megabyte string than on its lines (see the data README), so lines only.

Call sizes: the whole corpus as one text, and its lines (split at LF) in one batch
call. lexmill's batch runs on one thread; sentencepiece's too (`num_threads=1`);
tokenizers' `encode_batch` is timed both with its parallelism off and with its default
thread pool, where wall and CPU time are both given; mistral-common has no batch call,
so its batch is one `encode` per line.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DEFAULT_DATA = REPO.parent / "shared" / "data"
CORPORA = ["email", "mixed", "code"]
QUICK_CHARS = 256 * 1024

SUBJECT = "families"
ORDER = 17
DEFAULT = False  # about 150 fresh processes per repetition: run it on its own

# (name, file under the data folder, peer)
FAMILIES = [
    ("SentencePiece BPE, legacy tokenizer.json", "sp/mistral-v3-legacy.json", "tokenizers"),
    ("SentencePiece BPE, Metaspace tokenizer.json", "sp/mistral-v3-metaspace.json", "tokenizers"),
    ("SentencePiece BPE, Gemma-shape tokenizer.json", "sp/gemma-shape.json", "tokenizers"),
    ("Unigram tokenizer.json", "sp/unigram-8k.json", "tokenizers"),
    ("SentencePiece BPE .model", "sp/mistral-v3.model", "sentencepiece"),
    ("Unigram .model", "sp/unigram-8k-bf.model", "sentencepiece"),
    ("Tekken", "sp/tekken-240911.json", "mistral-common"),
]

CHILD = r"""
import json, os, sys, time
sys.path[:] = [p for p in sys.path if p not in ("", ".")]
side, op, path, target, warm, limit = sys.argv[1:7]
WARM = 256 * 1024  # enough to fault in the tables and fill caches; the pass is what counts
limit = int(limit) or None
text = open(target, encoding="utf-8").read()[:limit]
warm_text = open(warm, encoding="utf-8").read()[: min(limit or WARM, WARM)]
lines = lambda t: t.split("\n")
if side == "lexmill":
    import lexmill
    tok = lexmill.Tokenizer.from_file(path)
    ops = {
        "whole": tok.encode,
        "count": tok.count,
        "batch": lambda t: tok.encode_batch(lines(t), num_threads=1),
        "count_batch": lambda t: tok.count_batch(lines(t), num_threads=1),
    }
elif side == "tokenizers":
    import tokenizers
    tok = tokenizers.Tokenizer.from_file(path)
    ops = {
        "whole": lambda t: tok.encode(t, add_special_tokens=False).ids,
        "batch": lambda t: [e.ids for e in tok.encode_batch(lines(t), add_special_tokens=False)],
    }
elif side == "sentencepiece":
    import sentencepiece
    tok = sentencepiece.SentencePieceProcessor(model_file=path)
    ops = {
        "whole": tok.encode,
        "batch": lambda t: tok.encode(lines(t), num_threads=1),
    }
else:
    from mistral_common.tokens.tokenizers.tekken import Tekkenizer
    tok = Tekkenizer.from_file(path)
    enc = lambda t: tok.encode(t, bos=False, eos=False)
    ops = {"whole": enc, "batch": lambda t: [enc(x) for x in lines(t)]}
run = ops[op]
run(warm_text)
c0 = time.process_time()
t0 = time.perf_counter()
out = run(text)
seconds = time.perf_counter() - t0
cpu = time.process_time() - c0
if isinstance(out, int):
    n = out
elif out and isinstance(out[0], list):
    n = sum(len(x) for x in out)
elif op == "count_batch":
    n = sum(out)
else:
    n = len(out)
print(json.dumps({"seconds": seconds, "cpu": cpu, "tokens": n}))
"""

# (row label, lexmill encode op, lexmill count op, peer op, peer environment)
CALLS = [
    ("whole text", "whole", "count", "whole", {}),
    ("line batch", "batch", "count_batch", "batch", {"TOKENIZERS_PARALLELISM": "false"}),
]
THREADED = {"TOKENIZERS_PARALLELISM": "true"}


def child(side: str, op: str, path: Path, target: Path, warm: Path, limit: int, env=None):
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
        ],  # fmt: skip
        capture_output=True,
        text=True,
        check=True,
        cwd="/",  # the installed package, not a source tree beside the script
        env={**os.environ, **(env or {})},
    )
    return json.loads(proc.stdout)


def _peer(kind: str, path: Path):
    """The peer's encode of one text and of a list of lines, in this process."""
    if kind == "tokenizers":
        import tokenizers

        tok = tokenizers.Tokenizer.from_file(str(path))
        return (
            lambda t: tok.encode(t, add_special_tokens=False).ids,
            lambda ls: [e.ids for e in tok.encode_batch(ls, add_special_tokens=False)],
        )
    if kind == "sentencepiece":
        import sentencepiece

        tok = sentencepiece.SentencePieceProcessor(model_file=str(path))
        return tok.encode, lambda ls: tok.encode(ls, num_threads=1)
    from mistral_common.tokens.tokenizers.tekken import Tekkenizer

    tok = Tekkenizer.from_file(str(path))
    enc = lambda t: tok.encode(t, bos=False, eos=False)  # noqa: E731
    return enc, lambda ls: [enc(x) for x in ls]


def check_ids(path: Path, kind: str, texts: dict[str, str]) -> dict:
    """Compares ids before timing; returns what was compared."""
    import lexmill

    ours = lexmill.Tokenizer.from_file(path)
    whole, batch = _peer(kind, path)
    lines_only = kind == "sentencepiece" and "unigram" in path.name
    checked = {"lines": 0, "whole": 0}
    for name, text in texts.items():
        lines = text.split("\n")
        assert ours.encode_batch(lines) == batch(lines), f"{path.name}: ids differ on {name} lines"
        checked["lines"] += len(lines)
        if not lines_only:
            assert ours.encode(text) == whole(text), f"{path.name}: ids differ on {name}"
            checked["whole"] += 1
    return checked


def loads(path: Path) -> str:
    """Empty if lexmill loads the file, else its refusal."""
    import lexmill

    try:
        lexmill.Tokenizer.from_file(path)
    except Exception as exc:  # noqa: BLE001 - any refusal is reported as such
        return f"{type(exc).__name__}: {exc}"
    return ""


def measure(data: Path, quick: bool, repeat: int, only=None, say=print) -> dict:
    limit = QUICK_CHARS if quick else 0
    texts = {}
    for name in CORPORA:
        text = (data / "corpus" / f"{name}.txt").read_text(encoding="utf-8")
        texts[name] = text[:limit] if limit else text
    rows, notes = [], []
    for family, rel, kind in FAMILIES:
        if only and not any(o in family or o in rel for o in only):
            continue
        path = data / rel
        refusal = loads(path)
        if refusal:
            notes.append(f"{family} (`{rel}`): not measured, lexmill refuses it ({refusal})")
            say(f"families: {rel} refused: {refusal}")
            continue
        say(f"families: {rel}: checking ids")
        checked = check_ids(path, kind, texts)
        notes.append(
            f"{family} (`{rel}`): ids identical to {kind} on {checked['lines']:,} lines"
            + (f" and {checked['whole']} whole corpora" if checked["whole"] else " (lines only)")
        )
        for i, name in enumerate(CORPORA):
            target = data / "corpus" / f"{name}.txt"
            warm = data / "corpus" / f"{CORPORA[(i + 1) % len(CORPORA)]}.txt"
            mb = len(texts[name].encode()) / 1e6
            for label, enc_op, count_op, peer_op, peer_env in CALLS:
                say(f"families: {rel} {name} {label}")
                runs: dict[str, list[dict]] = {}
                jobs = [
                    ("encode", "lexmill", enc_op, None),
                    ("count", "lexmill", count_op, None),
                    ("peer", kind, peer_op, peer_env),
                ]
                if kind == "tokenizers" and peer_op == "batch":
                    jobs.append(("peer_threads", kind, peer_op, THREADED))
                for r in range(repeat):
                    for key, side, op, env in jobs if r % 2 == 0 else jobs[::-1]:
                        got = child(side, op, path, target, warm, limit, env)
                        runs.setdefault(key, []).append(got)
                tokens = {k: v[0]["tokens"] for k, v in runs.items()}
                row = {"family": family, "file": rel, "peer_lib": kind, "corpus": name,
                       "call": label, "mb": mb, "tokens": tokens}  # fmt: skip
                for key, got in runs.items():
                    row[key] = mb / statistics.median(g["seconds"] for g in got)
                    row[key + "_cpu"] = mb / statistics.median(max(g["cpu"], 1e-9) for g in got)
                rows.append(row)
                if len(set(tokens.values())) != 1:
                    notes.append(f"{family}, {name}, {label}: token totals {tokens}")
    return {"rows": rows, "notes": notes, "repeat": repeat, "quick": quick}


def table(res: dict) -> tuple[list[str], list[list[str]]]:
    headers = [
        "family",
        "corpus",
        "call",
        "lexmill encode MB/s",
        "lexmill count MB/s",
        "peer MB/s",
        "encode / peer",
        "same on CPU time",
        "count / encode",
    ]
    body = []
    for r in res["rows"]:
        cell = f"{r['peer_lib']} {r['peer']:.2f}"
        ratio = f"{r['encode'] / r['peer']:.1f}x"
        if "peer_threads" in r:
            cell += (
                f" (1 thread); default threads {r['peer_threads']:.2f} wall,"
                f" {r['peer_threads_cpu']:.2f} CPU"
            )
            ratio += (
                f"; {r['encode'] / r['peer_threads']:.1f}x wall,"
                f" {r['encode'] / r['peer_threads_cpu']:.1f}x CPU"
            )
        body.append(
            [
                r["family"],
                r["corpus"],
                r["call"],
                f"{r['encode']:.1f}",
                f"{r['count']:.1f}",
                cell,
                ratio,
                f"{r['encode_cpu'] / r['peer_cpu']:.1f}x",
                f"{r['count'] / r['encode']:.2f}x",
            ]
        )
    return headers, body


def note(res: dict) -> str:
    mode = "first 256 kB of each corpus" if res["quick"] else "whole corpora"
    return (
        f"\n{mode}; MB/s of UTF-8 input, wall clock, median of {res['repeat']} fresh "
        "processes per figure, each warmed on another corpus and then one pass over the "
        "target, sides alternating; 'same on CPU time' divides the CPU-time medians of the "
        "same processes (the machine was shared). lexmill encode and count on one thread "
        "(`encode`, `count`; `encode_batch` / `count_batch` with `num_threads=1`). Peers: "
        "tokenizers `encode(t, add_special_tokens=False)` and `encode_batch` of the lines "
        "with TOKENIZERS_PARALLELISM=false (1 thread) and =true (its default pool; wall and "
        "CPU MB/s, CPU summed over all its threads); sentencepiece "
        "`SentencePieceProcessor(model_file=p).encode(t)` and `encode(lines, num_threads=1)`; "
        "mistral-common `Tekkenizer.encode(t, bos=False, eos=False)`, one call per line for "
        "the batch (it has none). Lines are the corpus split at LF."
    )


def run(bench) -> None:
    from common import log

    res = measure(bench.data, bench.args.quick, bench.repeat, say=log)
    bench.results["families"] = res


def render(bench) -> list[str]:
    from common import md_table

    res = bench.results.get("families")
    if not res:
        return []
    headers, body = table(res)
    out = ["\n## SentencePiece families and Tekken vs their peers\n", md_table(headers, body)]
    out.append(note(res))
    out.extend(["", *(f"- {n}" for n in res["notes"])])
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA)
    parser.add_argument("--quick", action="store_true", help="the first 256 kB of each corpus")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--family", default="", help="comma-separated parts of names or files")
    parser.add_argument("--json", type=Path, help="also write the raw figures here")
    parser.add_argument("--render", type=Path, help="print the table of a --json file, no run")
    args = parser.parse_args()
    if args.render:
        res = json.loads(args.render.read_text())
    else:
        only = [s for s in args.family.split(",") if s]
        say = lambda m: print(m, file=sys.stderr)  # noqa: E731
        res = measure(args.data, args.quick, args.repeat, only=only, say=say)
    if args.json:
        args.json.write_text(json.dumps(res, indent=1))
    headers, body = table(res)
    print("| " + " | ".join(headers) + " |")
    print("|" + "---|" * len(headers))
    for row in body:
        print("| " + " | ".join(row) + " |")
    print(note(res).strip())
    print()
    for n in res["notes"]:
        print(f"- {n}")


if __name__ == "__main__":
    main()
