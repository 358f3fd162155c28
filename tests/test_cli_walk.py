"""Which files `lexmill count` counts: file trees built in temporary folders, each with the
exact list of files counted and the exit status.

Trees are described as {path: content}; content is bytes for a file, LINK(target) for a
symbolic link, FIFO for a named pipe and DIR for an empty folder.
"""

from __future__ import annotations

import codecs
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from cli_run import ENV, EXIT_INPUT, LEXMILL, lexmill
from hypothesis import example, given, settings
from hypothesis import strategies as st


class LINK(str):
    pass


FIFO = object()
DIR = object()


def build(root: Path, tree: dict[str | bytes, object]) -> None:
    for rel, content in tree.items():
        path = Path(os.fsdecode(root / os.fsdecode(rel)))
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, LINK):
            os.symlink(str(content), path)
        elif content is FIFO:
            os.mkfifo(path)
        elif content is DIR:
            path.mkdir()
        else:
            path.write_bytes(content)  # type: ignore[arg-type]


def counted(proc: subprocess.CompletedProcess[str]) -> list[str]:
    return [f["file"] for f in json.loads(proc.stdout)["files"]]


REPO_TREE: dict[str | bytes, object] = {
    ".git/HEAD": b"ref: refs/heads/main\n",
    ".git/info/exclude": b"secret.txt\n",
    ".gitignore": b"build/\n*.log\n!keep.log\n",
    ".hidden.txt": b"hidden words\n",
    ".hypothesis/examples/x": b"cache\n",
    "a.log": b"log line\n",
    "keep.log": b"kept log\n",
    "build/out.txt": b"built\n",
    "secret.txt": b"excluded by the repository\n",
    "docs/.ignore": b"draft.md\n",
    "docs/draft.md": b"draft\n",
    "docs/final.md": b"final text\n",
    "src/.gitignore": b"gen_*\n!gen_keep.txt\n",
    "src/gen_a.txt": b"generated\n",
    "src/gen_keep.txt": b"generated but kept\n",
    "src/x.txt": b"source\n",
    "src/deep/.gitignore": b"!*.log\n",
    "src/deep/y.log": b"re-included deeper down\n",
    "src/deep/z.txt": b"z\n",
}

VISIBLE = ["docs/final.md", "keep.log", "src/deep/y.log", "src/deep/z.txt"]
VISIBLE += ["src/gen_keep.txt", "src/x.txt"]

LOOP_TREE: dict[str | bytes, object] = {
    "d/a.txt": b"one two\n",
    "d/link.txt": LINK("a.txt"),
    "d/loop": LINK(".."),
    "d/self": LINK("."),
    "d/sub/b.txt": b"three\n",
    "d/sub/up": LINK("../.."),
    "d/ext": LINK("../outside"),
    "outside/o.txt": b"reached through a link\n",
    "d/gone": LINK("nowhere"),
    "d/fifo": FIFO,
}

