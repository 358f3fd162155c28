"""Turn command-line operands into a stream of files to count, the way ripgrep and tokei walk.

A clone of a repository is mostly what git ignores (build trees, caches, fuzz corpora), so
walks honour ``.gitignore`` and ``.ignore`` files at every depth, the repository's
``.git/info/exclude``, and skip hidden names and ``.git`` itself. The rules are matched
by ``pathspec``'s git-compatible matcher rather than by hand.

Walks stream: each directory is listed, sorted and left before the next one is read, so
memory follows the depth of the tree, not its size. Within a walk every real directory is
entered once (keyed by device and inode), which stops symlink loops; across the whole
run every file is yielded once however often it is reached (a link, a pattern and a
folder naming the same file).
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

import pathspec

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


def has_glob_chars(operand: str) -> bool:
    return any(c in _GLOB_CHARS for c in operand)


def _read_rules(path: str) -> list[str]:
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return f.read().splitlines()
    except OSError:
        return []


@dataclass(frozen=True)
class _Rules:
    """The ignore rules of one folder, matched against paths relative to that folder."""

    prefix: str  # the folder with a trailing "/": paths below it start with this
    spec: pathspec.GitIgnoreSpec

    def verdict(self, path: str, is_dir: bool, not_by: int | None = None) -> bool | None:
        """True: ignored, False: re-included, None: no pattern here says anything.

        ``not_by`` is a pattern that matched the walk root itself: a root named by the user
        is walked even if ignored, so that pattern does not hide what lies inside it.
        """
        if not path.startswith(self.prefix):
            return None
        rel = path[len(self.prefix) :]
        found = self.spec.check_file(rel + "/" if is_dir else rel)
        if not_by is not None and found.index == not_by:
            return None
        return found.include


def _as_git_does(line: str) -> str:
    """A trailing "/**" matches what is inside a folder, never the folder itself.

    pathspec lets "P/**" match "P/" too, which would prune P and hide a file that a later
    "!P/name" re-includes. "P/*" excludes the same files once a walk prunes what it
    excludes, and leaves P itself alone, as git does.
    """
    stripped = line.rstrip()
    if stripped.endswith("/**"):
        return stripped[:-1]
    if stripped.endswith("/**/"):
        return stripped[:-2] + "/"
    return line


def _spec(lines: list[str]) -> pathspec.GitIgnoreSpec:
    return pathspec.GitIgnoreSpec.from_lines([_as_git_does(line) for line in lines])


def _folder_rules(folder: str, extra: list[str] | None = None) -> _Rules | None:
    lines = list(extra or [])
    for name in IGNORE_FILES:
        lines += _read_rules(os.path.join(folder, name))
    if not any(line.strip() and not line.startswith("#") for line in lines):
        return None
    prefix = folder if folder.endswith("/") else folder + "/"
    return _Rules(prefix, _spec(lines))


def _repo_exclude(folder: str) -> list[str] | None:
    if not os.path.exists(os.path.join(folder, ".git")):
        return None
    return _read_rules(os.path.join(folder, ".git", "info", "exclude"))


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


class Walker:
    """Yields each file once, across all operands of one run."""

    def __init__(self, options: WalkOptions) -> None:
        self._options = options
        self._excludes = _spec(list(options.excludes)) if options.excludes else None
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
            st = os.stat(path)
        except OSError as exc:
            yield InputError(path, f"cannot read: {exc.strerror}")
            return
        if stat.S_ISDIR(st.st_mode):
            yield from self._walk(path, st, None)
            if not self._matched:
                yield InputError(path, "directory holds no files")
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
        spec = pathspec.GitIgnoreSpec.from_lines(["/" + rest])
        self._matched = 0
        try:
            st = os.stat(base)
        except OSError:
            st = None
        if st is not None and stat.S_ISDIR(st.st_mode):
            yield from self._walk(base, st, spec)
        if not self._matched:
            yield InputError(pattern, "no file matches this pattern")

    def _walk(
        self, root: str, root_st: os.stat_result, pattern: pathspec.GitIgnoreSpec | None
    ) -> Iterator[Source | InputError]:
        """Depth-first, entries of each folder in name order: the order of ``find | sort``."""
        opts = self._options
        self._matched = 0  # files found, including those counted before under another name
        # Folders entered in this walk: a link back into the tree is not followed. Files
        # are remembered across walks, so a folder walked again yields nothing twice.
        dirs_seen = {self._key(root_st)}
        abs_root = os.path.abspath(root)
        inherited = [] if opts.no_ignore else _ancestor_rules(abs_root)
        root_matches = [r.spec.check_file(abs_root[len(r.prefix) :] + "/").index for r in inherited]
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
                continue
            path = entry.path
            try:
                st = os.stat(path)
            except FileNotFoundError:
                continue  # a dangling symbolic link names nothing to count
            except OSError as exc:
                yield InputError(path[strip:], f"cannot read: {exc.strerror}")
                continue
            is_dir = stat.S_ISDIR(st.st_mode)
            rel = path[len(root_prefix) :]
            if not opts.no_ignore and (
                (is_dir and name == ".git")
                or self._ignored(path, abs_root, rel, inherited, root_matches, rules, is_dir)
            ):
                continue
            if self._excludes is not None and self._excludes.match_file(
                rel + "/" if is_dir else rel
            ):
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
            if pattern is not None and not pattern.match_file(rel):
                continue
            self._matched += 1
            if self._first_visit(st):
                yield Source(path[strip:], from_walk=True, size=st.st_size)

    @staticmethod
    def _ignored(
        path: str,
        abs_root: str,
        rel: str,
        inherited: list[_Rules],
        root_matches: list[int | None],
        rules: list[_Rules],
        is_dir: bool,
    ) -> bool:
        # The deepest folder with an opinion decides, so a nested "!name" re-includes.
        verdict: bool | None = None
        if inherited:
            abs_path = os.path.join(abs_root, rel)
            for r, not_by in zip(inherited, root_matches, strict=True):
                v = r.verdict(abs_path, is_dir, not_by)
                if v is not None:
                    verdict = v
        for r in rules:
            v = r.verdict(path, is_dir)
            if v is not None:
                verdict = v
        return bool(verdict)
