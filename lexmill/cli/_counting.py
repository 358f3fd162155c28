"""Count text piece by piece: one counter behind files, streams, threads and Dask.

Text is cut into pieces of about 1 MiB at places where the count cannot change, and
``PieceCounter`` is the one place that cuts and counts them; every caller (a file on this
thread or on a Dask worker, a stream fed by ``compress --stats``, many files on a thread
pool) goes through it, so they cannot disagree on a total.

With threads the pieces, not the files, are what the threads share: the engine releases
the interpreter lock while it counts, so one large file keeps every core busy as well as
many small ones do, and the output is the serial one because results are settled in
input order. Reading, UTF-8 checking and cutting stay on the calling thread; they cost a
few per cent of the counting. At most a few pieces per thread are in flight, so memory
stays bounded however long the input list is.

With a budget (``count --max-tokens``) the pieces' counts are summed in input order as
they come in, and reading stops at the piece where that sum passes the budget: a 1 GB
input over a budget of 10 ends after its first piece or so. The sum is taken in input
order so that the figure reported is the same however the threads finish; with threads,
reading may run a few pieces ahead of counting before it stops.

Only the failures an input can cause (it cannot be read or decoded, it has no place to
cut, the engine refuses it, memory runs out) become a failed outcome; anything else is a
fault in this package and propagates.
"""

from __future__ import annotations

import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import replace
from typing import Protocol

from lexmill.cli._inputs import (
    CHUNK_BYTES,
    MAX_UNCUT_BYTES,
    BinaryInput,
    Cutter,
    NoSafeCutError,
    NotUtf8Error,
    document_hint,
    open_source,
    utf8_pieces,
)
from lexmill.cli._types import (
    Counter,
    CountRefused,
    Failed,
    InputError,
    Outcome,
    Row,
    Skipped,
    Source,
)

# What reading and counting one input may raise without a fault of ours.
EXPECTED = (OSError, UnicodeError, NotUtf8Error, NoSafeCutError, BinaryInput, CountRefused)
_EXPECTED_OR_MEMORY = (*EXPECTED, MemoryError)


class _Part(Protocol):
    def done(self) -> bool: ...
    def result(self, timeout: float | None = None) -> int: ...


class _Done:
    """A count made on the spot, shaped like a finished Future."""

    __slots__ = ("value",)

    def __init__(self, value: int) -> None:
        self.value = value

    def done(self) -> bool:
        return True

    def result(self, timeout: float | None = None) -> int:
        return self.value


def _wait(part: _Part) -> int:
    while True:
        try:
            return part.result(timeout=0.2)  # a timeout keeps Ctrl-C responsive
        except TimeoutError:
            continue


class PieceCounter:
    """Counts text fed in blocks of any size exactly as one count of the whole would.

    ``dispatch`` counts one safe piece and returns its result as a finished or pending
    part (a Future); by default the piece is counted on the spot.
    """

    def __init__(
        self,
        counter: Counter,
        dispatch: Callable[[bytes], _Part] | None = None,
        *,
        size: int = CHUNK_BYTES,
        limit: int | None = MAX_UNCUT_BYTES,
    ) -> None:
        self.counter = counter
        self.dispatch = dispatch or (lambda piece: _Done(counter.count(piece)))
        self.cutter = Cutter(size, limit, getattr(counter, "safe_cut", None))
        self.parts: list[_Part] = []
        self.size = 0  # UTF-8 bytes fed

    def feed(self, data: bytes) -> None:
        self.size += len(data)
        for piece in self.cutter.feed(data):
            self.parts.append(self.dispatch(piece))

    def finish(self) -> None:
        for piece in self.cutter.finish():
            self.parts.append(self.dispatch(piece))

    def done(self) -> bool:
        return all(p.done() for p in self.parts)

    def total(self) -> int:
        """The sum of the parts' counts, waiting for those still pending."""
        return sum(_wait(p) for p in self.parts)


class OverBudget(Exception):
    """The total passed the budget; ``tokens`` is the sum, in input order, up to and
    including the piece that passed it, so the total is at least that."""

    def __init__(self, tokens: int) -> None:
        super().__init__(tokens)
        self.tokens = tokens
        self.job: object = None  # the input that piece belongs to


class _Tally:
    """The counts of the pieces dispatched so far, summed in input order."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.parts: deque[tuple[object, _Part]] = deque()
        self.total = 0

    def add(self, job: object, part: _Part) -> None:
        self.parts.append((job, part))

    def check(self, wait: bool = False) -> None:
        """Adds up the finished counts at the front (with ``wait``: all of them) and
        raises OverBudget at the first piece where the sum passes the limit."""
        parts = self.parts
        while parts and (wait or parts[0][1].done()):
            job, part = parts.popleft()
            try:
                self.total += _wait(part)
            except _EXPECTED_OR_MEMORY:
                continue  # that input's failure is reported with its outcome
            if self.total > self.limit:
                over = OverBudget(self.total)
                over.job = job
                raise over


def count_bytes(counter: Counter, data: bytes, size: int = CHUNK_BYTES) -> int:
    """The tokens of ``data``, counted piece by piece; equal to one count of the whole."""
    pc = PieceCounter(counter, size=size, limit=None)
    pc.feed(data)
    pc.finish()
    return pc.total()


def _failure(source: Source, exc: BaseException, decode_errors: str | None) -> Outcome:
    if isinstance(exc, BinaryInput):
        return Skipped(source.path, "binary")
    if isinstance(exc, NotUtf8Error):
        # Strict is the default for files the user named; a file found by walking is
        # reported and passed over unless a decoding mode was asked for explicitly.
        why = exc.describe() + document_hint(source.path)
        if source.from_walk and decode_errors is None:
            return Skipped(source.path, why)
        return Failed(source.path, why)
    if isinstance(exc, NoSafeCutError):
        return Failed(source.path, exc.describe())
    if isinstance(exc, MemoryError):
        return Failed(source.path, "out of memory")
    if isinstance(exc, OSError):
        return Failed(source.path, f"cannot read: {_reason(exc)}")
    return Failed(source.path, f"cannot count: {_reason(exc)}")


def _reason(exc: BaseException) -> str:
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


def _read_into(
    pc: PieceCounter,
    source: Source,
    decode_errors: str | None,
    on_block: Callable[[int], object] | None,
) -> None:
    """Feeds one source's text to ``pc``, block by block."""
    stream = open_source(source)
    try:
        for block in utf8_pieces(
            stream, decode_errors or "strict", sniff_binary=source.from_walk, on_block=on_block
        ):
            pc.feed(block)
        pc.finish()
    finally:
        if not source.is_stdin:
            stream.close()


