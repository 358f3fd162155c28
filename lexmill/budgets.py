"""Fit text into a token budget: offsets, truncation, chunking and early limit checks.

Every answer is a piece of the caller's own text, never a decode of sliced ids, so no
character is broken and no U+FFFD appears. Costs follow the part of the text that is
read, not its length: the text is taken in windows, and windows end at *cuts*, places
where the count of the whole is the sum of the counts of the two sides. Counts of the
windows before a cut then add up exactly, and only the window where the budget runs
out is searched character by character.

Where a tokenizer's pipeline could make a cut unsafe (a prefix space added to every
text, added tokens that strip blanks or span a line break, normalizers that look
across characters), no cuts are used: every answer is then computed on the real prefix
or suffix, exact but no longer stopping early for ``within_limit``.
"""

from __future__ import annotations

import json
import re
from array import array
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


# A cut is right after a line feed that follows a visible character and comes before an
# ASCII letter or digit: every grammar lexmill runs ends a piece at such a line feed in
# the whole text as in the first half, and the letter cannot join anything before it.
# Characters of U+0800-U+2FFF and U+3000-U+303F are left out of "visible" (they hold the
# Unicode blanks and line separators), as are C1 controls, NBSP and U+FEFF.
_CUT = re.compile("(?<=[\x21-\x7e\u00a1-\u07ff\u3040-\ufefe\uff00-\U0010ffff])\n(?=[A-Za-z0-9])")

# Pipeline parts around which the cut above is known to be exact.
_CUT_SAFE_TYPES = frozenset(
    {
        "BPE",
        "WordPiece",
        "ByteLevel",
        "Split",
        "Sequence",
        "BertPreTokenizer",
        "BertNormalizer",
        "NFC",
        "BertProcessing",
        "RobertaProcessing",
        "TemplateProcessing",
    }
)

# Windows start near this many characters and grow with the remaining budget.
_MIN_WINDOW = 4096
_MAX_WINDOW = 1 << 22


class _Profile:
    """What budgets need to know of one tokenizer, computed once and kept on it."""

    __slots__ = ("concatenates", "spells", "cuts", "lengths", "chars", "continues")

    def __init__(self, tok: Tokenizer) -> None:
        core = tok._core
        document = core.hf_json()
        # The tokens of a rank file always spell the text they encode, byte for byte.
        self.spells = document is None
        if document is None:
            self.cuts = True
            self.concatenates = True
        else:
            self.cuts, self.concatenates = _judge_pipeline(json.loads(document))
        n = core.n_vocab
        lengths = [0] * n
        chars = [0] * n
        continues = [0] * n
        for i in range(n):
            try:
                raw = core.token_bytes(i)
            except KeyError:
                continue
            lengths[i] = len(raw)
            chars[i] = sum(1 for b in raw if not 0x80 <= b < 0xC0)
            continues[i] = 1 if raw and 0x80 <= raw[0] < 0xC0 else 0
        self.lengths = lengths
        self.chars = chars
        self.continues = continues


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


def _judge_pipeline(doc: dict) -> tuple[bool, bool]:
    """(cuts are exact, token bytes concatenate to the input) for a tokenizer.json."""
    parts: set[str] = set()
    for key in ("normalizer", "pre_tokenizer", "model", "post_processor"):
        _types(doc.get(key), parts)
    prefix_space = '"add_prefix_space": true' in json.dumps(doc.get("pre_tokenizer"))
    risky_added = any(
        t.get("lstrip") or t.get("rstrip") or t.get("single_word") or _has_blank(t["content"])
        for t in doc.get("added_tokens") or []
    )
    cuts = parts <= _CUT_SAFE_TYPES and not prefix_space and not risky_added
    concatenates = "WordPiece" not in parts and "ByteLevel" in parts
    return cuts, concatenates


def _has_blank(text: str) -> bool:
    return any(c.isspace() for c in text)


def _profile(tok: Tokenizer) -> _Profile:
    profile = tok._budget
    if profile is None:
        profile = _Profile(tok)
        tok._budget = profile
    return profile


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
        profile = _profile(tok)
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
    profile = _profile(tok)
    shift = _spelling_shift(tok, profile, ids, None, text)
    head = ids if limit is None else ids[:limit]
    if shift == 0:
        return ids, _char_starts(profile, head, base)
    if shift == 1:
        return ids, [max(base, s - 1) for s in _char_starts(profile, head, base)]
    starts = _aligned_starts(tok, text, ids)
    return ids, [base + s for s in starts] if base else starts


