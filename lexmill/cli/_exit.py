"""The exit statuses of every command, in one table that the help text repeats.

Scripts branch on these numbers, so they are part of the interface: a new failure gets a
status here and a line in the help and the README, never a number made up at its site.
"""

EXIT_OK = 0
EXIT_INPUT = 1  # at least one input was missing, unreadable or not UTF-8
EXIT_USAGE = 2  # bad command line (argparse uses 2 as well)
EXIT_TOKENIZER = 3  # the tokenizer file could not be loaded
EXIT_OUTPUT = 4  # the output could not be written
EXIT_BUDGET = 5  # the total is over --max-tokens
EXIT_CLUSTER = 6  # the Dask scheduler could not be reached, or is not one
EXIT_HUNG_UP = 129  # SIGHUP, as a shell reports it, after cleaning up
EXIT_INTERRUPTED = 130  # Ctrl-C, as a shell reports SIGINT
EXIT_TERMINATED = 143  # SIGTERM, as a shell reports it, after cleaning up
EXIT_BROKEN_PIPE = 141  # the reader of standard output went away, as a shell reports SIGPIPE

EXIT_CODES_HELP = """\
exit status:
  0    success
  1    some input failed (missing, unreadable, not UTF-8, no place to cut, empty
       directory, no match, refused for compression) or memory ran out
  2    usage error
  3    the tokenizer file could not be loaded
  4    the output could not be written (a full disk, a closed standard output)
  5    the total is over --max-tokens (reading stopped there)
  6    the Dask scheduler (--scheduler) could not be reached, or is not one
  129  hung up (SIGHUP); an -o file is left as it was
  130  interrupted
  141  standard output was closed early (for example by `head`)
  143  terminated (SIGTERM); an -o file is left as it was
"""

# compress and decompress read one input and have no budget: their own list, so that
# their help does not promise statuses they never return.
TRANSFORM_EXIT_CODES_HELP = """\
exit status:
  0    success
  1    the input failed (missing, unreadable, not UTF-8, refused as code or data) or
       memory ran out
  2    usage error
  3    the tokenizer file for --stats could not be loaded
  4    the output could not be written (a full disk, a closed standard output)
  129  hung up (SIGHUP); an -o file is left as it was
  130  interrupted
  141  standard output was closed early (for example by `head`)
  143  terminated (SIGTERM); an -o file is left as it was
"""