def count_source(counter: Counter, source: Source, decode_errors: str | None = None) -> Outcome:
    """Count one source on this thread; the unit of work handed to a Dask worker."""
    size = 0

    def seen(n: int) -> None:
        nonlocal size
        size += n

    pc = PieceCounter(counter)
    try:
        _read_into(pc, source, decode_errors, seen)
        tokens = pc.total()
    except _EXPECTED_OR_MEMORY as exc:
        return _failure(source, exc, decode_errors)
    return Row(source.path, size, tokens)


class _Job:
    """One source being counted: its pieces' parts, or the outcome that ended it early."""

    __slots__ = ("source", "pieces", "size", "outcome")

    def __init__(self, source: Source, pieces: PieceCounter) -> None:
        self.source = source
        self.pieces = pieces
        self.size = 0  # bytes read from the source, as the row reports them
        self.outcome: Outcome | None = None

    def done(self) -> bool:
        return self.outcome is not None or self.pieces.done()


def count_all(
    items: Iterable[Source | InputError],
    counter: Counter,
    decode_errors: str | None,
    jobs: int,
    progress: Callable[[int], object],
    limit: int | None = None,
) -> Iterator[Outcome]:
    """Outcomes in the order of the items; with ``jobs`` > 1 pieces are counted by threads.

    With ``limit``, raises OverBudget as soon as the total is known to pass it, after
    the outcomes of the inputs before the one where it passed, and reads no further.
    """
    pool = ThreadPoolExecutor(jobs, thread_name_prefix="lexmill-count") if jobs > 1 else None
    tally = _Tally(limit) if limit is not None else None
    pending: deque[_Job | Outcome] = deque()
    in_flight: deque[Future[int]] = deque()
    stop = threading.Event()

    def count(piece: bytes) -> int:
        if stop.is_set():
            return 0  # the run is being abandoned
        return counter.count(piece)

    def submit(piece: bytes) -> _Part:
        assert pool is not None
        future = pool.submit(count, piece)
        in_flight.append(future)
        while len(in_flight) > 2 * jobs:
            try:
                _wait(in_flight.popleft())
            except _EXPECTED_OR_MEMORY:
                pass  # reported when its job is settled
        return future

    def settle(job: _Job | Outcome) -> Outcome:
        if not isinstance(job, _Job):
            return job
        if job.outcome is not None:
            return job.outcome
        try:
            tokens = job.pieces.total()
        except _EXPECTED_OR_MEMORY as exc:
            return _failure(job.source, exc, decode_errors)
        return Row(job.source.path, job.size, tokens)

    def dispatcher(job: _Job) -> Callable[[bytes], _Part] | None:
        plain = submit if pool is not None else None
        if tally is None:
            return plain

        def dispatch(piece: bytes) -> _Part:
            part = plain(piece) if plain is not None else _Done(counter.count(piece))
            tally.add(job, part)
            tally.check()
            return part

        return dispatch

    try:
        for item in items:
            if tally is not None:
                tally.check()
            if isinstance(item, InputError):
                pending.append(Failed(item.name, item.message))
            else:
                job = _Job(item, PieceCounter(counter))
                job.pieces.dispatch = dispatcher(job) or job.pieces.dispatch
                pending.append(job)

                def seen(n: int, job: _Job = job) -> None:
                    job.size += n
                    progress(n)
                    if tally is not None:
                        tally.check()

                try:
                    _read_into(job.pieces, item, decode_errors, seen)
                except _EXPECTED_OR_MEMORY as exc:
                    job.outcome = _failure(item, exc, decode_errors)
                    if isinstance(job.outcome, Skipped):
                        job.outcome = replace(job.outcome, size=item.size, read=job.size)
            if tally is not None:
                tally.check()
            while pending and (not isinstance(pending[0], _Job) or pending[0].done()):
                yield settle(pending.popleft())
            while in_flight and in_flight[0].done():
                in_flight.popleft()
        if tally is not None:
            tally.check(wait=True)
        while pending:
            yield settle(pending.popleft())
    except OverBudget as over:
        # The inputs before the one where the budget passed are complete: their outcomes
        # (a failure to report, say) come first, whatever the threads did meanwhile.
        stop.set()
        while pending and pending[0] is not over.job:
            yield settle(pending.popleft())
        raise
    finally:
        stop.set()
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
