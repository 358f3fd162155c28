"""Benchmark subject: lexmill against the fastest exact tokenizers on PyPI.

    python bench/run.py --only peers [--quick]
    python bench/peers.py [--encodings o200k_base] [--corpora email] [--sizes whole]
                          [--peers lexmill,fastokens] [--processes 3] [--out FILE]

o200k_base and cl100k_base `encode` for lexmill, tiktoken 0.14.0, fastokens, gigatoken
and quicktok-v1 (the `bench` extra), on each corpus and per call size: the whole text
in one call, one call per line, one call per 100-character snippet.

A tokenizer in use has seen other text before, and peers that cache across calls
would look far faster on text they have already encoded, so each figure is one
process that loads the peer, encodes the two other corpora (same call size), then
times one pass over the target; a "seen" figure is the same pass a second time. The
median of --processes processes is quoted, CPU time and wall time (a peer that spreads
one call over several cores shows more wall than CPU throughput). Each process also
hashes its ids; a row whose ids differ from tiktoken's is marked so.

Each peer is called the way a user gets a list of ids from it:
lexmill `get_encoding(name).encode`, tiktoken `Encoding.encode` (built offline from the
shared rank files), fastokens `Tokenizer.from_tiktoken(...).encode_ordinary(t).ids`,
gigatoken `Tokenizer.from_tiktoken(...).as_tiktoken().encode`, quicktok
`get_encoding(name).encode`.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from array import array
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
DEFAULT_DATA = REPO.parent / "shared" / "data"

SUBJECT = "peers"
ORDER = 13
DEFAULT = False

PEERS = ("lexmill", "fastokens", "gigatoken", "quicktok", "tiktoken")
ENCODINGS = ("o200k_base", "cl100k_base")
CORPORA = ("email", "mixed", "code")
SIZES = ("whole", "line", "snippet")
SNIPPET = 100
QUICK_BYTES = 256 * 1024


# --------------------------------------------------------------------- child side


def load(peer: str, encoding: str, data: Path):
    """A callable text -> list of ids for the peer."""
    ranks = str(data / "tiktoken" / f"{encoding}.tiktoken")
    if peer == "lexmill":
        import lexmill

        return lexmill.get_encoding(encoding).encode
    if peer == "tiktoken":
        import tiktoken
        import tiktoken.load

        spec = json.loads((data / "tiktoken" / "patterns.json").read_text())[encoding]
        return tiktoken.Encoding(
            name=encoding,
            pat_str=spec["pat_str"],
            mergeable_ranks=tiktoken.load.load_tiktoken_bpe(ranks),
            special_tokens=spec["special_tokens"],
        ).encode
    if peer == "fastokens":
        import fastokens

        tok = fastokens.Tokenizer.from_tiktoken(ranks, encoding=encoding)
        return lambda text: tok.encode_ordinary(text).ids
    if peer == "gigatoken":
        import gigatoken

        return gigatoken.Tokenizer.from_tiktoken(ranks).as_tiktoken().encode
    if peer == "quicktok":
        import quicktok

        return quicktok.get_encoding(encoding).encode
    raise ValueError(f"unknown peer {peer}")


def calls(text: str, size: str) -> list[str]:
    if size == "whole":
        return [text]
    if size == "line":
        return text.splitlines(keepends=True)
    return [text[i : i + SNIPPET] for i in range(0, len(text), SNIPPET)]


def read_corpus(data: Path, name: str, quick: bool) -> str:
    text = (data / "corpus" / f"{name}.txt").read_text(encoding="utf-8")
    if quick:
        text = text.encode("utf-8")[:QUICK_BYTES].decode("utf-8", errors="ignore")
    return text


def one_pass(encode, chunks: list[str]) -> tuple[float, float, list]:
    c0, t0 = time.process_time(), time.perf_counter()
    out = [encode(c) for c in chunks]
    return time.process_time() - c0, time.perf_counter() - t0, out


def child(args: argparse.Namespace) -> None:
    encode = load(args.peer, args.encoding, args.data)
    for other in CORPORA:
        if other != args.corpus:
            for chunk in calls(read_corpus(args.data, other, args.quick), args.size):
                encode(chunk)
    chunks = calls(read_corpus(args.data, args.corpus, args.quick), args.size)
    cpu, wall, out = one_pass(encode, chunks)
    seen_cpu, seen_wall, _ = one_pass(encode, chunks)
    digest = hashlib.sha256()
    for ids in out:
        digest.update(array("I", list(ids)).tobytes())
        digest.update(b"|")
    print(
        json.dumps(
            {
                "cpu": cpu,
                "wall": wall,
                "seen_cpu": seen_cpu,
                "seen_wall": seen_wall,
                "ids": digest.hexdigest(),
                "tokens": sum(len(ids) for ids in out),
            }
        )
    )


# -------------------------------------------------------------------- parent side


def spawn(peer: str, encoding: str, corpus: str, size: str, data: Path, quick: bool) -> dict:
    # "lexmill:DIR" is lexmill imported from DIR, e.g. a copy of the package before a
    # change, so that its processes alternate with the current build's in one run.
    name, _, path = peer.partition(":")
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [path, env.get("PYTHONPATH")]))
    argv = [sys.executable, str(Path(__file__).resolve()), "--child", name, encoding, corpus, size]
    argv += ["--data", str(data)] + (["--quick"] if quick else [])
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=1800, env=env)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def measure(opts: argparse.Namespace, log=print) -> dict:
    """results[encoding][corpus][size][peer] = medians in MB/s, ids check."""
    results: dict = {}
    for encoding in opts.encodings:
        for corpus in opts.corpora:
            nbytes = len(read_corpus(opts.data, corpus, opts.quick).encode("utf-8"))
            for size in opts.sizes:
                row = results.setdefault(encoding, {}).setdefault(corpus, {})[size] = {}
                runs: dict[str, list[dict]] = {p: [] for p in opts.peers}
                # Processes of different peers alternate, so a burst of load on the
                # shared machine spreads over every peer instead of hitting one.
                for _ in range(opts.processes):
                    for peer in opts.peers:
                        runs[peer].append(
                            spawn(peer, encoding, corpus, size, opts.data, opts.quick)
                        )
                for peer, got in runs.items():
                    ok = [r for r in got if "error" not in r]
                    if not ok:
                        row[peer] = {"error": got[0]["error"]}
                        continue
                    fig = {
                        k: nbytes / 1e6 / statistics.median(r[k] for r in ok)
                        for k in ("cpu", "wall", "seen_cpu", "seen_wall")
                    }
                    fig["ids"] = {r["ids"] for r in ok}
                    fig["tokens"] = ok[0]["tokens"]
                    row[peer] = fig
                ref = row.get("tiktoken", {}).get("ids")
                for fig in row.values():
                    if "ids" in fig:
                        fig["same"] = None if ref is None else fig["ids"] == ref
                log(
                    f"peers {encoding} {corpus} {size}: "
                    + ", ".join(
                        f"{p} {f['cpu']:.1f}" if "cpu" in f else f"{p} failed"
                        for p, f in row.items()
                    )
                )
    return results


def _cell(fig: dict, key: str, base: float | None) -> str:
    if "error" in fig:
        return "failed"
    cell = f"{fig[key]:.1f} ({fig[key.replace('cpu', 'wall')]:.1f})"
    if base:
        cell += f", {fig[key] / base:.1f}x"
    if fig.get("same") is False:
        cell += " **ids differ**"
    return cell


def render_tables(results: dict, peers: list[str]) -> list[str]:
    lines: list[str] = []
    for encoding, by_corpus in results.items():
        corpora = list(by_corpus)
        sizes = list(next(iter(by_corpus.values())))
        for seen in (False, True):
            key = "seen_cpu" if seen else "cpu"
            title = "seen text (the same pass a second time)" if seen else "unseen text"
            lines += ["", f"**{encoding}, {title}**: MB/s CPU (wall), x tiktoken", ""]
            cols = [f"{c} {s}" for c in corpora for s in sizes]
            lines.append("| peer | " + " | ".join(cols) + " | ids = tiktoken's |")
            lines.append("|---" * (len(cols) + 2) + "|")
            for peer in peers:
                cells, differ = [], []
                for c in corpora:
                    for s in sizes:
                        fig = by_corpus[c][s][peer]
                        base = by_corpus[c][s].get("tiktoken", {}).get(key)
                        cells.append(_cell(fig, key, base if peer != "tiktoken" else None))
                        if fig.get("same") is not True:
                            differ.append(f"{c} {s}")
                same = "reference" if peer == "tiktoken" else "yes" if not differ else "no: "
                if differ and peer != "tiktoken":
                    same += ", ".join(differ)
                lines.append(f"| {peer} | " + " | ".join(cells) + f" | {same} |")
    return lines


def versions() -> str:
    import importlib.metadata as md

    out = []
    for dist in ("tiktoken", "fastokens", "gigatoken", "quicktok-v1"):
        try:
            out.append(f"{dist} {md.version(dist)}")
        except md.PackageNotFoundError:
            out.append(f"{dist} missing")
    return ", ".join(out)


# ------------------------------------------------------------------ bench/run.py


def add_arguments(group) -> None:
    group.add_argument("--peers-processes", type=int, default=3, help="processes per figure")


def run(bench) -> None:
    opts = argparse.Namespace(
        data=bench.data,
        quick=bench.args.quick,
        processes=bench.args.peers_processes,
        encodings=list(ENCODINGS),
        corpora=list(CORPORA),
        sizes=list(SIZES),
        peers=list(PEERS),
    )
    from common import log

    bench.results["peers"] = measure(opts, log=log)


def render(bench) -> list[str]:
    results = bench.results.get("peers")
    if not results:
        return []
    n = bench.args.peers_processes
    return [
        "## Peers on PyPI: o200k_base and cl100k_base encode",
        "",
        "Each figure: a fresh process per peer, warmed on the two other corpora, one pass "
        f"timed; {f'median of {n} processes' if n > 1 else 'one process'} ({versions()}).",
        *render_tables(results, list(PEERS)),
    ]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=4, metavar=("PEER", "ENCODING", "CORPUS", "SIZE"))
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA)
    parser.add_argument("--quick", action="store_true", help="256 kB of each corpus")
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--encodings", default=",".join(ENCODINGS))
    parser.add_argument("--corpora", default=",".join(CORPORA))
    parser.add_argument("--sizes", default=",".join(SIZES))
    parser.add_argument(
        "--peers",
        default=",".join(PEERS),
        help="comma-separated; lexmill:DIR runs lexmill imported from DIR beside the others",
    )
    parser.add_argument("--out", type=Path, help="also write the tables (Markdown) here")
    args = parser.parse_args(argv)
    if args.child:
        args.peer, args.encoding, args.corpus, args.size = args.child
        child(args)
        return 0
    for name in ("encodings", "corpora", "sizes", "peers"):
        setattr(args, name, [s for s in getattr(args, name).split(",") if s])
    if "tiktoken" not in args.peers:
        args.peers.append("tiktoken")  # the ids reference
    results = measure(args, log=lambda m: print(m, file=sys.stderr, flush=True))
    text = "\n".join(render_tables(results, args.peers)) + "\n"
    print(text)
    if args.out:
        args.out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    sys.exit(main())
