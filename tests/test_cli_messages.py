"""What the command line says, case by case: readable output and messages that point to the
fix. Each row is a command, the status it ends with, and what its output or message holds
(and must not hold)."""

from __future__ import annotations

import json
import subprocess

import pytest
from cli_run import EXIT_INPUT, EXIT_TOKENIZER, EXIT_USAGE, lexmill


@pytest.fixture
def place(tmp_path):
    """A small repository: a folder whose only files are ignored, a PDF, a binary file,
    a tokenizer.json, and text files big enough for thousands separators."""
    subprocess.run(["git", "init", "-q"], cwd=tmp_path, check=True)
    (tmp_path / "logs").mkdir()
    (tmp_path / "logs" / "a.log").write_text("x\n")
    (tmp_path / "logs" / ".gitignore").write_text("*.log\n")
    (tmp_path / "doc.pdf").write_bytes(b"%PDF-1.4\n\xd0\xd4\xc5\xd8\n1 0 obj\n")
    (tmp_path / "data.bin").write_bytes(b"a\0b")
    (tmp_path / "t.json").write_text('{"model": {"vocab": {}}}')
    (tmp_path / "big.txt").write_text("word " * 3000)
    (tmp_path / "small.txt").write_text("two words\n")
    return tmp_path


CASES = [
    # usage errors: one line, then where to read more
    (["count", "--top", "-1", "small.txt"], EXIT_USAGE, ["--top: must be 1 or more: -1"], []),
    (["count", "--max-tokens", "-5", "small.txt"], EXIT_USAGE, ["must be 0 or more: -5"], []),
    (["compress", "a", "b"], EXIT_USAGE, ["lexmill compress: error: takes one input, got 2"], []),
    (["count", "--frobnicate"], EXIT_USAGE, ["(see 'lexmill count --help')"], ["usage:"]),
    # the right kind of file
    (
        ["count", "--wordpiece", "t.json", "small.txt"],
        EXIT_TOKENIZER,
        ["t.json: is a JSON file", "goes with --hf"],
        ["[UNK]"],
    ),
    (
        ["count", "--hf", "small.txt", "small.txt"],
        EXIT_TOKENIZER,
        ["is not a tokenizer.json", "--wordpiece"],
        [],
    ),
    (
        ["count", "--tiktoken", "small.txt", "small.txt"],
        EXIT_TOKENIZER,
        ["give --pattern", "o200k_base, cl100k_base or r50k_base"],
        ["regex"],
    ),
    (
        ["count", "doc.pdf"],
        EXIT_INPUT,
        ["doc.pdf: not valid UTF-8", "it is a PDF document: extract its text first"],
        [],
    ),
    # models: the closest names, and the options a command-line user has
    (["count", "--model", "gpt4", "small.txt"], EXIT_TOKENIZER, ["did you mean 'gpt-4'?"], []),
    (
        ["count", "--model", "claude-3", "small.txt"],
        EXIT_TOKENIZER,
        ["known models include gpt-5", "--encoding NAME", "--hf"],
        ["get_encoding", "gpt-35-turbo"],
    ),
    # where skipped files came from, and why a folder gave nothing
    (
        ["count", "--files-from", "list.txt"],
        0,
        ["skipped 1 binary file listed in --files-from"],
        ["found in directories"],
    ),
    (
        ["count", "logs"],
        EXIT_INPUT,
        ["logs: no file to count", "1 ignored by .gitignore", "--no-ignore counts them"],
        ["holds no files"],
    ),
    # readable output
    (["count", "--words", "big.txt", "small.txt"], 0, ["15,000", "3,000", "total (2 files)"], []),
    (["count", "--words", "small.txt"], 0, ["words/kB"], ["tokens"]),
    (
        ["count", "--words", "--format", "csv", "big.txt", "small.txt"],
        0,
        ["big.txt,15000,3000,", "total (2 files),15010,3002,"],
        ["15,000"],
    ),
    (["compress", "--help"], 0, ["exit status:", "refused as code or data"], ["5  ", "walking"]),
]


