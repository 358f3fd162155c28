"""The README is the first thing a user runs: it must render as written, its figures must be
what the tool prints today, and its first commands must work from the repository root."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest
from markdown_it import MarkdownIt

REPO = Path(__file__).resolve().parents[1]
README = REPO / "README.md"
FIGURES = REPO / "tools" / "readme_figures.py"
INSTALL = "python3 -m pip install . && "


def rendering_faults(text: str) -> list[str]:
    """What a CommonMark renderer would show differently from what the author wrote."""
    lines = text.split("\n")
    faults = []
    for token in MarkdownIt("commonmark").parse(text):
        if token.type != "fence":
            continue
        first, last = token.map
        char, width = token.markup[0], len(token.markup)
        closing = lines[last - 1].strip() if last - 1 > first else ""
        if not (closing.startswith(token.markup) and set(closing) == {char}):
            faults.append(f"line {first + 1}: the {token.markup} fence is never closed")
        for n, line in enumerate(token.content.split("\n"), start=first + 2):
            opening = re.match(r" {0,3}(`{3,}|~{3,})\S", line)
            if opening and opening.group(1)[0] == char and len(opening.group(1)) >= width:
                # A fence inside a fence of the same width ends the outer one early.
                faults.append(f"line {n}: {opening.group(1)} fence nested in {token.markup}")
    return faults


def headings(text: str) -> list[str]:
    tokens = MarkdownIt("commonmark").parse(text)
    return [tokens[i + 1].content for i, t in enumerate(tokens) if t.type == "heading_open"]


@pytest.mark.parametrize(
    ("text", "fault"),
    [
        # The broken session this check was written for: a ```sh block inside a
        # ```console one closes it, so the rest renders as prose and the next section
        # becomes code.
        (
            "```console\n$ cat notes.md\n# Notes\n```sh\nmake\n```\n```\n\n## Next\n",
            "fence nested",
        ),
        ("text\n```sh\nmake\n", "never closed"),
        ("````console\n$ cat notes.md\n```sh\nmake\n```\n````\n", None),
        ("~~~\n```\n~~~\n", None),
    ],
)
def test_rendering_faults_are_found(text, fault):
    faults = rendering_faults(text)
    assert any(fault in f for f in faults) if fault else faults == []


def test_readme_renders_as_written():
    text = README.read_text(encoding="utf-8")
    assert rendering_faults(text) == []
    rendered = headings(text)
    # every section heading renders as one, once, and none comes from an example's output
    for section in ["Command line", "A session", "Dask, Spark and Ray", "Speed", "Development"]:
        assert rendered.count(section) == 1, section
    example_headings = {
        line.lstrip("#").strip()
        for path in (REPO / "examples").glob("*.md")
        for line in path.read_text(encoding="utf-8").splitlines()
        if line.startswith("#")
    }
    assert example_headings and not example_headings & set(rendered)


def test_readme_starts_with_the_two_setup_commands():
    tokens = MarkdownIt("commonmark").parse(README.read_text(encoding="utf-8"))
    first = next(t for t in tokens if t.type == "fence")
    commands = first.content.splitlines()
    assert len(commands) == 2
    assert commands[0].startswith(INSTALL)
    assert commands[1] == "bash tools/test.sh"
    # the output shown under it is the first command's, command by command
    shown = next(t for t in tokens if t.type == "fence" and t.info == "console")
    prompts = [line[2:] for line in shown.content.splitlines() if line.startswith("$ ")]
    assert prompts == commands[0][len(INSTALL) :].split(" && ")


def test_readme_figures_are_what_the_tool_prints():
    proc = subprocess.run(
        [sys.executable, FIGURES, "--check"], capture_output=True, text=True, timeout=900
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr


@pytest.mark.parametrize(
    ("command", "expected"),
    [
        # the source folder shadows the installed package there; the engine is found anyway
        (["-m", "lexmill", "count", "--words", "examples/hello.py"], "examples/hello.py"),
        (["-c", "import lexmill; print(lexmill.get_encoding('gpt2').count('Hi there'))"], "2"),
    ],
)
def test_examples_run_from_the_repository_root(command, expected):
    proc = subprocess.run(
        [sys.executable, *command], cwd=REPO, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    assert expected in proc.stdout and proc.stderr == ""


def test_an_unbuilt_source_folder_says_what_to_do(tmp_path):
    # A copy of the Python sources without any build, run where no installed package can
    # be found (-S: no site-packages): one line, no traceback.
    import shutil

    shutil.copytree(
        REPO / "lexmill",
        tmp_path / "lexmill",
        ignore=shutil.ignore_patterns("*.so", "*.pyd", "encodings", "__pycache__"),
    )
    proc = subprocess.run(
        [sys.executable, "-E", "-S", "-m", "lexmill", "count", "README.md"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 3
    assert proc.stdout == ""
    assert proc.stderr.count("\n") == 1
    assert proc.stderr.startswith("lexmill: the native engine is not built")
    assert "pip install ." in proc.stderr


def test_tab_completion_shows_the_public_api():
    import lexmill

    assert dir(lexmill) == sorted(lexmill.__all__)
    assert {"Tokenizer", "get_encoding", "encoding_for_model"} <= set(dir(lexmill))
    assert not {"Any", "TYPE_CHECKING", "annotations", "version"} & set(dir(lexmill))
    for name in lexmill.__all__:
        assert getattr(lexmill, name) is not None
