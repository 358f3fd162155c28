"""Count sources, in order, on all cores.

Files are cut into pieces of about 1 MiB at places where the count cannot change, and
the pieces, not the files, are what the threads share: the engine releases the
interpreter lock while it counts, so one large file keeps every core busy as well as
many small ones do, and the output is the serial one because results are settled in
input order. Reading, UTF-8 checking and cutting stay on the calling thread; they cost
a few per cent of the counting. At most a few pieces per thread are in flight, so
memory stays bounded however long the input list is.
"""

from __future__ import annotations

import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field

from lexmill._inputs import (
    BinaryInput,
    NoSafeCutError,
    NotUtf8Error,
    open_source,
    safe_chunks,
    utf8_pieces,
)
from lexmill._output import Row
from lexmill._walk import InputError, Source


@dataclass(frozen=True)
class Skipped:
    path: str
    reason: str  # "binary", or why the text could not be decoded


@dataclass(frozen=True)
class Failed:
    name: str
    message: str


Outcome = Row | Skipped | Failed


def _reason(exc: BaseException) -> str:
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


def _failure(source: Source, exc: BaseException, decode_errors: str | None) -> Outcome:
    if isinstance(exc, BinaryInput):
        return Skipped(source.path, "binary")
    if isinstance(exc, NotUtf8Error):
        # Strict is the default for files the user named; a file found by walking is
        # reported and passed over unless a decoding mode was asked for explicitly.
        if source.from_walk and decode_errors is None:
            return Skipped(source.path, exc.describe())
        return Failed(source.path, exc.describe())
    if isinstance(exc, NoSafeCutError):
        return Failed(source.path, exc.describe())
    if isinstance(exc, MemoryError):
        return Failed(source.path, "out of memory")
    if isinstance(exc, OSError):
        return Failed(source.path, f"cannot read: {_reason(exc)}")
    return Failed(source.path, f"cannot count: {_reason(exc)}")


# Anything the engine raises while counting (a refused text, an internal limit) is a
# failure of that one input, reported with the engine's message, never a traceback.
_EXPECTED = (Exception,)


def _pieces(
    source: Source, decode_errors: str | None, on_block: Callable[[int], object] | None
) -> Iterator[bytes]:
    stream = open_source(source)
    try:
        yield from safe_chunks(
            utf8_pieces(
                stream,
                decode_errors or "strict",
                sniff_binary=source.from_walk,
                on_block=on_block,
            )
        )
    finally:
        if not source.is_stdin:
            stream.close()


def count_source(counter, source: Source, decode_errors: str | None = None) -> Outcome:  # noqa: ANN001
    """Count one source on this thread; the unit of work handed to a Dask worker."""
    size = 0

    def seen(n: int) -> None:
        nonlocal size
        size += n

    try:
        tokens = sum(counter.count(p) for p in _pieces(source, decode_errors, seen))
    except _EXPECTED as exc:
        return _failure(source, exc, decode_errors)
    return Row(source.path, size, tokens)


class _Done:
    """A result computed on the spot, shaped like a finished Future."""

    __slots__ = ("value",)

    def __init__(self, value: int) -> None:
        self.value = value

    def done(self) -> bool:
        return True

    def result(self, timeout: float | None = None) -> int:
        return self.value


@dataclass
class _Job:
    source: Source
    parts: list[Future[int] | _Done] = field(default_factory=list)
    size: int = 0
    outcome: Outcome | None = None  # set when reading failed

    def done(self) -> bool:
        return self.outcome is not None or all(p.done() for p in self.parts)


def _wait(future: Future[int] | _Done) -> int:
    while True:
        try:
            return future.result(timeout=0.2)  # a timeout keeps Ctrl-C responsive
        except TimeoutError:
            continue


def count_all(
    items: Iterable[Source | InputError],
    counter,  # noqa: ANN001
    decode_errors: str | None,
    jobs: int,
    progress: Callable[[int], object],
) -> Iterator[Outcome]:
    """Outcomes in the order of the items; with ``jobs`` > 1 pieces are counted by threads."""
    pool = ThreadPoolExecutor(jobs, thread_name_prefix="lexmill-count") if jobs > 1 else None
    pending: deque[_Job | Outcome] = deque()
    in_flight: deque[Future[int]] = deque()
    stop = threading.Event()

    def count(piece: bytes) -> int:
        if stop.is_set():
            return 0  # the run is being abandoned
        return counter.count(piece)

    def settle(job: _Job | Outcome) -> Outcome:
        if not isinstance(job, _Job):
            return job
        if job.outcome is not None:
            return job.outcome
        try:
            tokens = sum(_wait(p) for p in job.parts)
        except _EXPECTED as exc:
            return _failure(job.source, exc, decode_errors)
        return Row(job.source.path, job.size, tokens)

    try:
        for item in items:
            if isinstance(item, InputError):
                pending.append(Failed(item.name, item.message))
            else:
                job = _Job(item)
                pending.append(job)

                def seen(n: int, job: _Job = job) -> None:
                    job.size += n
                    progress(n)

                try:
                    for piece in _pieces(item, decode_errors, seen):
                        if pool is None:
                            job.parts.append(_Done(counter.count(piece)))
                            continue
                        future = pool.submit(count, piece)
                        job.parts.append(future)
                        in_flight.append(future)
                        while len(in_flight) > 2 * jobs:
                            try:
                                _wait(in_flight.popleft())
                            except _EXPECTED:
                                pass  # reported when its job is settled
                except _EXPECTED as exc:
                    job.outcome = _failure(item, exc, decode_errors)
            while pending and (not isinstance(pending[0], _Job) or pending[0].done()):
                yield settle(pending.popleft())
            while in_flight and in_flight[0].done():
                in_flight.popleft()
        while pending:
            yield settle(pending.popleft())
    finally:
        stop.set()
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
