"""Ignore rules read and decided exactly as git decides them, one compiled matcher per file set.

The reading follows git byte for byte: a UTF-8 mark at the start is skipped, lines end
only at a line feed (a carriage return before it is dropped, a lone one stays in the
rule), trailing blanks go unless escaped. Patterns are git's wildmatch on bytes: ``?``
is one byte, ``*`` stops at a slash, ``**`` between slashes spans folders, brackets
take ``!``/``^``, ranges and ``[:class:]`` names, and a pattern git cannot parse (an
open bracket, a trailing backslash) matches nothing.

Big ignore files are common (generated lists of build outputs), so a folder's rules
are not tried one by one per path: rules without wildcards go into dictionaries keyed by
name, path or suffix, and the rest are compiled into a few combined regular expressions
whose alternatives are ordered so that the first one to match is the last rule, which is
the one git listens to. A pattern with several unbounded wildcards could make a
backtracking regex take exponential time on a long name, so those few are run on a
small automaton instead, linear in pattern times path.
"""

from __future__ import annotations

import enum
import os
import re
from dataclasses import dataclass

_BOM = b"\xef\xbb\xbf"
# Git reads ignore files whole; one this large is not a list of rules anybody wrote.
MAX_RULES_BYTES = 100 << 20
# Alternatives per combined expression: large enough to make few calls per path, small
# enough that a rule near the end does not wait on thousands of failing alternatives.
_CHUNK = 256
# Unbounded wildcards a pattern may have and still be run as a regular expression.
_MAX_REGEX_STARS = 2

_SLASH = ord("/")
_ALL = frozenset(range(256))
_NOT_SLASH = _ALL - {_SLASH}

# Token kinds of a compiled pattern.
_BYTE = 0  # one byte from a set
_STAR = 1  # any run of bytes from a set (no slash, or anything for a trailing "**")
_DIRS = 2  # "**/": nothing, or anything that ends with a slash


def _ascii(test) -> frozenset[int]:
    return frozenset(c for c in range(128) if test(c))


def _is_alpha(c: int) -> bool:
    return 65 <= c <= 90 or 97 <= c <= 122


def _is_punct(c: int) -> bool:
    return 33 <= c <= 47 or 58 <= c <= 64 or 91 <= c <= 96 or 123 <= c <= 126


# Git's own ctype table, not the C library's: space is only tab, LF, CR and blank.
_CLASSES = {
    b"alnum": _ascii(lambda c: _is_alpha(c) or 48 <= c <= 57),
    b"alpha": _ascii(_is_alpha),
    b"blank": frozenset(b" \t"),
    b"cntrl": _ascii(lambda c: c < 32 or c == 127),
    b"digit": _ascii(lambda c: 48 <= c <= 57),
    b"graph": _ascii(lambda c: 33 <= c <= 126),
    b"lower": _ascii(lambda c: 97 <= c <= 122),
    b"print": _ascii(lambda c: 32 <= c <= 126),
    b"punct": _ascii(_is_punct),
    b"space": frozenset(b" \t\n\r"),
    b"upper": _ascii(lambda c: 65 <= c <= 90),
    b"xdigit": _ascii(lambda c: 48 <= c <= 57 or 65 <= c <= 70 or 97 <= c <= 102),
}


class Match(enum.Enum):
    NONE = 0  # no rule speaks about the path
    IGNORE = 1
    WHITELIST = 2  # a "!" rule re-includes it


