"""Walks checked against git itself: trees and ignore files built in temporary repositories,
the walked file set compared with `git ls-files --others --exclude-standard`.

Git is the reference, so the generated cases need no expected answers of their own; the
named cases also state the answer, so that a change in git would show as well. Names and
rules are drawn from small pools on purpose: names that rules can hit (wildcards, blanks,
escapes, the separators that must not split a line) make disagreements likely.
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
from pathlib import Path

import pytest

from lexmill._ignore import Match, Rule, RuleSet, rule_lines
from lexmill._walk import Source, Walker, WalkOptions

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")

BOM = b"\xef\xbb\xbf"


def git_env(home: Path) -> dict[str, str]:
    # No global or system configuration: a core.excludesFile there would change the answer.
    env = dict(os.environ)
    env.update(
        GIT_CONFIG_GLOBAL=os.devnull,
        GIT_CONFIG_NOSYSTEM="1",
        HOME=str(home),
        XDG_CONFIG_HOME=str(home),
    )
    return env


def git_lists(root: Path) -> list[bytes]:
    env = git_env(root / ".git")
    subprocess.run(["git", "init", "-q", str(root)], check=True, env=env)
    out = subprocess.run(
        ["git", "-C", str(root), "ls-files", "-z", "--others", "--exclude-standard"],
        capture_output=True,
        check=True,
        env=env,
    ).stdout
    return sorted(name for name in out.split(b"\0") if name)


def walk_lists(root: Path, **options) -> list[bytes]:
    found = Walker(WalkOptions(hidden=True, **options)).sources([str(root)])
    return sorted(
        os.fsencode(os.path.relpath(s.path, root)) for s in found if isinstance(s, Source)
    )


def build(root: Path, files: list[bytes], ignores: dict[bytes, bytes]) -> None:
    broot = os.fsencode(root)
    for rel in files:
        path = os.path.join(broot, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"w\n")
    for folder, data in ignores.items():
        target = os.path.join(broot, folder) if folder else broot
        os.makedirs(target, exist_ok=True)
        with open(os.path.join(target, b".gitignore"), "wb") as f:
            f.write(data)


def check(root: Path, files: list[bytes], ignores: dict[bytes, bytes], exclude: bytes = b""):
    build(root, files, ignores)
    expected = git_lists(root)
    if exclude:
        (root / ".git" / "info").mkdir(parents=True, exist_ok=True)
        (root / ".git" / "info" / "exclude").write_bytes(exclude)
        expected = git_lists(root)
    got = walk_lists(root)
    assert got == expected, f"files={files!r}\nignores={ignores!r}\nexclude={exclude!r}"
    return got


# Each case: ({folder: .gitignore bytes}, files, what git lists besides the .gitignore files).
NAMED = {
    "star-slash-with-negated-folder": (
        {b"": b"*/\n!src/\n"},
        [b"top.txt", b"src/a.txt", b"lib/b.txt", b"src/deep/c.txt", b"x/src/d.txt"],
        [b"top.txt", b"src/a.txt"],
    ),
    "double-star-slash": (
        {b"": b"**/\n!top/\n"},
        [b"a.txt", b"top/b.txt", b"other/c.txt"],
        [b"a.txt", b"top/b.txt"],
    ),
    "triple-star": (
        {b"": b"***/c.log\n"},
        [b"c.log", b"a/c.log", b"a/b/c.log", b"a/b/d.log"],
        [b"a/b/d.log"],
    ),
    "bom-before-first-rule": (
        {b"": BOM + b"first.txt\nsecond.txt\n"},
        [b"first.txt", b"second.txt", b"third.txt"],
        [b"third.txt"],
    ),
    "crlf-lines": (
        {b"": b"a.txt\r\nb.txt\r\n"},
        [b"a.txt", b"b.txt", b"c.txt"],
        [b"c.txt"],
    ),
    "no-split-on-form-feed-nel-line-separator-or-lone-cr": (
        {b"": b"a\x0cb\nc\xc2\x85d\ne\xe2\x80\xa8f\ng\rh\n"},
        [b"a", b"b", b"c", b"d", b"e", b"f", b"g", b"h"]
        + [b"a\x0cb", b"c\xc2\x85d", b"e\xe2\x80\xa8f", b"g\rh"],
        [b"a", b"b", b"c", b"d", b"e", b"f", b"g", b"h"],
    ),
    "trailing-blanks-and-escapes": (
        {b"": b"a.txt  \nb\\ \n\\#c\n\\!d\n\\*\n"},
        [b"a.txt", b"b ", b"b", b"#c", b"!d", b"*", b"e"],
        [b"b", b"e"],
    ),
    "no-reinclusion-inside-excluded-folder": (
        {b"": b"out/\n!out/keep.txt\n"},
        [b"out/keep.txt", b"out/x.txt", b"in.txt"],
        [b"in.txt"],
    ),
    "anchored-and-nested": (
        {b"": b"/a.txt\n", b"sub": b"b.txt\n!/a.txt\n"},
        [b"a.txt", b"sub/a.txt", b"sub/b.txt", b"sub/deep/b.txt"],
        [b"sub/a.txt"],
    ),
    "question-mark-is-one-byte": (
        {b"": b"?.txt\n"},
        ["é.txt".encode(), b"e.txt", b"ee.txt"],
        ["é.txt".encode(), b"ee.txt"],
    ),
    "open-bracket-matches-nothing": (
        {b"": b"[ab\n[a-c].md\n[!x]y.log\n[[:digit:]]n\n"},
        [b"[ab", b"b.md", b"d.md", b"xy.log", b"zy.log", b"4n", b"qn"],
        [b"[ab", b"d.md", b"xy.log", b"qn"],
    ),
}


@pytest.mark.parametrize("case", NAMED)
def test_named_rules_walk_as_git_lists(tmp_path, case):
    ignores, files, listed = NAMED[case]
    got = check(tmp_path, files, ignores)
    assert [f for f in got if not f.endswith(b".gitignore")] == sorted(listed)


# ---------------------------------------------------------------- generated cases

_DIR_NAMES = [b"a", b"b", b"src", b"c.log", b"x y"]
_FILE_NAMES = [b"a", b"x.txt", b"y.log", b"c.log", b"z.md", b"ab", b"x*y", b"[ab]", b"#c"]
_FILE_NAMES += [b"!n", b"sp ", "é.txt".encode(), b"f\x0cg", b"f", b"g", b"h\rk", b"k"]
_FILE_NAMES += [b"u\xe2\x80\xa8v", b"v", b"p\xc2\x85q", b"q", b"\\"]
_SEGMENTS = _DIR_NAMES + _FILE_NAMES[:-1] + [b"*", b"**", b"***", b"?", b"*.log", b"x*"]
_SEGMENTS += [b"[a-c]", b"[!a]*", b"[[:alpha:]]*", b"\\*", b"x\\*y", b"\\#c", b"*.*", b"?b"]
_SEGMENTS += [b"[]ab]", b"[ab", b"a\\", b"\\!n", b"[[:nope:]]", b"[^x]"]


def _rule(rng: random.Random) -> bytes:
    body = b"/".join(rng.choice(_SEGMENTS) for _ in range(rng.choice([1, 1, 1, 2, 2, 3])))
    if rng.random() < 0.2:
        body = b"/" + body
    if rng.random() < 0.25:
        body += b"/"
    if rng.random() < 0.25:
        body = b"!" + body
    if rng.random() < 0.1:
        body += rng.choice([b" ", b"  ", b"\\ ", b"\t"])
    return body


def _rule_file(rng: random.Random) -> bytes:
    lines = [_rule(rng) for _ in range(rng.randint(0, 6))]
    if rng.random() < 0.15:
        lines.insert(rng.randint(0, len(lines)), rng.choice([b"", b"# note", b" ", b"\r"]))
    out = b"".join(line + rng.choice([b"\n"] * 4 + [b"\r\n"]) for line in lines)
    if rng.random() < 0.2:
        out = BOM + out
    if out and rng.random() < 0.15:
        out = out.rstrip(b"\n")  # no line feed at the end
    return out


def _tree(rng: random.Random) -> tuple[list[bytes], dict[bytes, bytes]]:
    dirs = {b""}
    for _ in range(rng.randint(1, 5)):
        parent = rng.choice(sorted(dirs))
        child = rng.choice(_DIR_NAMES)
        dirs.add(parent + b"/" + child if parent else child)
    files: set[bytes] = set()
    for _ in range(rng.randint(1, 14)):
        folder = rng.choice(sorted(dirs))
        path = folder + b"/" + rng.choice(_FILE_NAMES) if folder else rng.choice(_FILE_NAMES)
        if path not in dirs and not any(d.startswith(path + b"/") for d in dirs):
            files.add(path)
    ignores = {folder: _rule_file(rng) for folder in rng.sample(sorted(dirs), rng.randint(1, 2))}
    return sorted(files), ignores


@pytest.mark.parametrize("seed", range(6))
def test_generated_rules_walk_as_git_lists(tmp_path, seed):
    rng = random.Random(seed)
    for n in range(50):
        files, ignores = _tree(rng)
        exclude = _rule_file(rng) if rng.random() < 0.3 else b""
        check(tmp_path / str(n), files, ignores, exclude)


# --------------------------------------------------------- the compiled rule sets


def _reference(rules: list[bytes], rel: bytes, is_dir: bool) -> Match:
    # Every rule on its own, the last that matches decides: what the sets must equal.
    for line in reversed(rules):
        rule = Rule.parse(line)
        if rule.matches(rel, is_dir):
            return Match.WHITELIST if rule.negated else Match.IGNORE
    return Match.NONE


@pytest.mark.parametrize("seed", range(4))
def test_compiled_set_decides_as_rule_by_rule(seed):
    rng = random.Random(1000 + seed)
    for _ in range(40):
        # Enough rules that several combined expressions and dictionaries take part.
        lines = rule_lines(b"\n".join(_rule(rng) for _ in range(rng.randint(1, 700))))
        rules = RuleSet(lines)
        for _ in range(30):
            parts = [rng.choice(_DIR_NAMES + _FILE_NAMES) for _ in range(rng.randint(1, 4))]
            rel, is_dir = b"/".join(parts), rng.random() < 0.5
            assert rules.decide(rel, is_dir)[0] is _reference(lines, rel, is_dir), (lines, rel)


@pytest.mark.parametrize(
    ("pattern", "text", "matches"),
    [
        (b"*a*a*a*a*a*a*a*a*a*a*a*a*b", b"a" * 200, False),
        (b"**/a/**/a/**/a/**/a/**/b", b"a/" * 100 + b"c", False),
        (b"*a*a*a*a*a*a*a*a*a*a*a*a*b", b"a" * 200 + b"b", True),
    ],
)
def test_many_wildcards_take_linear_time(pattern, text, matches):
    # A backtracking matcher takes exponential time on these; the answer comes at once.
    assert (RuleSet([pattern]).decide(text, False)[0] is Match.IGNORE) is matches
