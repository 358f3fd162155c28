"""Run the command-line tool as ``python -m lexmill``."""

import sys

from lexmill.cli import main

sys.exit(main())