def _spelling_shift(
    tok: Tokenizer, profile: _Profile, ids: list[int], raw: bytes | None, text: str = ""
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


def _byte_starts(profile: _Profile, ids: list[int]) -> list[int]:
    return list(accumulate(map(profile.lengths.__getitem__, ids), initial=0))[:-1]


def _char_starts(profile: _Profile, ids: list[int], base: int = 0) -> list[int]:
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
    profile = _profile(tok)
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


# -- windows that end at cuts --------------------------------------------------------


def _window_size(budget: int, seen_chars: int, seen_tokens: int, least: int = _MIN_WINDOW) -> int:
    # Aim short of the remaining budget (a window that overshoots is read twice, once
    # to count it and once to place its tokens), so that the last window is small.
    per_token = seen_chars / seen_tokens if seen_tokens else 4.0
    return max(least, min(_MAX_WINDOW, int(per_token * (budget + 1) * 0.75)))


def _last_cut(window: str) -> int:
    """Index of the last cut in ``window`` (after the line feed), or 0 if none."""
    tail = 4096
    while True:
        begin = max(0, len(window) - tail)
        best = 0
        for match in _CUT.finditer(window, begin):
            best = match.end()
        if best or begin == 0:
            return best
        tail *= 8


def _first_cut(window: str) -> int:
    match = _CUT.search(window)
    return match.end() if match else 0


def within_limit(tok: Tokenizer, text: str | bytes, max_tokens: int) -> int | None:
    """The count of ``text`` if it is at most ``max_tokens``, else ``None``.

    Reads ``text`` only through slices of bounded windows, and stops at the first cut
    where the total is over.
    """
    _check_budget(max_tokens)
    count = _counter(tok)
    cuts = _profile(tok).cuts
    is_str = isinstance(text, str)
    size = len(text)
    total = 0
    pos = 0
    width = _MIN_WINDOW
    while pos < size:
        end = min(size, pos + width)
        if is_str:
            window = str(text[pos:end])
        else:
            raw = bytes(cast(bytes, text[pos:end]))
            window = raw[: len(raw) if end == size else _complete(raw)].decode("utf-8")
        if end < size:
            cut = _last_cut(window) if cuts else 0
            if cut == 0:
                width *= 2
                continue
            window = window[:cut]
        total += count(window)
        if total > max_tokens:
            return None
        pos += len(window) if is_str else len(window.encode("utf-8"))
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
    tok: Tokenizer, text: str, start: int, budget: int, width: int = 0
) -> tuple[int, int]:
    """(end, count): the end of a prefix of ``text[start:]`` whose count is at most
    ``budget`` and that one more character would take over it. ``width`` is the first
    window, when the caller knows better than the budget."""
    count = _counter(tok)
    cuts = _profile(tok).cuts
    size = len(text)
    pos = start  # text[start:pos] is settled, with `used` tokens
    used = 0
    least = width or _MIN_WINDOW
    width = width or _window_size(budget, 0, 0)
    while True:
        end = min(size, pos + width)
        window = text[pos:end]
        cut = _last_cut(window) if cuts and end < size else 0
        piece = window[:cut] if cut else window
        n = count(piece)
        if used + n > budget:
            # The budget runs out inside `piece`, which starts at a cut (or at `start`).
            lo, hi, before, _ = _narrow(tok, piece, budget - used, cuts, from_end=False)
            m, k = _search_prefix(tok, piece[lo:hi], budget - used - before)
            return pos + lo + m, used + before + k
        if end == size:
            return size, used + n
        if cut:
            used += n
            pos += cut
            width = _window_size(budget - used, pos - start, used, least)
        else:
            width *= 2


