"""The type stubs must describe the module that is actually built."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")


@pytest.mark.parametrize("module", ["lexmill_core", "lexmill._engine", "lexmill._testing"])
def test_stubs_match_the_module(module: str) -> None:
    run = subprocess.run(
        # -P: check the installed package, not the source tree
        [sys.executable, "-P", "-m", "mypy.stubtest", module],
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
