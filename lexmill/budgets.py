"""Fit text into a token budget: offsets, truncation, chunking and early limit checks.

Every answer is a piece of the caller's own text, never a decode of sliced ids, so no
character is broken and no U+FFFD appears. Costs follow the part of the text that is
read, not its length: the text is taken in windows that end at *cuts*, the places the
engine itself names (``Tokenizer.safe_cut``) where the count of the whole is the sum of
the counts of the two sides. Counts of the stretches between cuts then add up exactly,
so only the stretch where the budget runs out is searched character by character, and
``split`` counts the whole text once, in stretches spread over the engine's threads,
and reads every chunk's count off their running sums.

The engine judges a cut by a few bytes after it (more when added tokens could reach
over it); a sum is only taken over a cut that has that many bytes of the counted text
after it, and two characters before it, so that it is a cut of the counted text too.
A pipeline with no cuts is still answered exactly, on the real prefix or suffix, but
no longer stops early for ``within_limit``.
"""

from __future__ import annotations

import json
import re
from bisect import bisect_left, bisect_right
from collections.abc import Callable
from itertools import accumulate
from operator import sub
from typing import TYPE_CHECKING, Any, NamedTuple, cast

if TYPE_CHECKING:
    from lexmill._exact import Tokenizer


class Chunk(NamedTuple):
    """One piece of a split: ``text == source[start:end]`` and ``tokens == count(text)``."""

    text: str
    start: int
    end: int
    tokens: int


# The engine judges a cut by at most this many bytes before it (its longest added token);
# a window that does not start at a cut brings that much text before it along.
_LOOK_BEHIND = 4096

# Windows start near this many characters and grow with the remaining budget.
_MIN_WINDOW = 1024
_MAX_WINDOW = 1 << 22

# Pieces at most this long are searched by halving, with counts alone; longer ones
# start from the token offsets of one encode.
_SHORT_PIECE = 512


class _Profile:
    """What budgets need to know of one tokenizer, computed once and kept on it: the cut
    margin at once (a few calls), the per-token tables for offsets on first use."""

    __slots__ = ("margin", "_tables")

    def __init__(self, tok: Tokenizer) -> None:
        self.margin = _cut_margin(tok._core)
        self._tables: _Tables | None = None

    def tables(self, tok: Tokenizer) -> _Tables:
        if self._tables is None:
            self._tables = _Tables(tok)
        return self._tables


class _Tables:
    """Token lengths and pipeline facts for placing tokens in the text. The per-token
    figures are filled in as tokens are met: a vocabulary of 200,000 tokens would cost
    half a second to go through up front."""

    __slots__ = ("concatenates", "spells", "lengths", "chars", "continues")

    def __init__(self, tok: Tokenizer) -> None:
        core = tok._core
        document = core.hf_json()
        # The tokens of a rank file always spell the text they encode, byte for byte.
        self.spells = document is None
        self.concatenates = document is None or _concatenates(json.loads(document))
        self.lengths = _TokenFigures(core, self, 0)
        self.chars = _TokenFigures(core, self, 1)
        self.continues = _TokenFigures(core, self, 2)


class _TokenFigures(dict):
    """One figure per token id (its bytes, its characters, whether it starts inside a
    character), computed with the other two on first lookup."""

    __slots__ = ("core", "tables", "which")

    def __init__(self, core: Any, tables: _Tables, which: int) -> None:
        super().__init__()
        self.core = core
        self.tables = tables
        self.which = which

    def __missing__(self, i: int) -> int:
        try:
            raw = self.core.token_bytes(i)
        except KeyError:
            raw = b""
        figures = (
            len(raw),
            sum(1 for b in raw if not 0x80 <= b < 0xC0),
            1 if raw and 0x80 <= raw[0] < 0xC0 else 0,
        )
        tables = self.tables
        for which, table in enumerate((tables.lengths, tables.chars, tables.continues)):
            dict.__setitem__(table, i, figures[which])
        return figures[self.which]


def _cut_margin(core: Any) -> int:
    """Bytes the engine wants after a cut before it names it (2, or an added token's
    length and 2); a cut is only relied on with that much counted text after it.

    Found by growing a text after a known cut until the engine names it; a pipeline
    whose rule names none of the probes gets the engine's largest margin.
    """
    for after in (b"a", b" a", b"Q", b" 7"):
        full = b"x.\n" + after + b"z" * 4200
        if core.safe_cut(full, 0) != 3:
            continue
        lo, hi = 3, len(full)  # named with hi bytes, not with lo
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if core.safe_cut(full[:mid], 0) == 3:
                hi = mid
            else:
                lo = mid
        return hi - 3
    return _LOOK_BEHIND + 4


def _types(node: object, out: set[str]) -> None:
    if isinstance(node, dict):
        kind = node.get("type")
        if isinstance(kind, str):
            out.add(kind)
        for key, value in node.items():
            if key != "vocab" and key != "merges":
                _types(value, out)
    elif isinstance(node, list):
        for value in node:
            _types(value, out)


