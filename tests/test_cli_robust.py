"""The command line under signals, odd files and odd descriptors.

Cases that could hang run the tool in a child process with a generous limit; none of
them measures time.
"""

from __future__ import annotations

import base64
import contextlib
import json
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
from cli_run import ENV, EXIT_INPUT, EXIT_TOKENIZER, LEXMILL, assert_clean_failure, lexmill

import lexmill as lm

# Generous: a loaded machine is slow, a hang is forever.
LIMIT_S = 120


def _wait_for(predicate, what: str) -> None:  # noqa: ANN001
    deadline = time.monotonic() + LIMIT_S
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.02)


@contextlib.contextmanager
def _hangup_at_default():
    """Under nohup the suite runs with SIGHUP ignored, and a child started from it would
    too (the tool keeps an ignored SIGHUP ignored, as nohup asks): start it with the
    default disposition."""
    was = signal.getsignal(signal.SIGHUP)
    if was == signal.SIG_IGN:
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
    try:
        yield
    finally:
        if was == signal.SIG_IGN:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)


def _temporaries(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


# --------------------------------------------------------------------------
# -o files


@pytest.mark.parametrize(
    ("signum", "status", "word"),
    [(signal.SIGTERM, 143, "terminated"), (signal.SIGHUP, 129, "hung up")],
)
@pytest.mark.parametrize("existing", [False, True])
def test_a_killed_compress_leaves_no_temporary_file(tmp_path, signum, status, word, existing):
    out = tmp_path / "out.md"
    if existing:
        out.write_bytes(b"old content\n")
    with _hangup_at_default():
        proc = subprocess.Popen(
            [*LEXMILL, "compress", "-o", str(out)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=ENV,
        )
    try:
        # The first block is read before the output is opened; then the tool waits for
        # more input with its temporary file in place.
        assert proc.stdin is not None
        proc.stdin.write(b"as soon as possible, in order to\n" * 1000)
        proc.stdin.flush()
        _wait_for(lambda: _temporaries(tmp_path), "the temporary file")
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=LIMIT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status, err
    assert f"lexmill: {word}".encode() in err
    assert b"Traceback" not in err
    assert _temporaries(tmp_path) == []
    if existing:
        assert out.read_bytes() == b"old content\n"
    else:
        assert not out.exists()


def test_o_onto_a_hard_linked_file_keeps_its_inode(tmp_path):
    src = tmp_path / "notes.md"
    src.write_text("We will do it as soon as possible.\n")
    out = tmp_path / "out.md"
    out.write_text("old\n")
    os.chmod(out, 0o640)
    alias = tmp_path / "alias.md"
    os.link(out, alias)
    inode = out.stat().st_ino
    proc = lexmill("compress", src, "-o", out)
    assert proc.returncode == 0, proc.stderr
    expected = lexmill("compress", src).stdout
    assert out.stat().st_ino == inode
    assert out.stat().st_nlink == 2
    assert alias.read_text() == out.read_text() == expected != "old\n"
    assert out.stat().st_mode & 0o777 == 0o640
    assert _temporaries(tmp_path) == []


def test_o_onto_a_single_file_still_replaces_it_whole(tmp_path):
    # The usual case keeps its atomic rename: a reader never sees half a file.
    src = tmp_path / "notes.md"
    src.write_text("We will do it as soon as possible.\n")
    out = tmp_path / "out.md"
    out.write_text("old\n")
    inode = out.stat().st_ino
    assert lexmill("compress", src, "-o", out).returncode == 0
    assert out.stat().st_ino != inode
    assert out.read_text() == lexmill("compress", src).stdout


# --------------------------------------------------------------------------
# Tokenizer files


@pytest.mark.parametrize("option", ["--hf", "--tiktoken", "--wordpiece"])
def test_an_endless_tokenizer_file_is_refused(option):
    extra = ["--pattern", "r50k_base"] if option == "--tiktoken" else []
    proc = subprocess.run(
        [*LEXMILL, "count", option, "/dev/zero", *extra, "-"],
        input=b"text",
        capture_output=True,
        env=ENV,
        timeout=LIMIT_S,
    )
    err = proc.stderr.decode()
    assert proc.returncode == EXIT_TOKENIZER, err
    assert f"is larger than {1 << 30} bytes" in err
    assert "Traceback" not in err


def test_a_sparse_tokenizer_file_over_the_bound_is_refused_by_its_size(tmp_path):
    path = tmp_path / "huge.txt"
    with open(path, "wb") as f:
        f.truncate((1 << 30) + 1)
    with pytest.raises(ValueError, match="is larger than"):
        lm.Tokenizer.from_vocab_txt(path)
    proc = lexmill("count", "--wordpiece", path, "-", stdin=b"x")
    assert_clean_failure(proc, EXIT_TOKENIZER, "is larger than")


@pytest.mark.parametrize("option", ["--hf", "--tiktoken", "--wordpiece"])
@pytest.mark.parametrize(
    ("make", "reason"),
    [
        ("mode 000", "Permission denied"),
        ("link loop", "Too many levels of symbolic links"),
        ("under a file", "Not a directory"),
    ],
)
def test_an_unreadable_tokenizer_file_names_the_reason(tmp_path, option, make, reason):
    if make == "mode 000":
        if os.geteuid() == 0:
            pytest.skip("root reads files whatever their mode")
        path = tmp_path / "r50k_base.tiktoken"
        path.write_bytes(b"{}")
        path.chmod(0)
    elif make == "link loop":
        path = tmp_path / "r50k_base.tiktoken"
        path.symlink_to(path.name)
    else:
        (tmp_path / "file").write_bytes(b"")
        path = tmp_path / "file" / "r50k_base.tiktoken"
    proc = lexmill("count", option, path, "-", stdin=b"x")
    assert_clean_failure(proc, EXIT_TOKENIZER, f"cannot read: {reason}")


# --------------------------------------------------------------------------
# A closed standard input


@pytest.mark.parametrize(
    "args",
    [["count", "-"], ["count", "--files-from", "-"], ["compress"], ["decompress", "-"]],
)
def test_a_closed_standard_input_is_one_clear_failure(args):
    proc = subprocess.run(
        [*LEXMILL, *args], stdin=subprocess.DEVNULL, capture_output=True, env=ENV, timeout=LIMIT_S
    )
    assert proc.returncode == 0  # /dev/null is an empty input, not a closed one
    closed = subprocess.run(
        ["sh", "-c", 'exec "$@" <&-', "sh", *LEXMILL, *args],
        capture_output=True,
        env=ENV,
        timeout=LIMIT_S,
    )
    err = closed.stderr.decode()
    assert closed.returncode == EXIT_INPUT, err
    assert "<stdin>: cannot read: standard input is closed" in err
    assert "Traceback" not in err
    if args[0] == "count":
        assert closed.stdout == b""


def test_json_of_a_closed_standard_input_lists_the_error():
    closed = subprocess.run(
        ["sh", "-c", 'exec "$@" <&-', "sh", *LEXMILL, "count", "--json", "-"],
        capture_output=True,
        env=ENV,
        timeout=LIMIT_S,
    )
    doc = json.loads(closed.stdout)
    assert doc["errors"] == [{"file": "-", "message": "cannot read: standard input is closed"}]


@pytest.mark.parametrize("option", ["--hf", "--tiktoken", "--wordpiece"])
def test_tokenizer_files_of_every_kind_through_a_named_pipe(tmp_path, option):
    # A pipe can be read once: nothing may peek at it before the loader reads it.
    if option == "--hf":
        data = json.dumps(
            {
                "model": {
                    "type": "WordPiece",
                    "unk_token": "[UNK]",
                    "vocab": {"[UNK]": 0, "hi": 1},
                },
                "normalizer": {"type": "BertNormalizer", "lowercase": True},
                "pre_tokenizer": {"type": "BertPreTokenizer"},
            }
        ).encode()
        extra: list[str] = []
    elif option == "--tiktoken":
        data = b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256))
        extra = ["--pattern", "r50k_base"]
    else:
        data = b"[UNK]\nhi\n"
        extra = []
    fifo = tmp_path / "tokenizer.fifo"
    os.mkfifo(fifo)

    def feed() -> None:
        with contextlib.suppress(BrokenPipeError), open(fifo, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    try:
        proc = subprocess.run(
            [*LEXMILL, "count", "--json", option, str(fifo), *extra, "-"],
            input=b"hi",
            capture_output=True,
            env=ENV,
            timeout=LIMIT_S,
        )
    finally:
        # Unblock a writer that nobody opened the pipe for.
        with contextlib.suppress(OSError):
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.join(timeout=LIMIT_S)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["total"]["tokens"] == (1 if option != "--tiktoken" else 2)
