"""One way in for every tokenizer file: ``Tokenizer.from_bytes`` and ``count --tokenizer``
tell the kind from the content, and count what the kind's own loader counts."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest
from cli_run import EXIT_TOKENIZER, EXIT_USAGE, assert_clean_failure, lexmill
from conftest import data_file

import lexmill as lm

TEXT = "h\u00e9llo w\u00f6rld, [INST] <s> caf\u00e9 \u65e5\u672c\u8a9e\n\n   x = 1\n"

FILES = [
    ("sp", "tekken-240911.json"),
    ("sp", "mistral-v3-legacy.json"),
    ("sp", "mistral-v3.model"),
    ("sp", "unigram-8k-bf.model"),
    ("hf", "cl100k-llama3.json"),
    ("hf", "bert-base-uncased.json"),
    ("bert", "vocab.txt"),
    ("tiktoken", "o200k_base.tiktoken"),
]


@pytest.mark.parametrize("parts", FILES, ids=[p[1] for p in FILES])
def test_the_kind_comes_from_the_content(parts: tuple[str, str], tmp_path: Path) -> None:
    path = data_file(*parts)
    want = lm.Tokenizer.from_file(path)
    # A name that says nothing: only the content tells the kind (a .tiktoken file still
    # needs its pre-tokenizer, given by name).
    hidden = tmp_path / "tokenizer-file"
    shutil.copyfile(path, hidden)
    pattern = "o200k_base" if parts[0] == "tiktoken" else None
    got = lm.Tokenizer.from_bytes(hidden.read_bytes(), pattern=pattern)
    assert got.encode(TEXT) == want.encode(TEXT)
    args = ["count", "-q", "--tokenizer", hidden, "-"]
    if pattern:
        args[2:2] = ["--pattern", pattern]
    proc = lexmill(*args, stdin=TEXT.encode())
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) == want.count(TEXT)


def test_a_standard_tiktoken_name_gives_the_pattern() -> None:
    path = data_file("tiktoken", "cl100k_base.tiktoken")
    got = lm.Tokenizer.from_bytes(path.read_bytes(), file_name=path)
    assert got.encode(TEXT) == lm.get_encoding("cl100k_base").encode(TEXT)


@pytest.mark.parametrize(
    ("data", "pattern", "message"),
    [
        (b"YQ== 0\nYg== 1\n", None, "cannot tell the pre-tokenizer"),
        (b'{"model": {"vocab": {}}}', "o200k_base", "pattern is for a .tiktoken rank file"),
        (b"[PAD]\n[UNK]\n", "o200k_base", "pattern is for a .tiktoken rank file"),
    ],
)
def test_what_the_content_cannot_say_is_asked_for(
    data: bytes, pattern: str | None, message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        lm.Tokenizer.from_bytes(data, pattern=pattern)


def test_the_command_line_reports_a_bad_file_and_a_stray_pattern(tmp_path: Path) -> None:
    bad = tmp_path / "broken.json"
    bad.write_bytes(b'{"model": ')
    proc = lexmill("count", "--tokenizer", bad, "-", stdin=b"x")
    assert_clean_failure(proc, EXIT_TOKENIZER, f"cannot load tokenizer {bad}", "not valid JSON")
    proc = lexmill("count", "--pattern", "o200k_base", "-", stdin=b"x")
    assert_clean_failure(proc, EXIT_USAGE, "--pattern goes with --tiktoken or --tokenizer")
