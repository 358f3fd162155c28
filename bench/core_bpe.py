"""Benchmark subject: lexmill_core BPE encode and count against tiktoken and tokenizers.

Run through bench/run.py (``--only bpe``); the results land in the shared
report under their own section.
"""

from __future__ import annotations

import json

from common import CORPORA, Bench, _int, _method, fmt_ratio, log, md_table, ratio

SUBJECT = "bpe"
ORDER = 10
DEFAULT = True


def run(bench: Bench) -> None:
    import tiktoken
    import tiktoken.load
    import tokenizers

    d = bench.data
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
        lm_json = bench.lm.BPETokenizer.from_hf_json(str(d / json_file)) if bench.lm else None
        lm_tt = (
            bench.lm.BPETokenizer.from_tiktoken_file(str(d / "tiktoken" / tt_file))
            if bench.lm and vocab == "gpt4o"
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
            res = bench.measure(r, "lm_encode", _method(lm_json, "encode"), corpus)
            r["lm_tokens"] = len(res) if res is not None else None
            cnt = bench.measure(r, "lm_count", _method(lm_json, "count"), corpus)
            if cnt is not None and r["lm_tokens"] is not None and cnt != r["lm_tokens"]:
                bench.results["notes"].append(
                    f"count({corpus}) = {cnt} but len(encode) = {r['lm_tokens']} ({vocab})"
                )
            res = bench.measure(r, "lm_tt_encode", _method(lm_tt, "encode"), corpus)
            r["lm_tt_tokens"] = len(res) if res is not None else None
            res = bench.measure(r, "tiktoken", enc.encode_ordinary, corpus)
            r["tiktoken_tokens"] = len(res)
            res = bench.measure(
                r, "tokenizers", lambda s, hf=hf: hf.encode(s, add_special_tokens=False), corpus
            )
            r["tokenizers_tokens"] = len(res.ids)
            rows.append(r)
        del lm_json, lm_tt, enc, hf
    bench.results["bpe"] = rows


def render(bench: Bench) -> list[str]:
    res = bench.results
    args = bench.args  # noqa: F841
    out: list[str] = []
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
    return out
