"""The type stubs must describe the module that is actually built."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")


def test_stubs_match_the_module() -> None:
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "lexmill_core"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    errors = re.findall(r"^error: (.*)$", run.stdout, re.MULTILINE)
    # pybind11 classes have the binding library's own metaclass, which no stub
    # can name; every other difference is a real one.
    real = [e for e in errors if not e.endswith("is inconsistent, metaclass differs")]
    assert not real, run.stdout
    assert "failed to find stubs" not in run.stdout, run.stdout