# Each case: (tree, command-line arguments after "count --json", files counted, exit status).
CASES = {
    "repository": (REPO_TREE, ["."], VISIBLE, 0),
    "hidden": (
        REPO_TREE,
        ["--hidden", "."],
        [".gitignore", ".hidden.txt", ".hypothesis/examples/x", "docs/.ignore"]
        + VISIBLE[:2]
        + ["src/.gitignore", "src/deep/.gitignore"]
        + VISIBLE[2:],
        0,
    ),
    "no-ignore": (
        REPO_TREE,
        ["--no-ignore", "."],
        ["a.log", "build/out.txt", "docs/draft.md", "docs/final.md", "keep.log", "secret.txt"]
        + ["src/deep/y.log", "src/deep/z.txt", "src/gen_a.txt", "src/gen_keep.txt", "src/x.txt"],
        0,
    ),
    "no-ignore-hidden": (
        REPO_TREE,
        ["--no-ignore", "--hidden", "docs", ".git"],
        ["docs/.ignore", "docs/draft.md", "docs/final.md", ".git/HEAD", ".git/info/exclude"],
        0,
    ),
    "subfolder-inherits-root-rules": (REPO_TREE, ["src"], [f for f in VISIBLE if "src/" in f], 0),
    "ignored-folder-named": (
        {
            ".git/HEAD": b"x\n",
            ".gitignore": b"gen/\n*.log\n",
            "gen/a.txt": b"a\n",
            "gen/b.log": b"b\n",
        },
        ["gen"],
        ["gen/a.txt"],  # walked because named; its own ignored files stay out
        0,
    ),
    "double-star-then-negation": (
        {".gitignore": b"b/**\n!b/x.txt\n", "b/x.txt": b"x\n", "b/y.txt": b"y\n"}
        | {"b/c/x.txt": b"deeper\n"},
        ["."],
        ["b/x.txt"],  # as git: b itself is not ignored, so the negation can reach b/x.txt
        0,
    ),
    "negated-folder-inside-double-star": (
        {"a/.gitignore": b"b/**\n!c/\n", "a/b/c/x.txt": b"x\n", "a/b/y.txt": b"y\n"}
        | {"a/keep.txt": b"k\n"},
        ["."],
        ["a/keep.txt"],  # as git: c is re-included, but b/** still matches the files in it
        0,
    ),
    "exclude": (
        REPO_TREE,
        ["--exclude", "docs", "--exclude", "*.log", "."],
        ["src/deep/z.txt", "src/gen_keep.txt", "src/x.txt"],
        0,
    ),
    "named-files-always-counted": (
        REPO_TREE,
        ["--exclude", "*.log", "a.log", "build/out.txt", ".hidden.txt", "secret.txt"],
        ["a.log", "build/out.txt", ".hidden.txt", "secret.txt"],
        0,
    ),
    "glob-respects-rules": (REPO_TREE, ["**/*.log"], ["keep.log", "src/deep/y.log"], 0),
    # Linked folders found by a walk are not entered, as git, ripgrep and tokei do.
    "symlink-loops": (LOOP_TREE, ["d"], ["d/a.txt", "d/sub/b.txt"], 0),
    "glob-over-loops": (LOOP_TREE, ["d/**"], ["d/a.txt", "d/sub/b.txt"], 0),
    "each-file-once": (
        LOOP_TREE,
        ["d/a.txt", "d", "d/link.txt", "**/*.txt", "d/sub", "outside"],
        ["d/a.txt", "d/sub/b.txt", "outside/o.txt"],
        0,
    ),
    # --follow enters them, each real folder once, so the loops end.
    "symlink-loops-follow": (
        LOOP_TREE,
        ["--follow", "d"],
        ["d/a.txt", "d/ext/o.txt", "d/sub/b.txt"],
        0,
    ),
    "glob-over-loops-follow": (
        LOOP_TREE,
        ["-L", "d/**"],
        ["d/a.txt", "d/ext/o.txt", "d/sub/b.txt"],
        0,
    ),
    "each-file-once-follow": (
        LOOP_TREE,
        ["--follow", "d/a.txt", "d", "d/link.txt", "**/*.txt", "d/sub", "outside"],
        ["d/a.txt", "d/ext/o.txt", "d/sub/b.txt"],
        0,
    ),
    "linked-folder-named": (LOOP_TREE, ["d/ext", "d/ext/"], ["d/ext/o.txt"], 0),
    "link-to-file-keeps-its-name": (
        {"real/a.txt": b"a\n", "src/a.txt": LINK("../real/a.txt"), "src/b.txt": b"b\n"},
        ["src"],
        ["src/a.txt", "src/b.txt"],
        0,
    ),
    "empty-folder": ({"e": DIR, "f.txt": b"x\n"}, ["e", "f.txt"], ["f.txt"], EXIT_INPUT),
    "only-ignored": ({".gitignore": b"*\n", "x.txt": b"x\n"}, ["."], [], EXIT_INPUT),
    "encodings": (
        {
            "bom.txt": codecs.BOM_UTF8 + b"one two\n",
            "latin1.txt": b"caf\xe9 au lait\n",
            "utf16le.txt": "three four five\n".encode("utf-16"),
            "utf16be.txt": codecs.BOM_UTF16_BE + "six\n".encode("utf-16-be"),
            "image.bin": b"GIF89a\0\0",
        },
        ["."],
        ["bom.txt", "utf16be.txt", "utf16le.txt"],
        0,
    ),
    "named-latin1-fails": (
        {"latin1.txt": b"caf\xe9 au lait\n", "ok.txt": b"fine\n"},
        ["latin1.txt", "ok.txt"],
        ["ok.txt"],
        EXIT_INPUT,
    ),
    "decode-replace": (
        {"latin1.txt": b"caf\xe9 au lait\n", "sub/l.txt": b"\xff\n"},
        ["--decode-errors", "replace", "latin1.txt", "sub"],
        ["latin1.txt", "sub/l.txt"],
        0,
    ),
    "decode-strict-walks-fail": (
        {"sub/l.txt": b"\xff\n", "sub/ok.txt": b"ok\n"},
        ["--decode-errors", "strict", "sub"],
        ["sub/ok.txt"],
        EXIT_INPUT,
    ),
    "odd-names": (
        {"new\nline.txt": b"a\n", "esc\x1b[31m.txt": b"b\n", b"caf\xe9.txt": b"c\n"},
        ["."],
        # A name that is not UTF-8 is written with its bad byte escaped.
        ["caf\\xe9.txt", "esc\x1b[31m.txt", "new\nline.txt"],
        0,
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_files_counted(tmp_path, case):
    tree, args, expected, status = CASES[case]
    build(tmp_path, tree)
    proc = lexmill("count", "--json", *args, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr
    assert counted(proc) == expected


def test_decoded_texts_are_counted_as_text(tmp_path):
    build(tmp_path, CASES["encodings"][0])
    doc = json.loads(lexmill("count", "--words", "--json", ".", cwd=tmp_path).stdout)
    tokens = {f["file"]: (f["tokens"], f["bytes"]) for f in doc["files"]}
    # Words of the decoded text; the byte count is the file's own size.
    assert tokens["bom.txt"] == (2, 11)
    assert tokens["utf16le.txt"] == (3, len("three four five\n".encode("utf-16")))
    assert tokens["utf16be.txt"] == (1, 10)
    assert sorted(s["file"] for s in doc["skipped"]) == ["image.bin", "latin1.txt"]


MARKED_TEXT = "hello wörld 😀\n"


@pytest.mark.parametrize(
    "data",
    [
        MARKED_TEXT.encode("utf-8-sig"),
        MARKED_TEXT.encode("utf-16"),
        codecs.BOM_UTF16_BE + MARKED_TEXT.encode("utf-16-be"),
        MARKED_TEXT.encode("utf-32"),
        codecs.BOM_UTF32_LE + MARKED_TEXT.encode("utf-32-le"),
        codecs.BOM_UTF32_BE + MARKED_TEXT.encode("utf-32-be"),
    ],
    ids=["utf-8", "utf-16", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be"],
)
def test_text_with_a_mark_counts_as_its_text(tmp_path, data):
    # UTF-32-LE's mark starts with UTF-16-LE's: read as UTF-16 it is a NUL and garbage.
    (tmp_path / "plain.txt").write_bytes(MARKED_TEXT.encode())
    (tmp_path / "marked.txt").write_bytes(data)
    proc = lexmill("count", "--json", "plain.txt", "marked.txt", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    tokens = {f["file"]: f["tokens"] for f in json.loads(proc.stdout)["files"]}
    assert tokens["marked.txt"] == tokens["plain.txt"]
    walked = lexmill("count", "--json", ".", cwd=tmp_path)
    assert counted(walked) == ["marked.txt", "plain.txt"]


def test_bad_utf32_is_named(tmp_path):
    (tmp_path / "bad.txt").write_bytes(codecs.BOM_UTF32_LE + b"\x00\x00\x11\x00")
    proc = lexmill("count", "bad.txt", cwd=tmp_path)
    assert proc.returncode == EXIT_INPUT
    assert "bad.txt: not valid UTF-32" in proc.stderr
    assert "Traceback" not in proc.stderr


def test_walk_reports_undecodable_files_and_goes_on(tmp_path):
    build(tmp_path, CASES["encodings"][0])
    proc = lexmill("count", ".", cwd=tmp_path)
    assert proc.returncode == 0
    assert (
        "latin1.txt: skipped: not valid UTF-8: byte 0xE9 at byte offset 3 (line 1)" in proc.stderr
    )
    assert "skipped 1 binary file" in proc.stderr


def test_names_are_escaped_in_the_table_and_exact_in_json(tmp_path):
    build(tmp_path, CASES["odd-names"][0])
    proc = subprocess.run([*LEXMILL, "count", "."], cwd=tmp_path, capture_output=True, env=ENV)
    lines = proc.stdout.decode("utf-8").splitlines()
    names = [line.split()[0] for line in lines[2:5]]
    assert names == ["caf\\xe9.txt", "esc\\e[31m.txt", "new\\nline.txt"]
    assert b"\x1b" not in proc.stdout

    raw = subprocess.run(
        [*LEXMILL, "count", "--json", "."],
        cwd=tmp_path,
        capture_output=True,
        env=ENV,
    ).stdout
    doc = json.loads(raw.decode("utf-8"))  # strict UTF-8: no lone surrogates
    (bad,) = [f for f in doc["files"] if "file_base64" in f]
    import base64

    assert base64.b64decode(bad["file_base64"]) == b"caf\xe9.txt"
    assert (tmp_path / os.fsdecode(base64.b64decode(bad["file_base64"]))).exists()

    missing = lexmill("count", "no\nsuch\x1b.txt", cwd=tmp_path)
    assert "lexmill: no\\nsuch\\e.txt: no such file or directory\n" == missing.stderr


def test_symlink_loop_glob_ends(tmp_path):
    # A loop that `glob.glob(..., recursive=True)` would follow until the path is too long.
    build(tmp_path, {"loop/a.txt": b"a\n", "loop/x/back": LINK(".."), "loop/x/y/up": LINK("../..")})
    code = (
        "import subprocess, sys;"
        "sys.exit(subprocess.run([sys.executable, '-P', '-m', 'lexmill', 'count', '--json', "
        "'loop/**/*'], timeout=120).returncode)"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, env=ENV, text=True
    )
    assert proc.returncode == 0, proc.stderr
    assert counted(proc) == ["loop/a.txt"]


@pytest.mark.parametrize("null", [False, True], ids=["lines", "nul"])
@pytest.mark.parametrize("where", ["stdin", "file"])
def test_files_from(tmp_path, null, where):
    build(tmp_path, {"a b.txt": b"one\n", "sub/c.txt": b"two three\n", ".hidden": b"x y z\n"})
    names = ["a b.txt", "sub/c.txt", ".hidden", "a b.txt"]
    sep = "\0" if null else "\n"
    listing = (sep.join(names) + sep).encode()
    opts = ["-0"] if null else []
    if where == "file":
        (tmp_path / "list").write_bytes(listing)
        proc = lexmill("count", "--json", "--files-from", "list", *opts, cwd=tmp_path)
    else:
        proc = lexmill("count", "--json", "--files-from", "-", *opts, stdin=listing, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    # Listed names are files named by the user: hidden ones count, the repeat does not.
    assert counted(proc) == ["a b.txt", "sub/c.txt", ".hidden"]


def test_files_from_lists_missing_names(tmp_path):
    (tmp_path / "a.txt").write_text("a\n")
    proc = lexmill("count", "--files-from", "-", stdin=b"a.txt\nmissing.txt\n", cwd=tmp_path)
    assert proc.returncode == EXIT_INPUT
    assert proc.stderr == "lexmill: missing.txt: no such file or directory\n"


def test_files_from_skips_binary_and_undecodable_files(tmp_path):
    # What `git ls-files` lists includes images: noted and passed over, not failures.
    build(tmp_path, {"a.txt": b"a\n", "logo.png": b"\x89PNG\r\n\x1a\n\0\0", "l1.txt": b"\xe9\n"})
    listing = b"a.txt\nlogo.png\nl1.txt\n"
    proc = lexmill("count", "--json", "--files-from", "-", stdin=listing, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    assert counted(proc) == ["a.txt"]
    assert [s["file"] for s in doc["skipped"]] == ["logo.png", "l1.txt"]
    assert doc["skipped"][0]["reason"] == "binary"
    assert doc["skipped"][1]["reason"].startswith("not valid UTF-8")
    assert "l1.txt: skipped: not valid UTF-8" in proc.stderr


def test_many_undecodable_files_are_summed_up(tmp_path):
    build(tmp_path, {f"d/{i:02}.txt": b"\xff" for i in range(14)} | {"d/ok.txt": b"ok\n"})
    proc = lexmill("count", "d", cwd=tmp_path)
    assert proc.returncode == 0
    lines = proc.stderr.splitlines()
    assert len(lines) == 11 and lines[0].startswith("lexmill: d/00.txt: skipped: not valid")
    assert lines[-1] == (
        "lexmill: skipped 4 more undecodable files (--decode-errors replace or skip counts them)"
    )


# --------------------------------------------------------------------------
# Ignore rules against git itself, on generated trees

_RULES = [
    "*.log",
    "!keep.log",
    "b/",
    "/a",
    "a/*.md",
    "*.md",
    "!z.md",
    "x.*",
    "!x.md",
    "b/**",
    "!b/x.txt",
    "**/c",
    "c/",
    "!c/",
    "/*.txt",
    "d/z.md",
    "a/**/",
    "!a/b/",
    "b/**/x.*",
    "# a comment",
    "",
]
_DIRS = ["", "a", "b", "c", "a/b", "a/c", "b/c", "c/a", "a/b/c", "d"]
_FILES = ["x.txt", "y.log", "keep.log", "z.md", "x.md"]


def _git_files(root: Path) -> list[str]:
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    out = subprocess.run(
        ["git", "-C", str(root), "ls-files", "-z", "--others", "--exclude-standard"],
        capture_output=True,
        check=True,
    ).stdout
    return sorted(name.decode() for name in out.split(b"\0") if name)


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
@settings(max_examples=200, deadline=None)
# Cases where pathspec's own matching parts from git's: a folder pattern reaches the
# files below it, and "P/**" reaches P itself.
@example(files={("b", "x.txt"), ("b/c", "x.txt")}, ignores={"": ["b/**", "!b/x.txt"]}, exclude=[])
@example(files=set(), ignores={"a/b/c": [], "a": ["b/**", "!c/"]}, exclude=[])
@example(files=set(), ignores={"a/b/c": []}, exclude=["**/c", "!a/b/"])
@example(files=set(), ignores={"a/b": []}, exclude=["a/**/", "!a/b/"])
@given(
    files=st.sets(st.tuples(st.sampled_from(_DIRS), st.sampled_from(_FILES)), max_size=25),
    ignores=st.dictionaries(
        st.sampled_from(_DIRS), st.lists(st.sampled_from(_RULES), max_size=5), max_size=4
    ),
    exclude=st.lists(st.sampled_from(_RULES), max_size=3),
)
def test_walk_lists_what_git_lists(tmp_path_factory, files, ignores, exclude):
    from lexmill._walk import Source, Walker, WalkOptions

    root = tmp_path_factory.mktemp("repo")
    for folder, name in files:
        (root / folder).mkdir(parents=True, exist_ok=True)
        (root / folder / name).write_text("w\n")
    for folder, lines in ignores.items():
        (root / folder).mkdir(parents=True, exist_ok=True)
        (root / folder / ".gitignore").write_text("\n".join(lines) + "\n")
    (root / ".git" / "info").mkdir(parents=True, exist_ok=True)
    (root / ".git" / "info" / "exclude").write_text("\n".join(exclude) + "\n")
    expected = _git_files(root)

    walker = Walker(WalkOptions(hidden=True))
    found = walker.sources([str(root)])
    got = sorted(os.path.relpath(s.path, root) for s in found if isinstance(s, Source))
    assert got == expected
