"""Run the command-line tool as ``python -m lexmill``."""

import sys

import lexmill

if not lexmill._engine_available():
    # `python -m lexmill` in the repository root imports the source folder; without a
    # build there is nothing to count with, and a traceback would not say what to do.
    sys.stderr.write(f"lexmill: {lexmill._NO_ENGINE_HINT}\n")
    sys.exit(3)

from lexmill.cli import main  # noqa: E402

sys.exit(main())
