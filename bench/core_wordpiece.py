"""Benchmark subject: lexmill_core WordPiece encode and count against tokenizers.

Run through bench/run.py (``--only wordpiece``); the results land in the shared
report under their own section.
"""

from __future__ import annotations

from common import CORPORA, Bench, _int, _method, fmt_ratio, log, md_table, ratio

SUBJECT = "wordpiece"
ORDER = 20
DEFAULT = True


def run(bench: Bench) -> None:
    import tokenizers
    from tokenizers import models, pre_tokenizers

    path = str(bench.data / "bert" / "vocab.txt")
    lm = bench.lm.WordPieceTokenizer(path) if bench.lm else None
    model = models.WordPiece.from_file(
        path, unk_token="[UNK]", max_input_chars_per_word=1_000_000_000
    )
    hf = tokenizers.Tokenizer(model)
    hf.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    rows = []
    for corpus in CORPORA:
        log(f"wordpiece: {corpus}")
        r = {"corpus": corpus}
        res = bench.measure(r, "lm_encode", _method(lm, "encode"), corpus)
        r["lm_tokens"] = len(res) if res is not None else None
        cnt = bench.measure(r, "lm_count", _method(lm, "count"), corpus)
        if cnt is not None and cnt != r["lm_tokens"]:
            bench.results["notes"].append(
                f"WordPiece count({corpus}) = {cnt} but len(encode) = {r['lm_tokens']}"
            )
        res = bench.measure(
            r, "tokenizers", lambda s: hf.encode(s, add_special_tokens=False), corpus
        )
        r["tokenizers_tokens"] = len(res.ids)
        rows.append(r)
    bench.results["wordpiece"] = rows


def render(bench: Bench) -> list[str]:
    res = bench.results
    args = bench.args  # noqa: F841
    out: list[str] = []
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
    return out
