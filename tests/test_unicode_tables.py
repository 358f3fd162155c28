"""The generated Unicode tables: reproducible from the pinned data, and right per code point."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
GENERATED = ROOT / "src" / "exact" / "unicode_data.hpp"


def test_regenerating_gives_the_committed_file(tmp_path: Path) -> None:
    ucd = pytest.importorskip("unicodedata2")
    if ucd.unidata_version != "16.0.0":
        pytest.skip(f"unicodedata2 gives Unicode {ucd.unidata_version}, the tables are 16.0.0")
    out = tmp_path / "unicode_data.hpp"
    subprocess.run(
        [sys.executable, str(ROOT / "tools" / "gen_unicode_data.py"), str(out)], check=True
    )
    committed = GENERATED.read_bytes()
    assert out.read_bytes() == committed
    text = committed.decode()
    assert re.search(r'kUnicodeVersion\[\] = "16\.0\.0";', text)
    assert "(Unicode 16.0.0)" in text.splitlines()[0]
