"""Git as the reference for walks: what `git ls-files` lists in a temporary repository.

Global and system configuration are shut out, since a core.excludesFile there would
change git's answer from one machine to the next.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path


def git_env(home: Path) -> dict[str, str]:
    env = dict(os.environ)
    env.update(
        GIT_CONFIG_GLOBAL=os.devnull,
        GIT_CONFIG_NOSYSTEM="1",
        HOME=str(home),
        XDG_CONFIG_HOME=str(home),
    )
    return env


def git_lists(root: Path) -> list[bytes]:
    """The untracked, not ignored files below ``root``, made a repository if it is not one."""
    env = git_env(root / ".git")
    subprocess.run(["git", "init", "-q", str(root)], check=True, env=env)
    out = subprocess.run(
        ["git", "-C", str(root), "ls-files", "-z", "--others", "--exclude-standard"],
        capture_output=True,
        check=True,
        env=env,
    ).stdout
    return sorted(name for name in out.split(b"\0") if name)