def _concatenates(doc: dict) -> bool:
    """Whether a tokenizer.json's token bytes concatenate to the input."""
    parts: set[str] = set()
    for key in ("normalizer", "pre_tokenizer", "model", "post_processor"):
        _types(doc.get(key), parts)
    return "WordPiece" not in parts and "ByteLevel" in parts


def _profile(tok: Tokenizer) -> _Profile:
    profile = tok._budget
    if profile is None:
        profile = _Profile(tok)
        tok._budget = profile
    return profile


def _tables(tok: Tokenizer) -> _Tables:
    return _profile(tok).tables(tok)


def _counter(tok: Tokenizer) -> Callable[[str], int]:
    core = tok._core
    return lambda text: core.count(text, (), ())


# -- offsets ---------------------------------------------------------------------------


def encode_with_offsets(tok: Tokenizer, text: str | bytes) -> tuple[list[int], list[int]]:
    """Ids of ``text`` (special-token text as ordinary text) and where each token starts."""
    if isinstance(text, (bytes, bytearray, memoryview)):
        raw = bytes(text)
        decoded = raw.decode("utf-8")
        ids = tok._core.encode(decoded, (), ())
        profile = _tables(tok)
        shift = _spelling_shift(tok, profile, ids, raw)
        if shift is None:
            return ids, _char_to_byte(decoded, _aligned_starts(tok, decoded, ids))
        return ids, [max(0, s - shift) for s in _byte_starts(profile, ids)]
    return _offsets(tok, text)


def _offsets(
    tok: Tokenizer, text: str, base: int = 0, limit: int | None = None
) -> tuple[list[int], list[int]]:
    """encode_with_offsets of a str, every start moved on by ``base``; only the first
    ``limit`` starts when it is given and the tokens spell the text."""
    ids = tok._core.encode(text, (), ())
    profile = _tables(tok)
    shift = _spelling_shift(tok, profile, ids, None, text)
    head = ids if limit is None else ids[:limit]
    if shift == 0:
        return ids, _char_starts(profile, head, base)
    if shift == 1:
        return ids, [max(base, s - 1) for s in _char_starts(profile, head, base)]
    starts = _aligned_starts(tok, text, ids)
    return ids, [base + s for s in starts] if base else starts


def _spelling_shift(
    tok: Tokenizer, profile: _Tables, ids: list[int], raw: bytes | None, text: str = ""
) -> int | None:
    """0 when the tokens spell the text, 1 when a prefix space comes first, else None."""
    if profile.spells:
        return 0
    if not profile.concatenates:
        return None
    if raw is None:
        raw = text.encode("utf-8")
    spelled = tok._core.decode_bytes(ids)
    if spelled == raw:
        return 0
    if spelled == b" " + raw:  # a prefix space the pipeline added
        return 1
    return None


def _byte_starts(profile: _Tables, ids: list[int]) -> list[int]:
    return list(accumulate(map(profile.lengths.__getitem__, ids), initial=0))[:-1]


def _char_starts(profile: _Tables, ids: list[int], base: int = 0) -> list[int]:
    # A token that begins inside a character starts where that character does; in valid
    # text the first token never does, so no start falls below ``base``.
    ends = accumulate(map(profile.chars.__getitem__, ids), initial=base)
    return list(map(sub, ends, map(profile.continues.__getitem__, ids)))


def _char_to_byte(text: str, starts: list[int]) -> list[int]:
    out = []
    done = 0
    position = 0
    for start in starts:
        done += len(text[position:start].encode("utf-8"))
        position = start
        out.append(done)
    return out


# Pieces that no token of a normalizing pipeline spans: words of letters and digits, and
# single other characters; or, failing that, runs of non-blank characters.
_SEGMENTS = (re.compile(r"[^\W_]+|\S"), re.compile(r"\S+"))

# Longest text whose tokens are placed by scanning its prefixes when it cannot be cut into
# pieces; the scan costs a count of a prefix per token.
_MAX_SCAN = 512


def _aligned_starts(tok: Tokenizer, text: str, ids: list[int]) -> list[int]:
    """Starts for pipelines whose tokens do not spell the input (normalizers, WordPiece,
    blanks that added tokens strip).

    The text is cut into pieces that no token spans, checked by encoding them apart
    and finding the same ids; within a piece, a token starts one character before the
    shortest prefix of the piece whose encoding reaches past the tokens before it.
    """
    core = tok._core
    for segments in _SEGMENTS:
        words = [(m.start(), m.group()) for m in segments.finditer(text)]
        groups = core.encode_batch([w for _, w in words], (), (), 1)
        if [i for g in groups for i in g] == ids:
            break
    else:
        if len(text) > _MAX_SCAN:
            return _found_starts(tok, text, ids)
        words, groups = [(0, text)], [ids]
    starts: list[int] = []
    for (at, word), group in zip(words, groups, strict=True):
        starts.extend(at + s for s in _scan(core, word, group))
    return starts


