"""lexmill truncate, split and tokens, and count -q / --tree, run as a user runs them."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from cli_run import EXIT_INPUT, EXIT_TOKENIZER, EXIT_USAGE, lexmill, lexmill_bytes

import lexmill as lm

TEXT = (
    "First paragraph, with ünïcödé and 🌍 in it. It goes on for a while.\n\n"
    "Second paragraph. Short.\n\n"
    "Third one, the last, ends here.\n"
) * 20


@pytest.fixture
def doc(tmp_path: Path) -> Path:
    path = tmp_path / "doc.txt"
    path.write_text(TEXT, encoding="utf-8")
    return path


@pytest.mark.parametrize(
    ("options", "method_kwargs"),
    [
        ([], {}),
        (["--side", "start"], {"side": "start"}),
        (["--side", "middle", "--marker", "\n[...]\n"], {"side": "middle", "marker": "\n[...]\n"}),
        (["--encoding", "cl100k_base"], {}),
    ],
)
def test_truncate_writes_what_the_method_gives(doc, options, method_kwargs) -> None:
    proc = lexmill_bytes("truncate", "--max-tokens", "50", *options, doc)
    assert proc.returncode == 0, proc.stderr
    name = "cl100k_base" if "cl100k_base" in options else "o200k_base"
    expected = lm.get_encoding(name).truncate(TEXT, 50, **method_kwargs)
    assert proc.stdout == expected.encode("utf-8")


def test_truncate_to_a_file_and_from_stdin(tmp_path) -> None:
    target = tmp_path / "out.txt"
    proc = lexmill("truncate", "--max-tokens", "10", "-o", target, stdin=TEXT.encode())
    assert proc.returncode == 0 and proc.stdout == ""
    assert target.read_text(encoding="utf-8") == lm.get_encoding("o200k_base").truncate(TEXT, 10)


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["truncate", "missing.txt", "--max-tokens", "5"], EXIT_INPUT, "missing.txt"),
        (["truncate", "--max-tokens", "0"], EXIT_USAGE, "must be 1 or more"),
        (["truncate"], EXIT_USAGE, "--max-tokens"),
        (["truncate", "--max-tokens", "5", "--words"], EXIT_TOKENIZER, "--words"),
        (["truncate", "--max-tokens", "5", "--encoding", "o300k"], EXIT_TOKENIZER, "o300k"),
        (["split", "--max-tokens", "5"], EXIT_USAGE, "--out-dir"),
        (["split", "--max-tokens", "5", "--overlap", "5", "--out-dir", "x"], EXIT_USAGE, "overlap"),
    ],
)
def test_usage_and_input_errors(tmp_path, args, status, message) -> None:
    proc = lexmill(*args, stdin=b"some text", cwd=tmp_path)
    assert proc.returncode == status
    assert message in proc.stderr


def test_not_utf8_input_is_refused(tmp_path) -> None:
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"abc \xff def")
    proc = lexmill("truncate", "--max-tokens", "5", bad)
    assert proc.returncode == EXIT_INPUT and "UTF-8" in proc.stderr


@pytest.mark.parametrize("overlap", [0, 8])
def test_split_writes_chunks_and_a_manifest(doc, tmp_path, overlap) -> None:
    out = tmp_path / "chunks"
    proc = lexmill("split", "--max-tokens", "40", "--overlap", str(overlap), "--out-dir", out, doc)
    assert proc.returncode == 0, proc.stderr
    manifest = json.loads((out / "manifest.json").read_text(encoding="utf-8"))
    chunks = manifest["chunks"]
    expected = lm.get_encoding("o200k_base").split(TEXT, 40, overlap=overlap)
    assert [(c["start"], c["end"], c["tokens"]) for c in chunks] == [
        (c.start, c.end, c.tokens) for c in expected
    ]
    assert [c["file"] for c in chunks] == [f"chunk-{i:05d}.txt" for i in range(1, len(chunks) + 1)]
    for entry in chunks:
        text = (out / entry["file"]).read_text(encoding="utf-8")
        assert text == TEXT[entry["start"] : entry["end"]]
    assert chunks[0]["start"] == 0 and chunks[-1]["end"] == len(TEXT)


def test_tokens_json_gives_ids_bytes_and_offsets() -> None:
    text = "héllo 🌍!"
    proc = lexmill("tokens", "--format", "json", stdin=text.encode())
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    tok = lm.get_encoding("o200k_base")
    ids, starts = tok.encode_with_offsets(text)
    assert [t["id"] for t in doc["tokens"]] == ids == tok.encode(text)
    assert [t["start"] for t in doc["tokens"]] == starts
    assert b"".join(bytes.fromhex(t["bytes"]) for t in doc["tokens"]) == text.encode()
    assert "".join(t["text"] for t in doc["tokens"]) == text
    assert doc["count"] == len(ids)


@pytest.mark.parametrize(
    ("options", "env_no_color", "coloured"),
    [
        ([], False, False),  # not a terminal
        (["--color", "always"], False, True),
        (["--color", "never"], False, False),
    ],
)
def test_tokens_colour(options, env_no_color, coloured) -> None:
    proc = lexmill("tokens", *options, stdin=b"Hello, world!")
    assert proc.returncode == 0
    assert ("\x1b[" in proc.stdout) == coloured
    if not coloured:
        lines = proc.stdout.splitlines()
        assert [line.split("\t")[2] for line in lines] == ['"Hello"', '","', '" world"', '"!"']


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    (tmp_path / "src" / "deep").mkdir(parents=True)
    (tmp_path / "docs").mkdir()
    (tmp_path / "src" / "a.txt").write_text("one two three " * 100)
    (tmp_path / "src" / "deep" / "b.txt").write_text("four five " * 50)
    (tmp_path / "docs" / "c.txt").write_text("six")
    (tmp_path / "top.txt").write_text("seven eight")
    return tmp_path


def test_count_quiet_prints_the_total(tree) -> None:
    quiet = lexmill("count", "-q", ".", cwd=tree)
    full = lexmill("count", "--json", ".", cwd=tree)
    assert quiet.returncode == 0
    assert quiet.stdout == f"{json.loads(full.stdout)['total']['tokens']}\n"


def test_count_tree_sums_each_folder(tree) -> None:
    proc = lexmill("count", "--tree", "--format", "json", ".", cwd=tree)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    files = json.loads(lexmill("count", "--json", ".", cwd=tree).stdout)["files"]
    tokens = {f["file"]: f["tokens"] for f in files}
    by_path = {e["path"]: e["tokens"] for e in doc["tree"]}
    assert by_path["src/"] == tokens["src/a.txt"] + tokens["src/deep/b.txt"]
    assert by_path["src/deep/"] == tokens["src/deep/b.txt"]
    assert doc["total"]["tokens"] == sum(tokens.values())
    table = lexmill("count", "--tree", ".", cwd=tree).stdout.splitlines()
    assert table[-1].split()[0] == str(sum(tokens.values()))


def test_count_tree_folds_small_entries(tree) -> None:
    proc = lexmill("count", "--tree", "--min-percent", "5", "--format", "json", ".", cwd=tree)
    paths = [e["path"] for e in json.loads(proc.stdout)["tree"]]
    assert "docs/" not in paths and "top.txt" not in paths
    assert "(2 more)" in paths


def test_count_compare_gives_each_tokenizer_a_column(tree, tmp_path) -> None:
    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(["[UNK]", "one", "two", "three", "four", "five"]) + "\n")
    spec = f"o200k_base,r50k_base,--model:gpt-4,--wordpiece:{vocab}"
    proc = lexmill("count", "--compare", spec, "--json", ".", cwd=tree)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    assert doc["tokenizers"] == ["o200k_base", "r50k_base", "gpt-4", "vocab.txt"]
    alone = {
        "o200k_base": ["--encoding", "o200k_base"],
        "r50k_base": ["--encoding", "r50k_base"],
        "gpt-4": ["--model", "gpt-4"],
        "vocab.txt": ["--wordpiece", str(vocab)],
    }
    for name, options in alone.items():
        single = json.loads(lexmill("count", *options, "--json", ".", cwd=tree).stdout)
        assert [f["tokens"][name] for f in doc["files"]] == [f["tokens"] for f in single["files"]]
        assert doc["total"]["tokens"][name] == single["total"]["tokens"]


@pytest.mark.parametrize(
    "args",
    [
        ["--compare", "o200k_base"],
        ["--compare", "o200k_base,,cl100k_base"],
        ["--compare", "o200k_base,--bogus:x"],
        ["--compare", "o200k_base,cl100k_base", "--max-tokens", "5"],
        ["--compare", "o200k_base,cl100k_base", "--encoding", "r50k_base"],
    ],
)
def test_count_compare_usage_errors(tree, args) -> None:
    proc = lexmill("count", *args, ".", cwd=tree)
    assert proc.returncode == EXIT_USAGE


def test_count_compare_names_a_tokenizer_that_fails(tree) -> None:
    proc = lexmill("count", "--compare", "o200k_base,o300k_base", ".", cwd=tree)
    assert proc.returncode == EXIT_TOKENIZER and "o300k_base" in proc.stderr
