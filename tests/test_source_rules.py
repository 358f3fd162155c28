"""Rules of the C++ sources that a compiler does not check, checked by reading them."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"

# The one seeded map type wraps the standard map; nothing else may name it.
SEEDED_MAP = Path("common/seeded_map.hpp")


PLAIN_MAP = re.compile(r"std::unordered_(?:map|set|multimap|multiset)\b|<unordered_(?:map|set)>")


def sources() -> list[Path]:
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".hpp", ".cpp"})


def code_of(path: Path) -> str:
    """The text without comments, so a comment may name what the code must not use."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def test_the_source_tree_is_found() -> None:
    assert (SRC / SEEDED_MAP).is_file()
    assert len(sources()) > 20


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_tables_keyed_by_file_data_are_seeded(path: Path) -> None:
    # Keys of a table built from a file (token texts, ids) are chosen by whoever
    # wrote the file; a standard hash map hashes them without a seed, so crafted
    # keys can share one bucket and make loading quadratic. SeededMap is the map.
    if path.relative_to(SRC) == SEEDED_MAP:
        return
    plain = PLAIN_MAP.findall(code_of(path))
    assert not plain, f"{path.relative_to(SRC)} uses {plain[0]}: use detail::SeededMap"


@pytest.mark.parametrize(
    ("snippet", "plain"),
    [
        ("std::unordered_map<std::string, int32_t> vocab_;", True),
        ("#include <unordered_map>", True),
        ("std::unordered_set<int64_t> seen;", True),
        ("detail::SeededMap<std::string, int32_t> vocab_;", False),
        ("// not a std::unordered_map<std::string, int> here", False),
    ],
)
def test_the_rule_sees_a_plain_map(tmp_path: Path, snippet: str, plain: bool) -> None:
    probe = tmp_path / "probe.hpp"
    probe.write_text(snippet + "\n", encoding="utf-8")
    assert bool(PLAIN_MAP.findall(code_of(probe))) == plain
