"""The ``lexmill`` command line, in layers.

``_types`` holds the values that pass between layers; ``_inputs`` reads and decodes
inputs in bounded pieces; ``_counting`` is the one piece counter behind files, streams,
threads and Dask; ``_tokenizers`` loads tokenizers through the public API;
``_output`` renders reports and ``_streams`` writes them; ``count`` and ``compress`` are
the commands, each a sequence of named steps, and ``_main`` parses the command line and
turns what escapes a command into an exit status. Walking the file system is
``lexmill._walk``'s.
"""

from lexmill.cli._main import main

__all__ = ["main"]