def _starts(tok: Tokenizer, piece: str, base: int = 0) -> tuple[list[int], list[int]]:
    """Token starts to begin a search from; evenly spread guesses where the pipeline
    gives no offsets (the searches settle every answer by counting)."""
    try:
        return _offsets(tok, piece, base)
    except ValueError:
        ids = tok._core.encode(piece, (), ())
        n = max(1, len(ids))
        return ids, [base + len(piece) * k // n for k in range(len(ids))]


def _search_prefix(tok: Tokenizer, piece: str, budget: int) -> tuple[int, int]:
    """(m, count(piece[:m])) with count(piece[:m]) <= budget < count(piece[:m + 1])."""
    count = _counter(tok)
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


def _fit_suffix(tok: Tokenizer, text: str, budget: int) -> int:
    """The start of a suffix of ``text`` whose count is at most ``budget`` and that one
    more character would take over it."""
    count = _counter(tok)
    cuts = _profile(tok).cuts
    pos = len(text)  # text[pos:] is settled, with `used` tokens
    used = 0
    width = _window_size(budget, 0, 0)
    while True:
        begin = max(0, pos - width)
        window = text[begin:pos]
        whole = begin == 0
        cut = 0 if whole or not cuts else _first_cut(window)
        piece = window[cut:] if cut else window
        n = count(piece)
        if used + n <= budget:
            if whole:
                return 0
            if cut:
                used += n
                pos -= len(piece)
                width = _window_size(budget - used, len(text) - pos, used)
                continue
            width *= 2
            continue
        lo, hi, _, after = _narrow(tok, piece, budget - used, cuts, from_end=True)
        return pos - len(piece) + lo + _search_suffix(tok, piece[lo:hi], budget - used - after)


def _narrow(
    tok: Tokenizer, piece: str, budget: int, cuts: bool, *, from_end: bool
) -> tuple[int, int, int, int]:
    """(lo, hi, tokens before lo, tokens from hi): the stretch of ``piece`` between two
    cuts where its prefix (or suffix) count passes ``budget``.

    At a cut the tokens of the whole are those of the two sides, so the tokens before
    it are the tokens that start before it; the search then reads only that stretch.
    """
    if not cuts or len(piece) < 256:
        return 0, len(piece), 0, 0
    ids, starts = _starts(tok, piece)
    index = budget if not from_end else len(ids) - budget - 1
    if not 0 <= index < len(ids):
        return 0, len(piece), 0, 0
    at = starts[index]
    lo = _last_cut(piece[: at + 1])
    next_cut = _first_cut(piece[at + 1 :])
    hi = at + 1 + next_cut if next_cut else len(piece)
    before = bisect_left(starts, lo)
    after = len(ids) - bisect_left(starts, hi)
    if (lo and (before == len(ids) or starts[before] != lo)) or (
        hi < len(piece) and starts[len(ids) - after] != hi
    ):
        return 0, len(piece), 0, 0
    return lo, hi, before, after


def _search_suffix(tok: Tokenizer, piece: str, budget: int) -> int:
    """m with count(piece[m:]) <= budget < count(piece[m - 1:])."""
    count = _counter(tok)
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


# Least distance between the cuts an index keeps.
_GAP = 128


class _Index:
    """The cuts of a text and the count before each, for counting any span of it.

    The tokens between two cuts are those of the text between them, so a span's count
    is read off the index between the first and last cut inside it, and only its two
    ragged ends (a line or so each) are counted afresh. The stretches between cuts are
    counted in one batch, spread over the engine's threads.
    """

    def __init__(self, tok: Tokenizer, text: str) -> None:
        self.tok = tok
        self.count = _counter(tok)
        self.text = text
        self.trusted = _profile(tok).cuts
        size = len(text)
        cuts = [0]
        if self.trusted:
            # Cuts closer than _GAP are dropped: fewer, longer stretches count faster,
            # and a chunk's end is placed within one by a search of its own.
            last = 0
            for match in _CUT.finditer(text):
                at = match.end()
                if at - last >= _GAP:
                    cuts.append(at)
                    last = at
        if size and cuts[-1] != size:
            cuts.append(size)
        counts = tok._core.count_batch(
            [text[a:b] for a, b in zip(cuts, cuts[1:], strict=False)], (), (), _threads()
        )
        self.cuts = array("q", cuts)
        self.before = array("q", accumulate(counts, initial=0))

    def span(self, a: int, b: int) -> int:
        """count(text[a:b]), exactly."""
        cuts = self.cuts
        first = bisect_left(cuts, a)
        last = bisect_right(cuts, b) - 1
        if not self.trusted or first >= len(cuts) or last < 0 or first > last:
            return self.count(self.text[a:b])
        head = self.count(self.text[a : cuts[first]]) if a < cuts[first] else 0
        tail = self.count(self.text[cuts[last] : b]) if cuts[last] < b else 0
        return head + self.before[last] - self.before[first] + tail

    def fit(self, start: int, budget: int, fill: bool) -> tuple[int, int]:
        """(end, count): a span from ``start`` within ``budget``, ending at the last cut
        that allows, then (with ``fill``, or when that leaves it short) as far into the
        next stretch as the budget goes."""
        if not self.trusted:
            return _fit_prefix(self.tok, self.text, start, budget, 6 * budget + 32)
        cuts = self.cuts
        first = bisect_left(cuts, start)
        head = self.count(self.text[start : cuts[first]]) if start < cuts[first] else 0
        if head > budget:
            return _fit_prefix(self.tok, self.text, start, budget, 6 * budget + 32)
        last = bisect_right(self.before, budget - head + self.before[first]) - 1
        end = cuts[last]
        tokens = head + self.before[last] - self.before[first]
        if end < len(self.text) and (fill or tokens < budget - budget // 4):
            # A window a little over the rest of the budget, so that one count and one
            # search of a few lines place the end.
            more, extra = _fill(self.tok, self.text, end, budget - tokens)
            end, tokens = more, tokens + extra
        return end, tokens


def _fill(tok: Tokenizer, text: str, start: int, room: int) -> tuple[int, int]:
    """_fit_prefix for a small budget from a cut, with one encode of a short window: the
    tokens before a cut inside it are the window's own, so only the stretch between
    the cuts around the end is searched."""
    width = 6 * room + 32
    while True:
        end = min(len(text), start + width)
        window = text[start:end]
        try:
            ids, starts = _offsets(tok, window, 0, room + 1)
        except ValueError:
            return _fit_prefix(tok, text, start, room, width)
        if len(ids) <= room:
            if end == len(text):
                return end, len(ids)
            width *= 4
            continue
        at = starts[room]
        lo = _last_cut(window[: at + 1])
        before = bisect_left(starts, lo)
        if lo and (before > room or starts[before] != lo):
            return _fit_prefix(tok, text, start, room, width)
        after = _first_cut(window[at + 1 :])
        hi = at + 1 + after if after else len(window)
        m, k = _search_prefix(tok, window[lo:hi], room - before)
        return start + lo + m, before + k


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
    index = _Index(tok, text)
    size = len(text)
    fill = prefer == "token"
    chunks: list[Chunk] = []
    start = 0
    last_end = 0
    floor = max_tokens - max_tokens // 4
    while last_end < size:
        end, tokens = index.fit(start, max_tokens, fill)
        if end <= last_end and start < last_end:
            # The overlap leaves no room for new text: this chunk goes without it.
            start = last_end
            end, tokens = index.fit(start, max_tokens, fill)
        if end <= last_end:
            raise ValueError(
                f"the character at offset {last_end} alone takes more than {max_tokens} tokens"
            )
        if end < size and tokens >= floor:
            end, tokens = _prefer_cut(index, start, end, tokens, floor, last_end, prefer)
        chunks.append(Chunk(text[start:end], start, end, tokens))
        last_end = end
        start = _overlap_start(tok, text, start, end, overlap) if overlap else end
    return chunks


def _prefer_cut(
    index: _Index,
    start: int,
    end: int,
    tokens: int,
    floor: int,
    last_end: int,
    prefer: str,
) -> tuple[int, int]:
    """Move ``end`` back to the latest preferred boundary that keeps the chunk in the
    last quarter of the budget; boundaries of the first kind found win."""
    reach = max(start, last_end)
    for boundary in _PREFER[prefer]:
        ends = [m.end() for m in boundary.finditer(index.text, reach, end)]
        for cut in reversed(ends):
            if cut >= end:
                continue
            n = index.span(start, cut)
            if n < floor:
                break
            if n <= tokens:
                return cut, n
    return end, tokens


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