def _scan(core: Any, word: str, group: list[int]) -> list[int]:
    starts = [0] if group else []
    length = 0
    for j in range(1, len(group)):
        while length < len(word):
            length += 1
            head = core.encode(word[:length], (), ())
            if len(head) > j and head[:j] == group[:j]:
                break
        starts.append(max(starts[-1], length - 1))
    return starts


def _found_starts(tok: Tokenizer, text: str, ids: list[int]) -> list[int]:
    """Each token where its own text next occurs, for long texts no other way places."""
    starts = []
    cursor = 0
    for i in ids:
        piece = tok._core.token_bytes(i).decode("utf-8", "ignore").removeprefix("##")
        found = text.find(piece, cursor) if piece else -1
        if found >= 0:
            cursor = found
        starts.append(min(cursor, max(0, len(text) - 1)))
        if found >= 0:
            cursor += len(piece)
    return starts


def decode_with_offsets(tok: Tokenizer, ids: list[int]) -> tuple[str, list[int]]:
    """The text of ``ids`` and where each token starts in it, as tiktoken gives them."""
    text = tok._core.decode_bytes(ids).decode("utf-8")
    profile = _tables(tok)
    if profile.concatenates:
        return text, _char_starts(profile, ids)
    starts = []
    cursor = 0
    for i in ids:
        piece = tok._core.decode_bytes([i]).decode("utf-8", "replace").removeprefix("##")
        found = text.find(piece, cursor) if piece else -1
        if found >= 0:
            cursor = found
        starts.append(cursor)
        if found >= 0:
            cursor += len(piece)
    return text, starts


# -- cuts ------------------------------------------------------------------------------


def _cuts(
    core: Any, text: str, lo: int, hi: int, seen: int, every: int = 0, after: int = 0
) -> list[int]:
    """Cuts p of ``text`` with ``lo + after <= p < hi``, in order, at least ``every`` bytes
    apart, as the engine names them in ``text[seen:hi]``.

    ``seen == lo`` says that ``lo`` is 0 or a cut, so nothing before it can reach over a
    cut after it; otherwise ``seen`` lies far enough back for the longest token, and a
    cut keeps at least two characters after ``lo`` (the character before its line feed
    must be in the counted text).
    """
    if lo != seen:
        after = max(after, 2)
    window = str(text[seen:hi])
    data = window.encode("utf-8")
    skip = lo - seen + max(after - 1, 0)  # where the line feed of a cut may be, at the least
    plain = len(data) == len(window)
    start = skip if plain else len(window[:skip].encode("utf-8"))
    find = core.safe_cut
    found = []
    while (cut := find(data, start)) >= 0:
        found.append(cut)
        start = cut + every
    if plain:
        return [seen + c for c in found]
    out = []
    chars = 0
    done = 0
    for cut in found:
        chars += len(data[done:cut].decode("utf-8"))
        done = cut
        out.append(seen + chars)
    return out


def _last_cut_bytes(core: Any, data: bytes) -> int:
    """A cut near the end of ``data`` (which starts at a cut), or 0 if it has none."""
    tail = 2048
    while True:
        at = begin = max(0, len(data) - tail)
        best = 0
        while (cut := core.safe_cut(data, at)) >= 0:
            best = cut
            at = cut + 256  # any cut near the end serves; fewer calls find one
        if best or begin == 0:
            return best
        tail *= 8


def _last_cut(core: Any, text: str, lo: int, hi: int) -> int:
    """A cut near the end of ``text[lo:hi]`` (``lo`` is 0 or a cut), or 0 if it has none."""
    window = str(text[lo:hi])
    data = window.encode("utf-8")
    cut = _last_cut_bytes(core, data)
    if not cut or len(data) == len(window):
        return lo + cut if cut else 0
    return lo + len(data[:cut].decode("utf-8"))


# -- within_limit ----------------------------------------------------------------------


def _window_size(budget: int, seen_chars: int, seen_tokens: int) -> int:
    # Aim short of the remaining budget (what a window holds past the answer is counted
    # for nothing), so that the last window is small.
    per_token = seen_chars / seen_tokens if seen_tokens else 4.0
    return max(_MIN_WINDOW, min(_MAX_WINDOW, int(per_token * (budget + 1) * 0.75)))


def within_limit(tok: Tokenizer, text: str | bytes, max_tokens: int) -> int | None:
    """The count of ``text`` if it is at most ``max_tokens``, else ``None``.

    Reads ``text`` only through slices of bounded windows, and stops at the first cut
    where the total is over.
    """
    _check_budget(max_tokens)
    core = tok._core
    count = _counter(tok)
    is_str = isinstance(text, str)
    size = len(text)
    total = 0
    pos = 0
    width = _window_size(max_tokens, 0, 0)
    while pos < size:
        end = min(size, pos + width)
        if is_str:
            cut = _last_cut(core, cast(str, text), pos, end) if end < size else size
            if not cut:
                width *= 2
                continue
            total += count(str(text[pos:cut]))
            pos = cut
        else:
            raw = bytes(cast(bytes, text[pos:end]))
            if end < size:
                raw = raw[: _complete(raw)]
                cut = _last_cut_bytes(core, raw)
                if not cut:
                    width *= 2
                    continue
                raw = raw[:cut]
            total += count(raw.decode("utf-8"))
            pos += len(raw)
        if total > max_tokens:
            return None
        width = _window_size(max_tokens - total, pos, total)
    return total