def read_rule_lines(path: str, *, follow: bool = True) -> list[bytes]:
    """The rule lines of an ignore file, or none if it cannot be read.

    Git does not follow a symbolic link for a ``.gitignore`` inside the tree (it could
    point anywhere, ``/dev/zero`` included), hence ``follow=False`` for those.
    """
    flags = os.O_RDONLY | (0 if follow else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except OSError:
        return []
    try:
        with open(fd, "rb") as f:
            data = f.read(MAX_RULES_BYTES + 1)
    except OSError:
        return []
    if len(data) > MAX_RULES_BYTES:
        return []
    return rule_lines(data)


def rule_lines(data: bytes) -> list[bytes]:
    """Split an ignore file as git does, dropping blank lines and comments."""
    if data.startswith(_BOM):
        data = data[len(_BOM) :]
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = []
    for line in lines:
        if not line or line.startswith(b"#"):
            continue
        if line.endswith(b"\r"):
            line = line[:-1]
        line = line.split(b"\0", 1)[0]  # git holds each line as a C string
        out.append(_trim_trailing_spaces(line))
    return out


def _trim_trailing_spaces(line: bytes) -> bytes:
    last_space = None
    i, n = 0, len(line)
    while i < n:
        c = line[i]
        if c == 0x20:
            if last_space is None:
                last_space = i
        elif c == 0x5C:  # a backslash keeps the byte after it, a blank included
            i += 1
            if i == n:
                return line
            last_space = None
        else:
            last_space = None
        i += 1
    return line if last_space is None else line[:last_space]


def _tokens(pattern: bytes) -> list[tuple[int, frozenset[int]]] | None:
    """Wildmatch with git's WM_PATHNAME as a token list; None if it can never match."""
    toks: list[tuple[int, frozenset[int]]] = []
    i, n = 0, len(pattern)
    while i < n:
        c = pattern[i]
        if c == 0x5C:  # backslash
            if i + 1 == n:
                return None
            toks.append((_BYTE, frozenset((pattern[i + 1],))))
            i += 2
        elif c == 0x3F:  # ?
            toks.append((_BYTE, _NOT_SLASH))
            i += 1
        elif c == 0x2A:  # *
            start = i
            while i < n and pattern[i] == 0x2A:
                i += 1
            boundary_before = start == 0 or pattern[start - 1] == _SLASH
            if i - start >= 2 and boundary_before and i == n:
                toks.append((_STAR, _ALL))
            elif i - start >= 2 and boundary_before and pattern[i] == _SLASH:
                toks.append((_DIRS, _ALL))
                i += 1
            elif i - start >= 2 and boundary_before and pattern[i : i + 2] == b"\\/":
                # Git does not skip "**\\/" as it skips "**/": the escaped slash must match.
                toks.append((_STAR, _ALL))
            else:
                toks.append((_STAR, _NOT_SLASH))
        elif c == 0x5B:  # [
            parsed = _bracket(pattern, i)
            if parsed is None:
                return None
            members, i = parsed
            toks.append((_BYTE, members - {_SLASH}))
        else:
            toks.append((_BYTE, frozenset((c,))))
            i += 1
    return toks


def _bracket(pattern: bytes, i: int) -> tuple[frozenset[int], int] | None:
    """The byte set of the bracket expression at ``pattern[i]`` and the index after it."""
    n = len(pattern)

    def at(k: int) -> int:
        return pattern[k] if k < n else 0

    members: set[int] = set()
    p = i + 1
    ch = at(p)
    negated = ch in (0x21, 0x5E)  # ! or ^
    if negated:
        p += 1
        ch = at(p)
    prev = 0
    while True:  # the first member may be "]": the test for the end comes after it
        if ch == 0:
            return None
        if ch == 0x5C:
            p += 1
            ch = at(p)
            if ch == 0:
                return None
            members.add(ch)
        elif ch == 0x2D and prev and at(p + 1) and at(p + 1) != 0x5D:  # a range a-z
            p += 1
            ch = at(p)
            if ch == 0x5C:
                p += 1
                ch = at(p)
                if ch == 0:
                    return None
            members.update(range(prev, ch + 1))
            ch = 0
        elif ch == 0x5B and at(p + 1) == 0x3A:  # [:class:]
            s = p + 2
            q = s
            while q < n and pattern[q] != 0x5D:
                q += 1
            if q == n:
                return None
            if q - s - 1 < 0 or pattern[q - 1] != 0x3A:
                # No ":]": the "[" is an ordinary member and the scan goes on after it.
                members.add(0x5B)
                prev = 0x5B
                p = s - 1
                ch = at(p)
                if ch == 0x5D:
                    break
                continue
            cls = _CLASSES.get(pattern[s : q - 1])
            if cls is None:
                return None
            members.update(cls)
            p = q
            ch = 0
        else:
            members.add(ch)
        prev = ch
        p += 1
        ch = at(p)
        if ch == 0x5D:
            break
    chosen = frozenset(members)
    return (_ALL - chosen if negated else chosen), p + 1


def _byte_class(members: frozenset[int]) -> bytes:
    if not members:
        return b"(?!)"
    if len(members) == 1:
        return re.escape(bytes(members))
    if members == _ALL:
        return b"."
    if members == _NOT_SLASH:
        return b"[^/]"
    out = []
    ordered = sorted(members)
    lo = prev = ordered[0]
    for c in [*ordered[1:], None]:
        if c is not None and c == prev + 1:
            prev = c
            continue
        out.append(b"\\x%02x" % lo if lo == prev else b"\\x%02x-\\x%02x" % (lo, prev))
        if c is not None:
            lo = prev = c
    return b"[" + b"".join(out) + b"]"


def _regex(toks: list[tuple[int, frozenset[int]]]) -> bytes:
    parts = []
    for kind, members in toks:
        if kind == _BYTE:
            parts.append(_byte_class(members))
        elif kind == _STAR:
            parts.append(_byte_class(members) + b"*")
        else:
            parts.append(b"(?:.*/)?")
    return b"".join(parts)


def _automaton_match(toks: list[tuple[int, frozenset[int]]], text: bytes) -> bool:
    """Run the tokens as a set of states: time bounded by pattern length times text length."""
    n = len(toks)

    def close(states: set[int]) -> set[int]:
        out = set()
        todo = list(states)
        while todo:
            s = todo.pop()
            if s in out:
                continue
            out.add(s)
            if s < n and toks[s][0] != _BYTE:
                todo.append(s + 1)
        return out

    # State k: before token k; for "**/" tokens, -(k+1) means inside a folder name.
    current = close({0})
    for b in text:
        following: set[int] = set()
        for s in current:
            if s < 0:
                following.add(-s - 1 if b == _SLASH else s)
                continue
            if s == n:
                continue
            kind, members = toks[s]
            if kind == _BYTE:
                if b in members:
                    following.add(s + 1)
            elif kind == _STAR:
                if b in members:
                    following.add(s)
            else:
                following.add(s if b == _SLASH else -s - 1)
        if not following:
            return False
        current = close({s for s in following if s >= 0}) | {s for s in following if s < 0}
    return n in current


@dataclass(frozen=True)
class Rule:
    """One parsed line: ``basename`` rules (no slash) match a path's last name only."""

    line: bytes
    negated: bool
    dir_only: bool
    basename: bool
    tokens: tuple[tuple[int, frozenset[int]], ...] | None  # None: matches nothing

    @classmethod
    def parse(cls, line: bytes) -> Rule:
        body = line
        negated = body.startswith(b"!")
        if negated:
            body = body[1:]
        dir_only = body.endswith(b"/")
        if dir_only:
            body = body[:-1]
        basename = b"/" not in body
        if not basename and body.startswith(b"/"):
            body = body[1:]
        toks = _tokens(body)
        return cls(line, negated, dir_only, basename, None if toks is None else tuple(toks))

    def literal(self) -> bytes | None:
        if self.tokens is None or any(k != _BYTE or len(m) != 1 for k, m in self.tokens):
            return None
        return bytes(next(iter(m)) for _, m in self.tokens)

    def suffix(self) -> bytes | None:
        """For ``*literal`` name rules (``*.log``), the literal."""
        if not self.basename or not self.tokens or self.tokens[0] != (_STAR, _NOT_SLASH):
            return None
        rest = Rule(self.line, False, False, True, self.tokens[1:])
        return rest.literal()

    def unbounded(self) -> int:
        return sum(k != _BYTE for k, _ in self.tokens or ())

    def matches(self, rel: bytes, is_dir: bool) -> bool:
        """The rule alone, on a path relative to its folder: the reference for the sets."""
        if self.tokens is None or (self.dir_only and not is_dir):
            return False
        subject = rel.rpartition(b"/")[2] if self.basename else rel
        return _automaton_match(list(self.tokens), subject)


class _Group:
    """Rules of one kind, wildcards included, as few combined expressions."""

    def __init__(self) -> None:
        self.names: dict[bytes, int] = {}  # exact name or path -> last rule
        self.suffixes: dict[bytes, int] = {}
        self.suffix_lengths: set[int] = set()
        self.slow: list[tuple[int, Rule]] = []  # highest index first
        self._pending: list[tuple[int, Rule]] = []
        # (pattern, rule index of each alternative, highest index), highest first
        self.chunks: list[tuple[re.Pattern[bytes], list[int], int]] = []

    def add(self, index: int, rule: Rule) -> None:
        literal = rule.literal()
        suffix = rule.suffix()
        if literal is not None:
            self.names[literal] = index
        elif suffix is not None:
            self.suffixes[suffix] = index
            self.suffix_lengths.add(len(suffix))
        elif rule.unbounded() > _MAX_REGEX_STARS:
            self.slow.append((index, rule))
        else:
            self._pending.append((index, rule))

    def seal(self) -> None:
        self.slow.reverse()
        pending = sorted(self._pending, key=lambda item: -item[0])
        for start in range(0, len(pending), _CHUNK):
            part = pending[start : start + _CHUNK]
            source = b"|".join(b"(" + _regex(list(r.tokens or ())) + b")" for _, r in part)
            indices = [index for index, _ in part]
            self.chunks.append((re.compile(source, re.DOTALL), indices, indices[0]))
        self._pending = []

    def last(self, subject: bytes, best: int) -> int:
        """The highest rule index above ``best`` that matches ``subject``, else ``best``."""
        found = self.names.get(subject, -1)
        if found > best:
            best = found
        if self.suffixes:
            size = len(subject)
            for length in self.suffix_lengths:
                if length <= size:
                    found = self.suffixes.get(subject[size - length :], -1)
                    if found > best:
                        best = found
        for pattern, indices, top in self.chunks:
            if top <= best:
                break
            m = pattern.fullmatch(subject)
            if m is not None:
                found = indices[m.lastindex - 1]  # type: ignore[operator]
                if found > best:
                    best = found
                break
        for index, rule in self.slow:
            if index <= best:
                break
            if _automaton_match(list(rule.tokens or ()), subject):
                best = index
                break
        return best


class RuleSet:
    """The rules of one folder, in file order; the last rule that matches a path decides."""

    def __init__(self, lines: list[bytes]) -> None:
        self.rules = [Rule.parse(line) for line in lines]
        # (basename rules, path rules) for any entry and for folders only
        self._any = (_Group(), _Group())
        self._dirs = (_Group(), _Group())
        for index, rule in enumerate(self.rules):
            if rule.tokens is None:
                continue
            groups = self._dirs if rule.dir_only else self._any
            groups[0 if rule.basename else 1].add(index, rule)
        for group in (*self._any, *self._dirs):
            group.seal()

    def __bool__(self) -> bool:
        return bool(self.rules)

    def last_index(self, rel: bytes, is_dir: bool) -> int:
        """Index of the last rule matching ``rel`` (relative to the rules' folder), or -1."""
        name = rel.rpartition(b"/")[2]
        best = self._any[0].last(name, -1)
        best = self._any[1].last(rel, best)
        if is_dir:
            best = self._dirs[0].last(name, best)
            best = self._dirs[1].last(rel, best)
        return best

    def decide(self, rel: bytes, is_dir: bool, skip: int = -1) -> tuple[Match, int]:
        """The verdict on ``rel`` and the rule that gave it; rule ``skip`` is passed over."""
        index = self.last_index(rel, is_dir)
        if index >= 0 and index == skip:
            index = next(
                (k for k in range(skip - 1, -1, -1) if self.rules[k].matches(rel, is_dir)), -1
            )
        if index < 0:
            return Match.NONE, -1
        return (Match.WHITELIST if self.rules[index].negated else Match.IGNORE), index