@pytest.mark.parametrize(
    ("args", "status", "present", "absent"), CASES, ids=[" ".join(c[0]) for c in CASES]
)
def test_command_says(place, args, status, present, absent):
    (place / "list.txt").write_text("data.bin\nsmall.txt\n")
    proc = lexmill(*args, cwd=place)
    said = proc.stdout + proc.stderr
    assert proc.returncode == status, said
    assert "Traceback" not in said
    for fragment in present:
        assert fragment in said
    for fragment in absent:
        assert fragment not in said
    if status == EXIT_USAGE:
        assert len(proc.stderr.splitlines()) == 1 and proc.stderr.rstrip().endswith("--help')")


@pytest.mark.parametrize(
    ("options", "name", "encoding"),
    [
        ([], "o200k_base", "o200k_base"),
        (["--encoding", "gpt2"], "gpt2", "r50k_base"),
        (["--model", "gpt-4"], "gpt-4", "cl100k_base"),
    ],
)
def test_json_names_the_tokenizer_as_given_and_says_why_files_were_skipped(
    place, options, name, encoding
):
    proc = lexmill("count", "--json", *options, ".", "data.bin", cwd=place)
    doc = json.loads(proc.stdout)
    assert doc["schema"] == 1
    assert doc["tokenizer"]["name"] == name
    assert doc["tokenizer"]["encoding"] == encoding
    reasons = {s["file"]: s["reason"] for s in doc["skipped"]}
    assert reasons["data.bin"] == "binary"
    assert "doc.pdf" in reasons and "PDF document" in reasons["doc.pdf"]


def test_json_names_a_tokenizer_file_by_its_path(place):
    import shutil
    from importlib import resources

    ranks = resources.files("lexmill") / "encodings" / "r50k_base.tiktoken"
    shutil.copy(str(ranks), place / "r50k_base.tiktoken")
    proc = lexmill("count", "--json", "--tiktoken", "r50k_base.tiktoken", "small.txt", cwd=place)
    tokenizer = json.loads(proc.stdout)["tokenizer"]
    assert tokenizer["kind"] == "tiktoken"
    assert tokenizer["name"] == tokenizer["path"] == "r50k_base.tiktoken"


def _frames(stderr: str) -> list[str]:
    return [f.strip() for f in stderr.replace("\r", "\n").splitlines() if f.startswith("counting")]


def test_progress_measures_only_what_is_counted(tmp_path):
    # A binary file found by walking is skipped: its bytes leave the bar's total, so the
    # bar ends at 100% (it stopped at the text's share of the total before).
    (tmp_path / "blob.bin").write_bytes(b"\0" + bytes(range(256)) * 8000)
    (tmp_path / "text.txt").write_text("word " * 400_000)
    proc = lexmill("count", "--progress", "always", tmp_path)
    assert proc.returncode == 0, proc.stderr
    frames = _frames(proc.stderr)
    assert frames and frames[-1].startswith("counting: 100%"), frames[-3:]


def test_progress_shows_a_percentage_on_a_walk_too_long_to_look_ahead(tmp_path):
    # More files than are looked at ahead of counting: the total comes from a second walk.
    for i in range(10_001):
        (tmp_path / f"{i:05}.txt").write_bytes(b"a\n")
    proc = lexmill("count", "--progress", "always", "--format", "csv", tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert any("%|" in frame for frame in _frames(proc.stderr))


def test_a_folder_given_by_absolute_path_names_its_files_relative_to_it(place):
    proc = lexmill("count", "--words", place / "logs", place)
    assert f"{place}/small.txt" in proc.stdout  # two inputs: names stay as reached
    proc = lexmill("count", "--words", place)
    lines = proc.stdout.splitlines()
    assert lines[0].split()[:3] == ["file", "in", str(place)]
    assert "small.txt" in {line.split()[0] for line in lines[2:]}
    assert str(place) not in "".join(lines[1:])
    # programs get paths they can open
    doc = json.loads(lexmill("count", "--words", "--json", place).stdout)
    assert f"{place}/small.txt" in {f["file"] for f in doc["files"]}


def test_a_file_reached_through_a_link_keeps_its_name_and_shows_its_target(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "notes.txt").write_text("some words\n")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "link.txt").symlink_to(tmp_path / "real" / "notes.txt")
    (tmp_path / "d" / "plain.txt").write_text("plain\n")
    doc = json.loads(lexmill("count", "--json", "d", cwd=tmp_path).stdout)
    files = {f["file"]: f for f in doc["files"]}
    assert files["d/link.txt"]["target"] == str((tmp_path / "real" / "notes.txt").resolve())
    assert "target" not in files["d/plain.txt"]
