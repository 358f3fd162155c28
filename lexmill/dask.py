"""Count tokens on a Dask cluster: bags of texts or files, text columns of data frames.

Tokenizers pickle small (a named encoding travels as its name, a file-based one as its
ranks or its tokenizer.json), so any of them can be shipped to workers; a tokenizer is
scattered to the workers once rather than pickled into every task. The counting on a
worker is the command line's own, piece by piece in bounded memory, so a cluster run
gives exactly the numbers of a local one. Whole partitions go through ``count_batch``,
which fans out over the worker's cores with the interpreter lock released.

Needs the ``dask`` extra: ``pip install 'lexmill[dask]'``.
"""

from __future__ import annotations

import os
import re
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from dataclasses import replace
from typing import Any

from lexmill.cli._counting import count_source
from lexmill.cli._types import Failed, InputError, Outcome, Row, Skipped, Source

__all__ = ["ClusterError", "count_bag", "count_column", "count_files", "count_on_cluster"]


class ClusterError(Exception):
    """The scheduler could not be reached or is not one; the message says where and why."""


# How long reaching the scheduler may take, handshake included.
CONNECT_TIMEOUT_S = 10.0

_ADDRESS = re.compile(r"(?:tcp://)?(\[[0-9A-Fa-f:.]+\]|[^\s/:\[\]]+):([0-9]{1,5})")


def check_address(address: str) -> str:
    """``address`` if it names a scheduler lexmill can reach (``[tcp://]HOST:PORT``).

    Raises ValueError with a one-line reason otherwise: Dask's own parser accepts
    forms that it then fails on with a traceback, or that start a local cluster.
    """
    scheme, sep, _ = address.partition("://")
    if sep and scheme != "tcp":
        raise ValueError(
            f"{address!r}: lexmill reaches a scheduler over tcp:// only (give tcp://HOST:PORT)"
        )
    m = _ADDRESS.fullmatch(address)
    if m is None or not 0 < int(m.group(2)) < 65536:
        raise ValueError(
            f"{address!r} is not a scheduler address: give HOST:PORT, e.g. tcp://127.0.0.1:8786"
        )
    return address if sep else f"tcp://{address}"


def _connect(address: str) -> Any:
    """A client of the scheduler at ``address``, or ClusterError within the time bound.

    Dask's client bounds the TCP connection but waits without limit for the handshake,
    so a port that accepts and says nothing (or speaks HTTP) would hang the run: a
    handshake is made first, on a connection of our own, under the same bound.
    """
    import asyncio

    from distributed import Client
    from distributed.comm import connect

    async def handshake() -> None:
        comm = await connect(address, timeout=CONNECT_TIMEOUT_S)
        await comm.close()

    try:
        asyncio.run(asyncio.wait_for(handshake(), CONNECT_TIMEOUT_S))
    except TimeoutError:
        raise ClusterError(
            f"cannot reach the Dask scheduler at {address}: no answer within "
            f"{CONNECT_TIMEOUT_S:g} s (is a Dask scheduler listening there?)"
        ) from None
    except OSError as exc:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: {_why(exc)}") from None
    except Exception:  # noqa: BLE001 - whatever Dask's decoder makes of a stranger's bytes
        # (an HTTP answer read as a frame length asks numpy for exabytes): not worth quoting.
        raise ClusterError(
            f"cannot reach the Dask scheduler at {address}: the server there does not "
            "answer as a Dask scheduler does"
        ) from None
    try:
        return Client(address, timeout=f"{CONNECT_TIMEOUT_S}s")
    except (OSError, TimeoutError) as exc:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: {_why(exc)}") from None


def _why(exc: BaseException) -> str:
    lines = str(exc).splitlines()
    return lines[0] if lines else type(exc).__name__


def _default(tokenizer: Any) -> Any:
    if tokenizer is not None:
        return tokenizer
    import lexmill
    from lexmill.cli._tokenizers import DEFAULT_ENCODING

    return lexmill.get_encoding(DEFAULT_ENCODING)