def _complete(raw: bytes) -> int:
    """Length of ``raw`` without a UTF-8 sequence that more bytes may still complete."""
    n = len(raw)
    for back in range(1, min(4, n) + 1):
        b = raw[n - back]
        if b < 0x80:
            return n
        if b >= 0xC0:
            need = 2 if b < 0xE0 else 3 if b < 0xF0 else 4
            return n if back >= need else n - back
    return n


def _check_budget(max_tokens: int) -> None:
    if isinstance(max_tokens, bool) or not isinstance(max_tokens, int):
        raise TypeError("max_tokens must be an int")
    if max_tokens < 0:
        raise ValueError("max_tokens must not be negative")


# -- truncation ------------------------------------------------------------------------


def _fit_prefix(
    tok: Tokenizer, text: str, start: int, budget: int, settled: bool = True
) -> tuple[int, int]:
    """(end, count): the end of a prefix of ``text[start:]`` whose count is at most
    ``budget`` and that one more character would take over it. ``settled``: ``start``
    is 0 or a cut.

    Each window is cut into about 16 stretches at cuts; a window expected to fit is
    counted in one call, the others in one batch of their stretches, and only the
    stretch where the budget runs out is searched. Windows aim short of the budget, so
    the text counted ends little past the answer.
    """
    core = tok._core
    count = _counter(tok)
    margin = _profile(tok).margin
    size = len(text)
    pos = start  # text[start:pos] is settled, with `used` tokens
    used = 0
    seen = start if settled else max(0, start - _LOOK_BEHIND)
    # Earlier anchors, for a result that lands too close after the last one.
    anchors: list[tuple[int, int]] = []
    width = _window_size(budget, 0, 0)
    while True:
        end = min(size, pos + width)
        every = max(margin, (end - pos) // 16)
        after = margin if pos != start else 0
        cuts = _cuts(core, text, pos, end, seen, every, after)
        if end < size and not cuts:
            # No cut yet: a window the budget runs out in holds the answer (prefixes of
            # it are prefixes of the text); else look further.
            n = count(text[pos:end])
            if used + n > budget:
                return _settle_prefix(tok, text, start, pos, end, used, budget, anchors, margin, n)
            width *= 2
            continue
        bounds = [pos, *cuts, end] if end == size else [pos, *cuts]
        last = bounds[-1]
        per_token = (pos - start) / used if used else 4.0
        whole = None
        if (budget - used) * per_token > 2 * (last - pos):
            # Expected to fit: one count, and its stretches only if it does not.
            whole = count(text[pos:last])
            if used + whole <= budget:
                bounds = [pos, last]
        pairs = list(zip(bounds, bounds[1:], strict=False))
        counts = (
            [whole] if len(pairs) == 1 and whole is not None else _count_each(core, text, pairs)
        )
        for (a, b), n in zip(pairs, counts, strict=True):
            if used + n > budget:
                return _settle_prefix(tok, text, start, a, b, used, budget, anchors, margin, n)
            anchors.append((a, used))
            used += n
        if end == size:
            return size, used
        pos = seen = last
        width = _window_size(budget - used, pos - start, used)


def _count_each(core: Any, text: str, spans: list[tuple[int, int]]) -> list[int]:
    # One call on one thread: the engine's piece memo stays warm from one stretch to the
    # next, where separate calls would each start cold (short counts cost 3x per byte).
    return core.count_batch([text[a:b] for a, b in spans], (), (), 1)


def _settle_prefix(
    tok: Tokenizer,
    text: str,
    start: int,
    a: int,
    b: int,
    used: int,
    budget: int,
    anchors: list[tuple[int, int]],
    margin: int,
    total: int,
) -> tuple[int, int]:
    """The answer of _fit_prefix inside the stretch text[a:b], whose tokens take the
    ``used`` ones before it over the budget. The count is a sum over the cut at ``a``
    only when the answer keeps ``margin`` characters after it; else the search starts
    from an earlier anchor."""
    while True:
        m, k = _search_prefix(tok, text[a:b], budget - used, total)
        if m >= margin or a == start or not anchors:
            return a + m, used + k
        a, before = anchors.pop()
        total += used - before
        used = before


def _probe(lo: int, hi: int, k_lo: int, k_hi: int, goal: float, halve: bool) -> int:
    """A length strictly between ``lo`` and ``hi`` to count next: where the counts at the
    two ends put ``goal`` (counts grow about evenly along a stretch), or the middle."""
    if halve or k_hi <= k_lo:
        return (lo + hi) // 2
    return min(hi - 1, max(lo + 1, lo + int((hi - lo) * (goal - k_lo) / (k_hi - k_lo))))


def _search_prefix(
    tok: Tokenizer, piece: str, budget: int, total: int | None = None
) -> tuple[int, int]:
    """(m, count(piece[:m])) with count(piece[:m]) <= budget < count(piece[:m + 1]),
    for a piece whose own count (``total``, when the caller has it) is over ``budget``."""
    count = _counter(tok)
    if len(piece) <= _SHORT_PIECE:
        # Guesses from the counts at both ends, every other one checked to halve the
        # gap: three or four counts where halving alone takes eight.
        lo, k, hi = 0, 0, len(piece)
        k_hi = total if total is not None else budget + 1
        halve = total is None
        while hi - lo > 1:
            width = hi - lo
            mid = _probe(lo, hi, k, k_hi, budget + 0.5, halve)
            n = count(piece[:mid])
            if n > budget:
                hi, k_hi = mid, n
            else:
                lo, k = mid, n
            halve = not halve and hi - lo > width // 2
        return lo, k
    ids, starts = _starts(tok, piece)
    m = starts[budget] if budget < len(ids) else len(piece)
    k = count(piece[:m])
    back = budget
    while k > budget:
        back -= 1
        m = starts[back] if back > 0 else 0
        k = count(piece[:m])
    # Grow to a length that no longer fits, a token at a time and then doubling, and
    # halve the gap: the lengths on either side fit and do not.
    step = 1
    token = back
    while True:
        if m == len(piece):
            return m, k
        token += step
        over = max(m + 1, starts[token] if token < len(ids) else len(piece))
        k_over = count(piece[:over])
        if k_over > budget:
            break
        m, k = over, k_over
        step *= 2
    while over - m > 1:
        mid = (m + over) // 2
        k_mid = count(piece[:mid])
        if k_mid > budget:
            over = mid
        else:
            m, k = mid, k_mid
    return m, k


def _starts(tok: Tokenizer, piece: str, base: int = 0) -> tuple[list[int], list[int]]:
    """Token starts to begin a search from; evenly spread guesses where the pipeline
    gives no offsets (the searches settle every answer by counting)."""
    try:
        return _offsets(tok, piece, base)
    except ValueError:
        ids = tok._core.encode(piece, (), ())
        n = max(1, len(ids))
        return ids, [base + len(piece) * k // n for k in range(len(ids))]


def _fit_suffix(tok: Tokenizer, text: str, budget: int) -> int:
    """The start of a suffix of ``text`` whose count is at most ``budget`` and that one
    more character would take over it; the mirror of _fit_prefix."""
    core = tok._core
    count = _counter(tok)
    margin = _profile(tok).margin
    size = len(text)
    pos = size  # text[pos:] is settled, with `used` tokens
    used = 0
    anchors: list[tuple[int, int]] = []  # later cuts and the tokens from them on
    width = _window_size(budget, 0, 0)
    while True:
        begin = max(0, pos - width)
        every = max(margin, (pos - begin) // 16)
        seen = 0 if begin == 0 else max(0, begin - _LOOK_BEHIND)
        cuts = _cuts(core, text, begin, pos, seen, every)
        if begin > 0 and not cuts:
            n = count(text[begin:pos])
            if used + n > budget:
                return _settle_suffix(tok, text, begin, pos, used, budget, anchors, n)
            width *= 2
            continue
        # Text before the first cut of a window that does not start the text is left
        # for the next window: nothing settles where its tokens begin.
        bounds = [0, *cuts, pos] if begin == 0 else [*cuts, pos]
        first = bounds[0]
        per_token = (size - pos) / used if used else 4.0
        whole = None
        if (budget - used) * per_token > 2 * (pos - first):
            whole = count(text[first:pos])
            if used + whole <= budget:
                bounds = [first, pos]
        pairs = list(zip(bounds, bounds[1:], strict=False))[::-1]
        counts = (
            [whole] if len(pairs) == 1 and whole is not None else _count_each(core, text, pairs)
        )
        for (a, b), n in zip(pairs, counts, strict=True):
            if used + n > budget:
                return _settle_suffix(tok, text, a, b, used, budget, anchors, n)
            anchors.append((b, used))
            used += n
        if begin == 0:
            return 0
        pos = first
        width = _window_size(budget - used, size - pos, used)


def _settle_suffix(
    tok: Tokenizer,
    text: str,
    a: int,
    b: int,
    used: int,
    budget: int,
    anchors: list[tuple[int, int]],
    total: int,
) -> int:
    """The answer of _fit_suffix inside text[a:b]; the count is a sum over the cut at
    ``b`` only when two characters of the answer come before it."""
    while True:
        m = a + _search_suffix(tok, text[a:b], budget - used, total)
        if b - m >= 2 or b == len(text) or not anchors:
            return m
        b, after = anchors.pop()
        total += used - after
        used = after


def _search_suffix(tok: Tokenizer, piece: str, budget: int, total: int | None = None) -> int:
    """m with count(piece[m:]) <= budget < count(piece[m - 1:]), for a piece whose own
    count (``total``, when the caller has it) is over ``budget``."""
    count = _counter(tok)
    if len(piece) <= _SHORT_PIECE:
        # As in _search_prefix, with lengths counted from the end.
        size = len(piece)
        lo, k, hi = 0, 0, size  # suffixes of lo characters fit, of hi do not
        k_hi = total if total is not None else budget + 1
        halve = total is None
        while hi - lo > 1:
            width = hi - lo
            mid = _probe(lo, hi, k, k_hi, budget + 0.5, halve)
            n = count(piece[size - mid :])
            if n > budget:
                hi, k_hi = mid, n
            else:
                lo, k = mid, n
            halve = not halve and hi - lo > width // 2
        return size - lo
    ids, starts = _starts(tok, piece)
    keep = min(budget, len(ids))
    index = len(ids) - keep
    m = starts[index] if index < len(ids) else len(piece)
    if index < len(ids) and index > 0 and starts[index] == starts[index - 1]:
        m += 1  # that token starts inside a character shared with the one before
    k = count(piece[m:])
    ahead = index
    while k > budget:
        ahead += 1
        m = max(m + 1, starts[ahead] if ahead < len(ids) else len(piece))
        k = count(piece[m:])
    step = 1
    token = ahead
    while True:
        if m == 0:
            return 0
        token -= step
        over = min(m - 1, starts[token] if token >= 0 else 0)
        if count(piece[over:]) > budget:
            break
        m = over
        step *= 2
    while m - over > 1:
        mid = (m + over) // 2
        if count(piece[mid:]) > budget:
            over = mid
        else:
            m = mid
    return m


_SIDES = ("end", "start", "middle")


def truncate(
    tok: Tokenizer, text: str, max_tokens: int, *, side: str = "end", marker: str = ""
) -> str:
    """The longest piece of ``text`` (with ``marker`` where text was dropped) that fits."""
    _check_budget(max_tokens)
    if side not in _SIDES:
        raise ValueError(f"side must be one of {', '.join(_SIDES)}, not {side!r}")
    if not isinstance(text, str):
        raise TypeError(f"text must be str, not {type(text).__name__}")
    count = _counter(tok)
    room = max_tokens - (count(marker) if marker else 0)
    if room < 0:
        raise ValueError(f"the marker alone takes more than {max_tokens} tokens")
    if side == "end":
        end, _ = _fit_prefix(tok, text, 0, max_tokens)
        if end == len(text):
            return text
        if marker:
            end, _ = _fit_prefix(tok, text, 0, room)
        while marker and end > 0 and count(text[:end] + marker) > max_tokens:
            end -= 1
        return text[:end] + marker
    if side == "start":
        start = _fit_suffix(tok, text, max_tokens)
        if start == 0:
            return text
        if marker:
            start = _fit_suffix(tok, text, room)
        while marker and start < len(text) and count(marker + text[start:]) > max_tokens:
            start += 1
        return marker + text[start:]
    if within_limit(tok, text, max_tokens) is not None:
        return text
    head_end, head = _fit_prefix(tok, text, 0, room // 2)
    tail_start = max(head_end, _fit_suffix(tok, text, room - head))
    while True:
        result = text[:head_end] + marker + text[tail_start:]
        if count(result) <= max_tokens:
            return result
        if tail_start < len(text):
            tail_start += 1
        else:
            head_end -= 1


# -- split -----------------------------------------------------------------------------

_PREFER = {
    "paragraph": (re.compile(r"\n[ \t]*\n\s*"), re.compile(r"\n\s*"), re.compile(r"[.!?]\s+")),
    "line": (re.compile(r"\n\s*"), re.compile(r"[.!?]\s+")),
    "sentence": (re.compile(r"[.!?][\"')\]]*\s+"),),
    "token": (),
}


class _Index:
    """The cuts of a text and the count before each, for counting any span of it.

    The whole text is counted once, in the stretches between cuts, in one batch spread
    over the engine's threads. A span's count is then read off the running sums between
    the first and last cut inside it, and only its ragged ends (a stretch or less) are
    counted afresh. Cuts are kept a little apart: fewer, longer stretches count faster,
    and a chunk's end is placed within one by a search of its own.

    Some text has no cut for a long way (HTML or quoted lines start with a sign, not a
    letter). Chunks inside such a stretch are placed by the characters per token of the
    chunk before, at a boundary where one is near, and counted exactly: one count of a
    chunk each, rarely more.
    """

    def __init__(self, tok: Tokenizer, text: str, budget: int) -> None:
        self.tok = tok
        self.count = _counter(tok)
        self.text = text
        self.margin = margin = _profile(tok).margin
        # Stretches of about a tenth of the budget: a chunk's ragged ends stay short,
        # and the cut search makes few calls.
        every = max(margin, min(128, budget // 4))
        # Longest stretch searched by counts of its prefixes alone.
        self.longest = 6 * budget + 256
        size = len(text)
        found = _cuts(tok._core, text, 0, size, 0, every) if size else []
        self.cuts = [0, *found, size]
        self.before: list[int] = []
        if found:
            counts = tok._core.count_batch(
                [text[a:b] for a, b in zip(self.cuts, self.cuts[1:], strict=False)],
                (),
                (),
                _threads(),
            )
            self.before = list(accumulate(counts, initial=0))
        # Characters per token where chunks were placed last, for placing the next.
        self.per_token = size / self.before[-1] if found and self.before[-1] else 4.0

    def end(
        self, s: int, budget: int, reach: int, kinds: tuple[re.Pattern, ...], fill: bool
    ) -> tuple[int, int]:
        """(end, count) of the chunk that starts at ``s``: at the latest boundary of the
        first kind that has one after ``reach`` in the last quarter of the budget, else
        at the last cut within it (with ``fill``, or when that leaves it short: as far as
        the budget goes)."""
        cuts, before, text = self.cuts, self.before, self.text
        size = len(text)
        count = self.count
        floor = budget - budget // 4
        j = bisect_left(cuts, s) if before else len(cuts) - 1
        if cuts[j] != s and cuts[j] < s + 2 and cuts[j] != size:
            j += 1  # the character before that cut's line feed is not in the chunk
        first = cuts[j]
        head = 0
        if first > s:
            # The budget may run out long before the first cut: see that coming rather
            # than count a long way past it.
            if (first - s) / self.per_token > budget + budget // 8:
                found = self._placed(s, 0, s, first, budget, floor, reach, kinds)
                if found is not None:
                    return found
            head = count(text[s:first])
            if head > budget:
                return self._within(s, 0, s, first, budget, floor, reach, kinds, fill, None)
        if first == size:
            return size, head
        base = before[j] - head  # span(s, cuts[q]) == before[q] - base for q >= j
        k = bisect_right(before, budget + base, j) - 1
        tokens = before[k] - base
        if cuts[k] == size:
            return size, tokens
        margin = self.margin

        def span(b: int) -> int:
            q = bisect_right(cuts, b, j) - 1
            if q >= j and cuts[q] != b:
                q = bisect_right(cuts, b - margin, j) - 1
            if q < j:
                return count(text[s:b])
            return before[q] - base + (count(text[cuts[q] : b]) if cuts[q] < b else 0)

        # Boundaries before the last cut still under the floor cannot be in the last
        # quarter (at cuts, counts only grow).
        low = s if head >= floor else cuts[max(j, bisect_left(before, floor + base, j) - 1)]
        return self._within(
            s,
            tokens,
            cuts[k],
            cuts[k + 1],
            budget,
            floor,
            reach,
            kinds,
            fill,
            (span, low, k, j, base),
        )

    def _within(
        self,
        s: int,
        used: int,
        a: int,
        b: int,
        budget: int,
        floor: int,
        reach: int,
        kinds: tuple[re.Pattern, ...],
        fill: bool,
        sums: tuple[Callable[[int], int], int, int, int, int] | None,
    ) -> tuple[int, int]:
        """The chunk's end inside text[a:b], where the budget runs out: ``used`` tokens
        lie between ``s`` and ``a`` (0 or a cut), and ``sums`` reads spans off the index."""
        text, count, margin = self.text, self.count, self.margin
        if b - a > self.longest:
            found = self._placed(s, used, a, b, budget, floor, reach, kinds)
            if found is not None:
                return found
            return self._windowed(s, used, a, budget, floor, reach, kinds)
        if sums is None:
            span = _span_from(count, text, s)
            low, k, j, base = s, -1, -1, 0
        else:
            span, low, k, j, base = sums
        for kind in kinds:
            found = _latest(kind, text, max(low, reach, s), b, a, span, budget, floor)
            if found is not None:
                return found
        if not fill and used >= floor and a > s:
            return a, used
        # As far into the stretch as the budget goes; the sum over the cut it starts
        # from needs `margin` characters after it, else an earlier anchor serves.
        while True:
            m, extra = _search_prefix(self.tok, text[a:b], budget - used)
            if m >= margin or a == s:
                return a + m, used + extra
            if k > j:
                k -= 1
                a, used = self.cuts[k], self.before[k] - base
            else:
                a, used = s, 0

    def _windowed(
        self,
        s: int,
        used: int,
        a: int,
        budget: int,
        floor: int,
        reach: int,
        kinds: tuple[re.Pattern, ...],
    ) -> tuple[int, int]:
        """The chunk's end in a long stretch by windows that read about as far as the
        budget goes (a search over the whole stretch would cost its length per chunk)."""
        text, count, margin = self.text, self.count, self.margin
        end, k = _fit_prefix(self.tok, text, a, budget - used, settled=False)
        if a != s and end - a < margin:
            a, used = s, 0
            end, k = _fit_prefix(self.tok, text, s, budget, settled=False)

        def span(x: int) -> int:
            return used + count(text[a:x]) if a == s or x - a >= margin else count(text[s:x])

        for kind in kinds:
            found = _latest(kind, text, max(reach, a), end, end, span, budget, floor)
            if found is not None:
                return found
        return end, used + k

    def _placed(
        self,
        s: int,
        used: int,
        a: int,
        b: int,
        budget: int,
        floor: int,
        reach: int,
        kinds: tuple[re.Pattern, ...],
    ) -> tuple[int, int] | None:
        """The chunk's end inside a long stretch, placed by the characters per token seen
        last and counted exactly (a count of the chunk, rarely two); None when the
        guesses keep missing the last quarter.

        A guess aims a little under the budget, at the latest boundary before that
        point, else at the point itself; a miss corrects the ratio and aims again.
        """
        text, count = self.text, self.count
        room = budget - used
        least = max(0, floor - used)  # the tokens after `a` that reach the last quarter
        goal = room - (room - least) // 3
        for _ in range(6):
            aim = min(b - 1, a + max(1, int(goal * self.per_token)))
            # Boundaries from a little before the floor (a match starts before it ends)
            # to a little past the budget: the counts settle which of them fit.
            lo = max(reach, a, a + int(least * self.per_token * 0.9))
            top = min(b - 1, a + int(room * self.per_token * 1.05) + 1)
            # Per kind the latest boundary, and the one before when the latest is over;
            # a boundary under the floor leaves its kind for the next.
            for kind in kinds:
                ends = [m.end() for m in kind.finditer(text, lo, top + 1)]
                for end in reversed(ends[-2:]):
                    n = count(text[a:end])
                    if least <= n <= room and (a == s or end - a >= self.margin):
                        self.per_token = (end - a) / max(1, n)
                        return end, used + n
                    if n < least:
                        break
            n = count(text[a:aim])
            if least <= n <= room and (a == s or aim - a >= self.margin):
                self.per_token = (aim - a) / max(1, n)
                return aim, used + n
            if aim == b - 1 and n < least:
                return None  # the stretch ends before the budget does
            # The aim itself missed: its count corrects the ratio.
            self.per_token = max(0.05, (aim - a) / max(1, n))
        return None


def _span_from(count: Callable[[str], int], text: str, s: int) -> Callable[[int], int]:
    return lambda x: count(text[s:x])


def _latest(
    kind: re.Pattern,
    text: str,
    lo: int,
    hi: int,
    settled: int,
    span: Callable[[int], int],
    budget: int,
    floor: int,
) -> tuple[int, int] | None:
    """(b, span(b)) for a late boundary b of ``kind`` in (lo, hi) whose span is in the
    last quarter of the budget, or None.

    Boundaries up to ``settled`` are within the budget already, so the last of them is
    tried first, alone; those after it (all in one stretch) are searched by halving.
    """
    ends = [m.end() for m in kind.finditer(text, lo, hi)]
    while ends and ends[-1] >= hi:
        ends.pop()
    if not ends:
        return None
    split_at = bisect_right(ends, settled)
    if split_at:
        b = ends[split_at - 1]
        n = span(b)
        if floor <= n <= budget:
            return b, n
    late = ends[split_at:]
    lo_i, hi_i, best = -1, len(late), 0
    while hi_i - lo_i > 1:
        mid = (lo_i + hi_i) // 2
        n = span(late[mid])
        if n > budget:
            hi_i = mid
        else:
            lo_i, best = mid, n
    if lo_i >= 0 and best >= floor:
        return late[lo_i], best
    return None


def _threads() -> int:
    import os

    return os.cpu_count() or 1


def split(
    tok: Tokenizer, text: str, max_tokens: int, *, overlap: int = 0, prefer: str = "paragraph"
) -> list[Chunk]:
    """Chunks that tile ``text``, each counting at most ``max_tokens``."""
    _check_budget(max_tokens)
    if max_tokens < 1:
        raise ValueError("max_tokens must be at least 1")
    if not isinstance(text, str):
        raise TypeError(f"text must be str, not {type(text).__name__}")
    if prefer not in _PREFER:
        raise ValueError(f"prefer must be one of {', '.join(_PREFER)}, not {prefer!r}")
    if overlap < 0 or overlap >= max_tokens:
        raise ValueError("overlap must be at least 0 and less than max_tokens")
    index = _Index(tok, text, max_tokens)
    size = len(text)
    kinds = _PREFER[prefer]
    fill = prefer == "token"
    chunks: list[Chunk] = []
    start = 0
    last_end = 0
    while last_end < size:
        end, tokens = index.end(start, max_tokens, last_end, kinds, fill)
        if end <= last_end and start < last_end:
            # The overlap leaves no room for new text: this chunk goes without it.
            start = last_end
            end, tokens = index.end(start, max_tokens, last_end, kinds, fill)
        if end <= last_end:
            raise ValueError(
                f"the character at offset {last_end} alone takes more than {max_tokens} tokens"
            )
        chunks.append(Chunk(text[start:end], start, end, tokens))
        last_end = end
        start = _overlap_start(tok, text, start, end, overlap) if overlap else end
    return chunks


def _overlap_start(tok: Tokenizer, text: str, start: int, end: int, overlap: int) -> int:
    """Where the next chunk starts so that it repeats about ``overlap`` tokens."""
    width = 16 * overlap + 64
    while True:
        tail_from = max(start + 1, end - width)
        ids, starts = _starts(tok, text[tail_from:end], tail_from)
        if len(ids) > overlap:
            return max(start + 1, starts[len(ids) - overlap])
        if tail_from == start + 1:
            return tail_from
        width *= 4
