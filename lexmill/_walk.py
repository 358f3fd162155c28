"""Turn command-line operands into a stream of files to count, the way ripgrep and tokei walk.

A clone of a repository is mostly what git ignores (build trees, caches, fuzz corpora), so
walks honour ``.gitignore`` and ``.ignore`` files at every depth, the repository's
``.git/info/exclude``, and skip hidden names and ``.git`` itself. The rules are read and
matched as git does it (``_ignore``; the tests compare walks with git ls-files), and an
ignored folder is not entered, so nothing below it can be re-included, as in git.

A symbolic link to a folder found by a walk is not entered unless asked (``follow``), as
git, ripgrep and tokei do: a link may lead out of the tree, to ``/`` or ``/proc``. Links
named on the command line are followed. Files reached through a link keep the link's
name.

Walks stream: each directory is listed, sorted and left before the next one is read, so
memory follows the depth of the tree, not its size. Within a walk every real directory is
entered once (keyed by device and inode), which stops symlink loops when links are
followed; across the whole run every file is yielded once however often it is reached
(a link, a pattern and a folder naming the same file).
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

from lexmill._ignore import Match, RuleSet, read_rule_lines, rule_lines

STDIN = "-"

IGNORE_FILES = (".gitignore", ".ignore")  # later files take precedence, as in ripgrep
_GLOB_CHARS = frozenset("*?[")


@dataclass(frozen=True)
class Source:
    """One input: a path, or STDIN.

    ``from_walk`` marks files found inside a directory or by a pattern: only those may be
    skipped as binary or undecodable, because a file the user named is always examined.
    """

    path: str
    from_walk: bool = False
    size: int = 0  # from the walk's stat; 0 when unknown (standard input, a pipe)

    @property
    def is_stdin(self) -> bool:
        return self.path == STDIN


@dataclass(frozen=True)
class InputError:
    name: str
    message: str


@dataclass(frozen=True)
class WalkOptions:
    hidden: bool = False  # enter hidden files and folders
    no_ignore: bool = False  # ignore files and the .git folder count like any other
    excludes: tuple[str, ...] = ()  # gitignore-style patterns, relative to each walk root
    follow: bool = False  # enter symbolic links to folders found by the walk


def has_glob_chars(operand: str) -> bool:
    return any(c in _GLOB_CHARS for c in operand)


def _rules_at(folder: str, lines: list[bytes]) -> _Rules | None:
    if not lines:
        return None
    prefix = os.fsencode(folder if folder.endswith("/") else folder + "/")
    return _Rules(prefix, RuleSet(lines))


class _Rules:
    """The ignore rules of one folder, matched against paths below that folder."""

    def __init__(self, prefix: bytes, rules: RuleSet) -> None:
        self.prefix = prefix  # the folder with a trailing "/": paths below it start with this
        self.rules = rules

    def verdict(self, path: bytes, is_dir: bool, skip: int = -1) -> Match:
        """``skip`` is a rule that matched the walk root itself: a root named by the user
        is walked even if ignored, so that rule does not hide what lies inside it."""
        if not path.startswith(self.prefix):
            return Match.NONE
        return self.rules.decide(path[len(self.prefix) :], is_dir, skip)[0]


def _folder_rules(folder: str, extra: list[bytes] | None = None) -> _Rules | None:
    lines = list(extra or [])
    for name in IGNORE_FILES:
        lines += read_rule_lines(os.path.join(folder, name), follow=False)
    return _rules_at(folder, lines)


def _repo_exclude(folder: str) -> list[bytes] | None:
    if not os.path.exists(os.path.join(folder, ".git")):
        return None
    return read_rule_lines(os.path.join(folder, ".git", "info", "exclude"))


def _ancestor_rules(abs_root: str) -> list[_Rules]:
    """Rules that reach into the walk root from the folders above it, up to the repository top.

    Outside a repository none apply: nothing above the root is part of the same project.
    They are matched against absolute paths, as the root may be given relative.
    """
    chain = []
    probe = abs_root
    while not os.path.exists(os.path.join(probe, ".git")):
        parent = os.path.dirname(probe)
        if parent == probe:
            return []
        probe = parent
        chain.append(probe)
    rules = []
    for folder in reversed(chain):  # from the top down
        found = _folder_rules(folder, _repo_exclude(folder))
        if found is not None:
            rules.append(found)
    return rules


def _command_line_rules(patterns: Iterable[str]) -> RuleSet | None:
    lines = rule_lines(b"".join(os.fsencode(p) + b"\n" for p in patterns))
    return RuleSet(lines) if lines else None


class Walker:
    """Yields each file once, across all operands of one run."""

    def __init__(self, options: WalkOptions) -> None:
        self._options = options
        self._excludes = _command_line_rules(options.excludes)
        # Keys are packed (device, inode) integers: smaller than tuples for big trees.
        self._files_seen: set[int] = set()
        self._matched = 0

    @staticmethod
    def _key(st: os.stat_result) -> int:
        return (st.st_dev << 64) | st.st_ino

    def _first_visit(self, st: os.stat_result) -> bool:
        key = self._key(st)
        if key in self._files_seen:
            return False
        self._files_seen.add(key)
        return True

    def sources(
        self, operands: Iterable[str], *, listed: bool = False
    ) -> Iterator[Source | InputError]:
        """Expand operands in the order given.

        A name that exists is taken literally even if it contains glob characters; only
        names that do not exist are expanded as patterns, which is what a shell without
        globbing (or a quoted pattern) hands over. ``listed`` names come from a file list
        (``git ls-files``): taken literally, and, like files found by walking, skipped with
        a note when binary or undecodable rather than failing the run.
        """
        expand_globs = not listed
        for operand in operands:
            if operand == STDIN:
                yield Source(STDIN)
            elif os.path.lexists(operand):
                yield from self._named(operand, listed)
            elif expand_globs and has_glob_chars(operand):
                yield from self._glob(operand)
            else:
                yield InputError(operand, "no such file or directory")

    def _named(self, path: str, listed: bool = False) -> Iterator[Source | InputError]:
        try:
            st = os.stat(path)  # a link named by the user is followed
        except OSError as exc:
            yield InputError(path, f"cannot read: {exc.strerror}")
            return
        if stat.S_ISDIR(st.st_mode):
            yield from self._walk(path, st, None)
            if not self._matched:
                yield InputError(path, self._why_empty())
            return
        # A file named on the command line is always counted, even if hidden or
        # ignored, but a second mention of the same file is not counted again.
        if self._first_visit(st):
            size = st.st_size if stat.S_ISREG(st.st_mode) else 0
            yield Source(path, from_walk=listed, size=size)

    def _glob(self, pattern: str) -> Iterator[Source | InputError]:
        # The literal leading folders are where the walk starts; the rest of the pattern
        # is matched with git's wildcard rules (``*`` stays in one folder, ``**`` spans
        # any number), and a folder that matches brings all of its files along.
        parts = pattern.split("/")
        lead: list[str] = []
        while len(parts) > 1 and not has_glob_chars(parts[0]):
            lead.append(parts.pop(0))
        base = ("/".join(lead) or "/") if lead else "."
        rest = "/".join(parts)
        if rest[:1] in ("!", "#"):
            rest = "\\" + rest
        rules = RuleSet([os.fsencode("/" + rest)])
        self._matched = 0
        try:
            st = os.stat(base)
        except OSError:
            st = None
        if st is not None and stat.S_ISDIR(st.st_mode):
            yield from self._walk(base, st, rules)
        if not self._matched:
            yield InputError(pattern, "no file matches this pattern")

    def _why_empty(self) -> str:
        """Why a folder gave no file: it holds none, or what it holds was left out."""
        left = getattr(self, "_left_out", {})
        parts = [
            f"{n} {what} ({option})"
            for what, option in (
                ("ignored by .gitignore, .ignore or .git/info/exclude", "--no-ignore counts them"),
                ("hidden", "--hidden counts them"),
                ("excluded by --exclude", "drop the --exclude"),
            )
            for n in [left.get(what.split()[0], 0)]
            if n
        ]
        if not parts:
            return "directory holds no files"
        return "no file to count: every entry is left out: " + "; ".join(parts)

    def _walk(
        self, root: str, root_st: os.stat_result, pattern: RuleSet | None
    ) -> Iterator[Source | InputError]:
        """Depth-first, entries of each folder in name order: the order of ``find | sort``."""
        opts = self._options
        self._matched = 0  # files found, including those counted before under another name
        # What the walk left out, so that an empty result can say why and what to pass.
        self._left_out = {"ignored": 0, "hidden": 0, "excluded": 0}
        # Folders entered in this walk: a followed link back into the tree is not entered
        # again. Files are remembered across walks, so a folder walked again yields
        # nothing twice.
        dirs_seen = {self._key(root_st)}
        abs_root = os.path.abspath(root)
        abs_prefix = os.fsencode(os.path.join(abs_root, ""))
        inherited = [] if opts.no_ignore else _ancestor_rules(abs_root)
        root_rules = [r.rules.decide(abs_prefix[len(r.prefix) : -1], True)[1] for r in inherited]
        # Paths under "." are shown without "./", as glob and find | sort print them.
        strip = 2 if root == "." else 0
        root_prefix = root if root.endswith("/") else root + "/"

        def open_folder(folder: str, rules: list[_Rules]):
            try:
                with os.scandir(folder) as it:
                    entries = sorted(it, key=lambda e: e.name, reverse=True)
            except OSError as exc:
                return InputError(
                    folder[strip:] or folder, f"cannot read directory: {exc.strerror}"
                )
            if not opts.no_ignore:
                own = _folder_rules(folder, _repo_exclude(folder))
                if own is not None:
                    rules = [*rules, own]
            return rules, entries

        first = open_folder(root, [])
        if isinstance(first, InputError):
            yield first
            return
        # A stack of open folders: the rules in force there and the entries left to visit.
        stack = [first]
        while stack:
            rules, entries = stack[-1]
            if not entries:
                stack.pop()
                continue
            entry = entries.pop()
            name = entry.name
            if not opts.hidden and name.startswith("."):
                self._left_out["hidden"] += 1
                continue
            path = entry.path
            try:
                linked = entry.is_symlink()
                st = os.stat(path)
            except FileNotFoundError:
                continue  # a dangling symbolic link names nothing to count
            except OSError as exc:
                yield InputError(path[strip:], f"cannot read: {exc.strerror}")
                continue
            is_dir = stat.S_ISDIR(st.st_mode)
            if is_dir and linked and not opts.follow:
                continue
            rel = os.fsencode(path[len(root_prefix) :])
            if not opts.no_ignore and (
                (is_dir and name == ".git")
                or _ignored(
                    os.fsencode(path), abs_prefix + rel, inherited, root_rules, rules, is_dir
                )
            ):
                self._left_out["ignored"] += 1
                continue
            if self._excludes is not None and self._excludes.decide(rel, is_dir)[0] is Match.IGNORE:
                self._left_out["excluded"] += 1
                continue
            if is_dir:
                key = self._key(st)
                if key in dirs_seen:
                    continue  # a link back into the tree, or a folder entered already
                dirs_seen.add(key)
                opened = open_folder(path, rules)
                if isinstance(opened, InputError):
                    yield opened
                else:
                    stack.append(opened)
                continue
            if not stat.S_ISREG(st.st_mode):
                continue  # FIFOs, sockets, devices: never read or waited on in a walk
            if pattern is not None and not _glob_matches(pattern, rel):
                continue
            self._matched += 1
            if self._first_visit(st):
                yield Source(path[strip:], from_walk=True, size=st.st_size)


def _ignored(
    path: bytes,
    abs_path: bytes,
    inherited: list[_Rules],
    root_rules: list[int],
    rules: list[_Rules],
    is_dir: bool,
) -> bool:
    # The deepest folder with an opinion decides, so a nested "!name" re-includes.
    for r in reversed(rules):
        verdict = r.verdict(path, is_dir)
        if verdict is not Match.NONE:
            return verdict is Match.IGNORE
    for r, skip in zip(reversed(inherited), reversed(root_rules), strict=True):
        verdict = r.verdict(abs_path, is_dir, skip)
        if verdict is not Match.NONE:
            return verdict is Match.IGNORE
    return False


def _glob_matches(pattern: RuleSet, rel: bytes) -> bool:
    """The file, or a folder it lies in, matches."""
    if pattern.decide(rel, False)[0] is Match.IGNORE:
        return True
    cut = rel.rfind(b"/")
    while cut > 0:
        if pattern.decide(rel[:cut], True)[0] is Match.IGNORE:
            return True
        cut = rel.rfind(b"/", 0, cut)
    return False