def _count_texts(texts: Iterable[str], tokenizer: Any) -> list[int]:
    texts = list(texts)
    batch = getattr(tokenizer, "count_batch", None)
    if batch is not None and hasattr(tokenizer, "count_ordinary"):
        # Special-token text counts as text, as the command line does.
        return batch(texts, disallowed_special=())
    if hasattr(tokenizer, "count_ordinary"):
        return [tokenizer.count_ordinary(t) for t in texts]
    return [tokenizer.count(t) for t in texts]


def count_bag(texts: Any, tokenizer: Any = None) -> Any:
    """A ``dask.bag`` of the token counts of a bag of texts (lazy; ``.sum()`` for a total).

    ``tokenizer`` is any picklable object with ``count(text)`` (default: o200k_base).
    """
    tok = _default(tokenizer)
    return texts.map_partitions(_count_texts, tok)


def count_column(column: Any, tokenizer: Any = None) -> Any:
    """The token counts of a text column (a ``dask.dataframe`` Series), as a lazy Series.

    A missing value (``None``, ``NaN``, ``pd.NA``) counts as 0 tokens, as an empty text
    does; any other value that is not a string is counted as its ``str``.
    """
    tok = _default(tokenizer)

    def part(series: Any) -> Any:
        import pandas as pd

        texts = series.where(~series.isna(), "").astype(str)
        return pd.Series(_count_texts(texts, tok), index=series.index, dtype="int64")

    return column.map_partitions(part, meta=(column.name, "int64"))


def _count_file(path: str, counter: Any, decode_errors: str | None) -> dict[str, Any]:
    outcome = count_source(counter, Source(path, from_walk=False), decode_errors)
    if isinstance(outcome, Row):
        return {"file": path, "bytes": outcome.size, "tokens": outcome.tokens, "error": None}
    message = outcome.message if isinstance(outcome, Failed) else outcome.reason
    return {"file": path, "bytes": 0, "tokens": 0, "error": message}


def count_files(paths: Any, tokenizer: Any = None, decode_errors: str | None = None) -> Any:
    """A ``dask.bag`` of ``{"file", "bytes", "tokens", "error"}`` for a bag of file paths.

    The workers read the files, so they must see the same file system as the caller.
    """
    from lexmill.cli._tokenizers import ExactCounter

    tok = _default(tokenizer)
    counter = ExactCounter(tok) if hasattr(tok, "count_ordinary") else tok
    return paths.map(_count_file, counter, decode_errors)


def _named(outcome: Outcome, name: str) -> Outcome:
    if isinstance(outcome, Row):
        return replace(outcome, file=name)
    if isinstance(outcome, Skipped):
        return replace(outcome, path=name)
    return replace(outcome, name=name)


def count_on_cluster(
    address: str,
    items: Iterable[Source | InputError],
    counter: Any,
    decode_errors: str | None,
    progress: Callable[[int], object],
    window: int = 64,
) -> Iterator[Outcome]:
    """What ``count_all`` yields, with the files counted by the workers of a cluster.

    Results are taken in input order, with at most ``window`` files in flight, so the
    output is the local one and an endless list of names is not read ahead.
    """
    client = _connect(check_address(address))
    try:
        [remote] = client.scatter([counter], broadcast=True, hash=False)
        pending: deque[Any] = deque()
        sources: dict[Any, Source] = {}

        def settle(entry: Any) -> Outcome:
            if not hasattr(entry, "result"):
                return entry
            item = sources.pop(entry)
            try:
                outcome = entry.result()
            except Exception as exc:  # noqa: BLE001 - a worker died or could not run the task
                return Failed(item.path, f"cannot count on the cluster: {exc}")
            if isinstance(outcome, Row):
                progress(outcome.size)
            return _named(outcome, item.path)

        for item in items:
            if isinstance(item, InputError):
                pending.append(Failed(item.name, item.message))
            elif item.is_stdin:
                # Standard input is this process's own: counted here.
                pending.append(count_source(counter, item, decode_errors))
            else:
                # The workers resolve relative names in their own working folder: they get
                # the absolute path, and the row shows the name as given.
                absolute = replace(item, path=os.path.abspath(item.path))
                future = client.submit(count_source, remote, absolute, decode_errors, pure=False)
                sources[future] = item
                pending.append(future)
            while len(pending) > window:
                yield settle(pending.popleft())
        while pending:
            yield settle(pending.popleft())
    finally:
        client.close()
