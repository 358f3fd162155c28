"""Benchmark subject: lexmill against the fastest exact tokenizers on PyPI.

    python bench/run.py --only peers [--quick] [--peers-encodings llama3,bert]
    python bench/peers.py [--encodings o200k_base,cl100k_base,llama3,bert] [--corpora email]
                          [--sizes whole] [--peers lexmill,fastokens] [--processes 3]
                          [--out FILE]

Two kinds of encoding, each with its own reference peer for the ids:

- tiktoken encodings, `o200k_base` and `cl100k_base`: lexmill, tiktoken 0.14.0 (the
  reference), fastokens, gigatoken and quicktok-v1 (the `bench` extra).
- tokenizer.json pipelines from the shared data: `llama3` is `hf/cl100k-llama3.json`
  (cl100k ranks in the Llama-3 pipeline), `bert` is `hf/bert-base-uncased.json`;
  lexmill, tokenizers 0.23.3 (the reference) and whichever speed peers load the file.

Each runs on each corpus and per call size: the whole text in one call, one call per
line, one call per 100-character snippet.

A tokenizer in use has seen other text before, and peers that cache across calls
would look far faster on text they have already encoded, so each figure is one
process that loads the peer, encodes the two other corpora (same call size), then
times one pass over the target; a "seen" figure is the same pass a second time. The
median of --processes processes is quoted, CPU time and wall time (a peer that spreads
one call over several cores shows more wall than CPU throughput). Each process also
hashes its ids; a row whose ids differ from the reference's is marked so.

Each peer is called the way a user gets a list of ids from it. tiktoken encodings:
lexmill `get_encoding(name).encode`, tiktoken `Encoding.encode` (built offline from the
shared rank files), fastokens `Tokenizer.from_tiktoken(...).encode_ordinary(t).ids`,
gigatoken `Tokenizer.from_tiktoken(...).as_tiktoken().encode`, quicktok
`get_encoding(name).encode`. tokenizer.json files: lexmill
`Tokenizer.from_file(path).encode(t)`, tokenizers
`Tokenizer.from_file(path).encode(t, add_special_tokens=False).ids`, gigatoken
`Tokenizer(path).encode(t).tolist()` (its own call, a uint32 array, made a list; the
`as_hf()` wrapper is slower per call).

Which speed peers load the two files (fastokens 0.3.5, gigatoken 0.10.0, quicktok-v1
0.4.0), found by running them; only those that do are in the default rows:

- llama3: gigatoken loads it and gives tokenizers' ids. fastokens refuses it
  (`from_file`: "model error: unsupported model type: Other"; it loads the same
  pipeline once the five special tokens are only in `added_tokens` and not also in
  `model.vocab`, which is another file). quicktok imports it
  (`import_tokenizer(path, name, data_dir)` reports 100261 tokens) but cannot load what
  it wrote (`get_encoding`: "bad vocab file (rank out of range)"; the special ids
  100257-100260 and 100276 are not dense).
- bert: none. fastokens: "normalizer error: unsupported normalizer type:
  BertNormalizer"; gigatoken: 'Unsupported model type "WordPiece": gigatoken supports
  BPE tokenizers'; quicktok's import refuses the `BertNormalizer` (it implements
  none/NFC only).

Naming a peer with --peers runs it on every chosen encoding, so a refusal shows as a
"failed" cell with the peer's error under the table (to check a newer version).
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

# tokenizer.json pipelines by their name here, a file under the shared data.
PIPELINES = {"llama3": "hf/cl100k-llama3.json", "bert": "hf/bert-base-uncased.json"}
ENCODINGS = ("o200k_base", "cl100k_base", *PIPELINES)
# The default rows of each encoding, the reference (whose ids the others must equal)
# last; the speed peers left out of a pipeline's rows cannot load its file (above).
DEFAULT_PEERS = {
    "o200k_base": ("lexmill", "fastokens", "gigatoken", "quicktok", "tiktoken"),
    "cl100k_base": ("lexmill", "fastokens", "gigatoken", "quicktok", "tiktoken"),
    "llama3": ("lexmill", "gigatoken", "tokenizers"),
    "bert": ("lexmill", "tokenizers"),
}
PEERS = ("lexmill", "fastokens", "gigatoken", "quicktok", "tiktoken", "tokenizers")
CORPORA = ("email", "mixed", "code")
SIZES = ("whole", "line", "snippet")
SNIPPET = 100
QUICK_BYTES = 256 * 1024


# --------------------------------------------------------------------- child side


def reference(encoding: str) -> str:
    return "tokenizers" if encoding in PIPELINES else "tiktoken"


def load(peer: str, encoding: str, data: Path):
    """A callable text -> list of ids for the peer."""
    if encoding in PIPELINES:
        return load_pipeline(peer, encoding, data / PIPELINES[encoding])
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


def load_pipeline(peer: str, encoding: str, path: Path):
    """load() for a tokenizer.json file."""
    if peer == "lexmill":
        import lexmill

        return lexmill.Tokenizer.from_file(str(path)).encode
    if peer == "tokenizers":
        import tokenizers

        tok = tokenizers.Tokenizer.from_file(str(path))
        return lambda text: tok.encode(text, add_special_tokens=False).ids
    if peer == "gigatoken":
        import gigatoken

        tok = gigatoken.Tokenizer(str(path))
        return lambda text: tok.encode(text).tolist()
    if peer == "fastokens":
        import fastokens

        tok = fastokens.Tokenizer.from_file(str(path))
        return lambda text: tok.encode(text).ids
    if peer == "quicktok":
        import tempfile

        import quicktok

        # quicktok reads a tokenizer.json only through its importer, which writes its
        # own files; a private folder keeps them out of the user's cache.
        folder = tempfile.TemporaryDirectory(prefix="peers-quicktok-")
        quicktok.import_tokenizer(str(path), encoding, data_dir=folder.name)
        enc = quicktok.get_encoding(encoding, data_dir=folder.name)
        return lambda text, _keep=folder: enc.encode(text)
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
        return {"error": failure(proc.stderr)}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def failure(stderr: str) -> str:
    """The first line of the exception a child died of: some peers' messages run on
    for several lines (a source location after the reason)."""
    lines = stderr.strip().splitlines()
    if not lines:
        return "failed"
    starts = [i for i, line in enumerate(lines) if line.startswith("Traceback")]
    after = lines[starts[-1] + 1 :] if starts else lines
    reason = next((line for line in after if line and not line[0].isspace()), lines[-1])
    return reason if len(reason) <= 240 else reason[:240] + "..."


def peers_for(encoding: str, chosen: list[str] | None) -> list[str]:
    """The peers of one encoding's rows: the chosen ones (all that load it when none
    are chosen), with its reference added last when missing."""
    peers = list(chosen) if chosen else list(DEFAULT_PEERS[encoding])
    # The references load one kind each: the other one's rows leave it out.
    other = {"tiktoken", "tokenizers"} - {reference(encoding)}
    peers = [p for p in peers if p not in other]
    if reference(encoding) not in peers:
        peers.append(reference(encoding))
    return peers


def measure(opts: argparse.Namespace, log=print) -> dict:
    """results[encoding][corpus][size][peer] = medians in MB/s, ids check."""
    results: dict = {}
    for encoding in opts.encodings:
        peers = peers_for(encoding, opts.peers)
        for corpus in opts.corpora:
            nbytes = len(read_corpus(opts.data, corpus, opts.quick).encode("utf-8"))
            for size in opts.sizes:
                row = results.setdefault(encoding, {}).setdefault(corpus, {})[size] = {}
                runs: dict[str, list[dict]] = {p: [] for p in peers}
                # Processes of different peers alternate, so a burst of load on the
                # shared machine spreads over every peer instead of hitting one.
                for _ in range(opts.processes):
                    for peer in peers:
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
                ref = row.get(reference(encoding), {}).get("ids")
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


def render_tables(results: dict) -> list[str]:
    lines: list[str] = []
    for encoding, by_corpus in results.items():
        ref = reference(encoding)
        corpora = list(by_corpus)
        sizes = list(next(iter(by_corpus.values())))
        peers = list(by_corpus[corpora[0]][sizes[0]])
        errors = {
            peer: by_corpus[c][s][peer]["error"]
            for c in corpora
            for s in sizes
            for peer in peers
            if "error" in by_corpus[c][s][peer]
        }
        for seen in (False, True):
            key = "seen_cpu" if seen else "cpu"
            title = "seen text (the same pass a second time)" if seen else "unseen text"
            lines += ["", f"**{encoding}, {title}**: MB/s CPU (wall), x {ref}", ""]
            cols = [f"{c} {s}" for c in corpora for s in sizes]
            owner = f"{ref}'" if ref.endswith("s") else f"{ref}'s"
            lines.append("| peer | " + " | ".join(cols) + f" | ids = {owner} |")
            lines.append("|---" * (len(cols) + 2) + "|")
            for peer in peers:
                cells, differ = [], []
                for c in corpora:
                    for s in sizes:
                        fig = by_corpus[c][s][peer]
                        base = by_corpus[c][s].get(ref, {}).get(key)
                        cells.append(_cell(fig, key, base if peer != ref else None))
                        if fig.get("same") is False:
                            differ.append(f"{c} {s}")
                ok = [by_corpus[c][s][peer].get("same") for c in corpora for s in sizes]
                if peer == ref:
                    same = "reference"
                elif differ:
                    same = "no: " + ", ".join(differ)
                elif all(o is True for o in ok):
                    same = "yes"
                else:  # failed cells, or the reference failed: nothing to compare
                    same = "not checked: " + ", ".join(
                        f"{c} {s}"
                        for c in corpora
                        for s in sizes
                        if by_corpus[c][s][peer].get("same") is not True
                    )
                lines.append(f"| {peer} | " + " | ".join(cells) + f" | {same} |")
            if errors and not seen:
                lines += [""] + [f"- {peer} failed: `{err}`" for peer, err in errors.items()]
    return lines


def versions() -> str:
    import importlib.metadata as md

    out = []
    for dist in ("tiktoken", "tokenizers", "fastokens", "gigatoken", "quicktok-v1"):
        try:
            out.append(f"{dist} {md.version(dist)}")
        except md.PackageNotFoundError:
            out.append(f"{dist} missing")
    return ", ".join(out)


# ------------------------------------------------------------------ bench/run.py


def add_arguments(group) -> None:
    group.add_argument("--peers-processes", type=int, default=3, help="processes per figure")
    group.add_argument(
        "--peers-encodings",
        default=",".join(ENCODINGS),
        help=f"comma-separated, of {','.join(ENCODINGS)} (default: all)",
    )


def run(bench) -> None:
    opts = argparse.Namespace(
        data=bench.data,
        quick=bench.args.quick,
        processes=bench.args.peers_processes,
        encodings=split_names(bench.args.peers_encodings, ENCODINGS, "--peers-encodings"),
        corpora=list(CORPORA),
        sizes=list(SIZES),
        peers=None,
    )
    from common import log

    bench.results["peers"] = measure(opts, log=log)


def render(bench) -> list[str]:
    results = bench.results.get("peers")
    if not results:
        return []
    n = bench.args.peers_processes
    return [
        "## Peers on PyPI: tiktoken encodings and tokenizer.json pipelines",
        "",
        "Each figure: a fresh process per peer, warmed on the two other corpora, one pass "
        f"timed; {f'median of {n} processes' if n > 1 else 'one process'} ({versions()}). "
        "Pipelines: "
        + ", ".join(f"{name} `{file}`" for name, file in PIPELINES.items())
        + "; their reference is tokenizers.",
        *render_tables(results),
    ]


def split_names(text: str, known, option: str) -> list[str]:
    names = [s.strip() for s in text.split(",") if s.strip()]
    unknown = [n for n in names if n not in known]
    if unknown:
        raise SystemExit(f"{option}: unknown {', '.join(unknown)} (known: {', '.join(known)})")
    return names


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=4, metavar=("PEER", "ENCODING", "CORPUS", "SIZE"))
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA)
    parser.add_argument("--quick", action="store_true", help="256 kB of each corpus")
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument(
        "--encodings",
        default=",".join(ENCODINGS),
        help="comma-separated; tiktoken encodings and the tokenizer.json pipelines "
        + ", ".join(f"{name} ({file})" for name, file in PIPELINES.items()),
    )
    parser.add_argument("--corpora", default=",".join(CORPORA))
    parser.add_argument("--sizes", default=",".join(SIZES))
    parser.add_argument(
        "--peers",
        default="",
        help="comma-separated, of " + ",".join(PEERS) + " (default: those that load each "
        "encoding); lexmill:DIR runs lexmill imported from DIR beside the others",
    )
    parser.add_argument("--out", type=Path, help="also write the tables (Markdown) here")
    args = parser.parse_args(argv)
    if args.child:
        args.peer, args.encoding, args.corpus, args.size = args.child
        child(args)
        return 0
    args.encodings = split_names(args.encodings, ENCODINGS, "--encodings")
    args.corpora = split_names(args.corpora, CORPORA, "--corpora")
    args.sizes = split_names(args.sizes, SIZES, "--sizes")
    args.peers = [s.strip() for s in args.peers.split(",") if s.strip()] or None
    split_names(",".join(p.partition(":")[0] for p in args.peers or []), PEERS, "--peers")
    results = measure(args, log=lambda m: print(m, file=sys.stderr, flush=True))
    text = "\n".join(render_tables(results)) + "\n"
    print(text)
    if args.out:
        args.out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    sys.exit(main())
