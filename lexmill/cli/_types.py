"""The values that pass between the command line's layers, in one place.

A walk yields sources (or input errors), counting turns each into an outcome (a row, a
skip or a failure), and the output layer renders a report of outcomes. Keeping these
plain frozen values together, apart from the code that makes them, lets every layer
(local threads, Dask workers, the renderers) agree on them without importing each
other. ``Source`` and ``InputError`` are the walk's own and are defined beside it.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Protocol

from lexmill._walk import STDIN, InputError, Source

__all__ = [
    "STDIN",
    "Counter",
    "CountRefused",
    "Failed",
    "InputError",
    "Outcome",
    "Report",
    "Row",
    "Skipped",
    "Source",
]


class Counter(Protocol):
    """Counts one piece of valid UTF-8 that was cut where the count cannot change."""

    def count(self, data: bytes, /) -> int: ...


class CountRefused(Exception):
    """The engine refused to count a piece (an internal limit, a text it cannot take).

    Counters raise this for the engine's own errors only, so that any other exception
    from counting is a fault in this package and surfaces as one.
    """


@dataclass(frozen=True)
class Row:
    file: str
    size: int
    tokens: int
    files: int = 1  # how many files a summary row stands for

    @property
    def per_kb(self) -> float | None:
        return self.tokens * 1000 / self.size if self.size else None

    def rounded(self) -> float | None:
        return None if self.per_kb is None else round(self.per_kb, 3)


@dataclass(frozen=True)
class Skipped:
    path: str
    reason: str  # "binary", or why the text could not be decoded
    # The file's size and the bytes of it that progress had already shown: a progress
    # bar takes both back, so that it measures only what is counted.
    size: int = 0
    read: int = 0


@dataclass(frozen=True)
class Failed:
    name: str
    message: str


Outcome = Row | Skipped | Failed


@dataclass
class Report:
    tokenizer: dict[str, object]
    rows: list[Row] = field(default_factory=list)
    skipped: list[Skipped] = field(default_factory=list)
    errors: list[tuple[str, str]] = field(default_factory=list)

    @property
    def total(self) -> Row:
        return Row(
            "", sum(r.size for r in self.rows), sum(r.tokens for r in self.rows), len(self.rows)
        )
