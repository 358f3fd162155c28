"""The lexmill command-line tool, run as a user runs it: as a separate process."""

from __future__ import annotations

import importlib.metadata
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
import ref_bpe
import ref_compressor
import ref_wordpiece
from cli_run import (  # noqa: E402
    BYTE_LEVEL_NOTE,
    DATA,
    ENV,
    EXIT_BROKEN_PIPE,
    EXIT_INPUT,
    EXIT_OUTPUT,
    EXIT_TOKENIZER,
    EXIT_USAGE,
    assert_clean_failure,
    lexmill,
    lexmill_bytes,
    table,
)
from conftest import write_hf_json, write_tiktoken
from hypothesis import given, settings
from hypothesis import strategies as st

from lexmill._tokenizer import chunks  # noqa: E402

# --------------------------------------------------------------------------
# Fixture vocabularies, small enough to reason about and fed to the pure-Python models


@pytest.fixture
def hf_raw(tmp_path: Path) -> str:
    """A tokenizer.json whose tokens are raw text bytes, blank included."""
    alphabet = "abcdefghijklmnopqrstuvwxyz .,'\n"
    vocab = {c: i for i, c in enumerate(alphabet)}
    for piece in ("th", "the", "in", "ing", " t"):
        vocab[piece] = len(vocab)
    return write_hf_json(tmp_path / "raw.json", vocab, ["t h", "th e", "i n", "in g"])


@pytest.fixture
def hf_byte_level(tmp_path: Path) -> str:
    """A tokenizer.json in GPT-2's byte-level spelling: 'Ġ' for a blank, 'Ċ' for LF."""
    vocab = {"Ġ": 0, "Ċ": 1, "the": 2, "Ġthe": 3, "Ġcat": 4, "a": 5, "t": 6}
    return write_hf_json(
        tmp_path / "bytelevel.json", vocab, ["Ġ t", "Ġt h", "Ġth e"], ensure_ascii=False
    )


@pytest.fixture
def tiktoken_file(tmp_path: Path) -> str:
    return write_tiktoken(tmp_path / "tiny.tiktoken", [(bytes([b]), b) for b in range(256)])


@pytest.fixture
def wordpiece_file(tmp_path: Path) -> str:
    path = tmp_path / "vocab.txt"
    path.write_bytes(b"\n".join([b"[UNK]", b"the", b"thing", b"##s", b"no", b"##thing", b"is"]))
    return str(path)


def oracle(kind: str, tokenizer: str | None):
    """count(bytes) of the pure-Python model of the chosen tokenizer."""
    if kind == "words":
        return lambda data: len(ref_bpe.naive_word_count(data))
    if kind == "hf":
        return ref_bpe.load_hf_json(tokenizer).count
    if kind == "tiktoken":
        return ref_bpe.load_tiktoken(tokenizer).count
    return ref_wordpiece.RefWordPiece.from_file(tokenizer).count


@pytest.fixture(params=["words", "hf", "tiktoken", "wordpiece"])
def tokenizer(request, hf_raw, tiktoken_file, wordpiece_file) -> tuple[list[str], object]:
    """(command-line options, model count) for each way of counting."""
    kind = request.param
    path = {"words": None, "hf": hf_raw, "tiktoken": tiktoken_file, "wordpiece": wordpiece_file}
    options = [] if kind == "words" else [f"--{kind}", path[kind]]
    return options, oracle(kind, path[kind])


TEXTS = {
    "one.txt": b"the thing is nothing\n",
    "two.txt": b"Things, in THE\tend:  it's nothing_at all \xe2\x80\x94 caf\xc3\xa9!\n\n\n  ",
    "empty.txt": b"",
}


@pytest.fixture
def texts(tmp_path: Path) -> dict[str, bytes]:
    for name, data in TEXTS.items():
        (tmp_path / name).write_bytes(data)
    return TEXTS


# --------------------------------------------------------------------------
# count


def test_count_table_rows_and_total(tmp_path, texts, tokenizer):
    options, model_count = tokenizer
    proc = lexmill("count", *options, *texts, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    rows = table(proc.stdout)
    for name, data in texts.items():
        size, tokens, per_kb = rows[name]
        assert (size, tokens) == (len(data), model_count(data))
        assert per_kb == (f"{tokens * 1000 / size:.1f}" if size else "-")
    total_bytes = sum(map(len, texts.values()))
    total_tokens = sum(map(model_count, texts.values()))
    assert rows[f"total ({len(texts)} files)"][:2] == (total_bytes, total_tokens)
    assert list(rows)[: len(texts)] == list(texts)  # in the order given


def test_count_json(tmp_path, texts, tokenizer):
    options, model_count = tokenizer
    proc = lexmill("count", "--json", *options, *texts, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    assert [f["file"] for f in doc["files"]] == list(texts)
    for entry, data in zip(doc["files"], texts.values(), strict=True):
        assert entry["bytes"] == len(data)
        assert entry["tokens"] == model_count(data)
        if data:
            assert entry["tokens_per_kb"] == pytest.approx(entry["tokens"] * 1000 / len(data), 1e-3)
        else:
            assert entry["tokens_per_kb"] is None
    assert doc["total"]["files"] == len(texts)
    assert doc["total"]["bytes"] == sum(map(len, texts.values()))
    assert doc["total"]["tokens"] == sum(map(model_count, texts.values()))
    assert doc["errors"] == [] and doc["skipped"] == []
    assert doc["tokenizer"]["kind"] == (options[0][2:] if options else "words")


def test_count_single_file_has_no_total_row(tmp_path, texts):
    rows = table(lexmill("count", "one.txt", cwd=tmp_path).stdout)
    assert list(rows) == ["one.txt"]


@pytest.mark.parametrize("args", [["-"], []], ids=["dash", "implicit"])
def test_count_reads_standard_input(args):
    text = b"the quick  brown\tfox\njumps\n"
    proc = lexmill("count", *args, stdin=text)
    assert proc.returncode == 0, proc.stderr
    assert table(proc.stdout) == {"<stdin>": (len(text), 5, f"{5000 / len(text):.1f}")}


def test_count_stdin_among_files(tmp_path, texts):
    proc = lexmill("count", "--json", "one.txt", "-", "two.txt", stdin=b"a b c", cwd=tmp_path)
    doc = json.loads(proc.stdout)
    assert [(f["file"], f["tokens"]) for f in doc["files"]] == [
        ("one.txt", 4),
        ("-", 3),
        ("two.txt", len(ref_bpe.naive_word_count(TEXTS["two.txt"]))),
    ]


def test_count_walks_directories_sorted_and_skips_binary(tmp_path):
    root = tmp_path / "tree"
    for rel, data in {
        "b.txt": b"two words",
        "a/z.md": b"one",
        "a/b/c.txt": b"three more words",
        "A.txt": b"x y z w",
        "image.bin": b"GIF89a\x01\0\x01\0\0\0\0;",
    }.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    os.mkfifo(root / "a" / "fifo")  # not a regular file: must be neither read nor waited on
    os.symlink(root / "gone", root / "dangling")

    proc = lexmill("count", "--json", "tree", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    names = [os.path.relpath(f["file"], "tree") for f in doc["files"]]
    assert names == ["A.txt", "a/b/c.txt", "a/z.md", "b.txt"]
    assert [f["tokens"] for f in doc["files"]] == [4, 3, 1, 2]
    assert [os.path.relpath(p, "tree") for p in doc["skipped"]] == ["image.bin"]
    assert "skipped 1 binary file" in proc.stderr

    # A binary file named explicitly is read; this one happens to be valid UTF-8.
    named = lexmill("count", "--json", "tree/image.bin", cwd=tmp_path)
    assert named.returncode == 0 and json.loads(named.stdout)["files"][0]["bytes"] == 14


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        ("*.txt", ["a.txt", "b.txt"]),
        ("sub/*", ["sub/c.txt", "sub/d.md"]),
        ("**/*.md", ["sub/d.md"]),
        ("[ab].txt", ["a.txt", "b.txt"]),
    ],
)
def test_count_expands_glob_patterns(tmp_path, pattern, expected):
    for rel in ("a.txt", "b.txt", "sub/c.txt", "sub/d.md"):
        (tmp_path / rel).parent.mkdir(exist_ok=True)
        (tmp_path / rel).write_text("w w\n")
    # No shell is involved, so the pattern reaches the tool unexpanded.
    proc = lexmill("count", "--json", pattern, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert [f["file"] for f in json.loads(proc.stdout)["files"]] == expected


def test_count_name_with_glob_characters_is_taken_literally(tmp_path):
    (tmp_path / "[x].txt").write_text("a b")
    (tmp_path / "x.txt").write_text("a b c")
    proc = lexmill("count", "--json", "[x].txt", cwd=tmp_path)
    assert [f["file"] for f in json.loads(proc.stdout)["files"]] == ["[x].txt"]


# --------------------------------------------------------------------------
# Failures: message, exit status, no traceback, and the other inputs still counted

BAD_UTF8 = {
    "invalid_start.txt": (b"one\ntwo \xff three\n", "byte 0xFF at byte offset 8 (line 2)"),
    "bad_continuation.txt": (b"ok\n\nx\xc3(", "byte 0xC3 at byte offset 5 (line 3)"),
    "truncated.txt": (b"abc \xe2\x82", "byte 0xE2 at byte offset 4 (line 1)"),
    "surrogate.txt": (b"\xed\xa0\x80", "byte 0xED at byte offset 0 (line 1)"),
}


@pytest.mark.parametrize("name", BAD_UTF8)
def test_count_reports_text_that_is_not_utf8(tmp_path, name):
    data, where = BAD_UTF8[name]
    (tmp_path / name).write_bytes(data)
    (tmp_path / "good.txt").write_text("fine words")
    proc = lexmill("count", name, "good.txt", cwd=tmp_path)
    assert_clean_failure(proc, EXIT_INPUT, f"{name}: not valid UTF-8: {where}")
    assert table(proc.stdout) == {"good.txt": (10, 2, "200.0")}


@pytest.mark.parametrize(
    ("setup", "operand", "message"),
    [
        (None, "missing.txt", "missing.txt: no such file or directory"),
        ("emptydir", "emptydir", "emptydir: directory holds no files"),
        (None, "*.nomatch", "*.nomatch: no file matches this pattern"),
        (None, "/proc/self/mem", "/proc/self/mem: cannot read: Input/output error"),
    ],
    ids=["missing", "empty-directory", "glob-without-match", "read-error"],
)
def test_count_input_failures(tmp_path, setup, operand, message):
    if operand.startswith("/proc") and not Path(operand).exists():
        pytest.skip("no /proc on this system")
    if setup:
        (tmp_path / setup).mkdir()
    (tmp_path / "good.txt").write_text("fine words")
    proc = lexmill("count", "good.txt", operand, cwd=tmp_path)
    assert_clean_failure(proc, EXIT_INPUT, message)
    assert table(proc.stdout) == {"good.txt": (10, 2, "200.0")}

    as_json = lexmill("count", "--json", "good.txt", operand, cwd=tmp_path)
    assert as_json.returncode == EXIT_INPUT
    assert json.loads(as_json.stdout)["errors"][0]["file"] == operand


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_count_unreadable_file(tmp_path):
    path = tmp_path / "secret.txt"
    path.write_text("hidden words")
    path.chmod(0)
    proc = lexmill("count", "secret.txt", cwd=tmp_path)
    assert_clean_failure(proc, EXIT_INPUT, "secret.txt: cannot read: Permission denied")


@pytest.mark.parametrize(
    ("option", "name", "content", "message"),
    [
        ("--hf", "broken.json", b'{"model": {"vocab": ', "JSON parse error: "),
        ("--hf", "empty.json", b"", "JSON parse error: "),
        ("--hf", "novocab.json", b'{"model": {"vocab": {}}}', "loaded but vocab is empty."),
        ("--hf", "badid.json", b'{"model": {"vocab": {"a": "x"}}}', "type must be number"),
        ("--hf", "absent.json", None, "Cannot open tokenizer.json: absent.json"),
        ("--tiktoken", "rank.tiktoken", b"YQ== x1\n", "stoi"),
        ("--tiktoken", "nothing.tiktoken", b"\n\n", "tiktoken file loaded but vocab is empty."),
        ("--tiktoken", "absent.tiktoken", None, "Cannot open tiktoken file: absent.tiktoken"),
        ("--wordpiece", "blank.txt", b"\n\n", "vocab.txt is empty: blank.txt"),
        ("--wordpiece", "absent.txt", None, "Cannot open vocab.txt: absent.txt"),
    ],
)
def test_bad_tokenizer_file_shows_the_engine_message(tmp_path, option, name, content, message):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    (tmp_path / "good.txt").write_text("words")
    for args in (["count", option, name, "good.txt"], ["compress", "--stats", option, name]):
        proc = lexmill(*args, stdin=b"text", cwd=tmp_path)
        assert_clean_failure(proc, EXIT_TOKENIZER, f"cannot load tokenizer {name}: ", message)
        assert proc.stdout == ""


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["count", "--hf", "a.json", "--wordpiece", "v.txt", "x"], "not allowed with argument"),
        (["count", "-", "-"], "standard input) may be given only once"),
        (["count", "--progress", "sometimes", "x"], "invalid choice"),
        (["frobnicate"], "invalid choice"),
        ([], "required"),
        (["compress", "a", "b"], "unrecognized arguments"),
    ],
)
def test_usage_errors(args, message):
    assert_clean_failure(lexmill(*args), EXIT_USAGE, message, "usage: lexmill")


def test_count_without_input_on_a_terminal_is_a_usage_error():
    pty = pytest.importorskip("pty")
    leader, follower = pty.openpty()
    try:
        proc = subprocess.run(
            [sys.executable, "-P", "-m", "lexmill", "count"],
            stdin=follower,
            capture_output=True,
            env=ENV,
            timeout=60,
        )
    finally:
        os.close(follower)
        os.close(leader)
    assert proc.returncode == EXIT_USAGE
    assert b"no input given" in proc.stderr


# --------------------------------------------------------------------------
# Broken pipe and progress bar


def _with_reader_gone(args: list[str], stdin: bytes) -> subprocess.CompletedProcess:
    """Run with standard output a pipe whose reading end is already closed."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run(
            [sys.executable, "-P", "-m", "lexmill", *args],
            input=stdin,
            stdout=write_end,
            stderr=subprocess.PIPE,
            env=ENV,
            timeout=600,
        )
    finally:
        os.close(write_end)


@pytest.mark.parametrize(
    "args", [["count", "-"], ["count", "--json", "-"], ["compress"], ["decompress"]]
)
def test_broken_pipe_exits_quietly(args):
    proc = _with_reader_gone(args, b"lorem ipsum " * 20_000)
    assert proc.returncode == EXIT_BROKEN_PIPE
    assert proc.stderr == b""


def test_broken_pipe_in_a_shell_pipeline(tmp_path):
    (tmp_path / "big.txt").write_bytes(b"lorem ipsum dolor\n" * 200_000)
    script = (
        f"'{sys.executable}' -m lexmill compress big.txt | head -c 5; "
        'echo " status=${PIPESTATUS[0]}"'
    )
    proc = subprocess.run(
        ["bash", "-c", script], cwd=tmp_path, capture_output=True, env=ENV, timeout=600
    )
    assert proc.stdout == b"lorem status=141\n"
    assert proc.stderr == b""


@pytest.fixture
def large_tree(tmp_path: Path) -> Path:
    """Past both thresholds for a progress bar: many files and many megabytes."""
    root = tmp_path / "large"
    root.mkdir()
    for i in range(30):
        (root / f"{i:02}.txt").write_bytes(b"lorem ipsum dolor sit amet\n" * 8_000)
    return root


def test_no_progress_bar_when_stderr_is_piped(large_tree):
    proc = lexmill("count", large_tree)
    assert proc.returncode == 0
    assert proc.stderr == ""
    assert len(table(proc.stdout)) == 31


def test_progress_bar_on_request(large_tree):
    proc = lexmill("count", "--progress", "always", large_tree)
    assert proc.returncode == 0
    assert "counting" in proc.stderr and "%|" in proc.stderr
    assert len(table(proc.stdout)) == 31  # the bar never reaches standard output
    assert lexmill("count", "--progress", "never", large_tree).stderr == ""


# --------------------------------------------------------------------------
# The note about byte-level tokenizer files


def test_byte_level_note_printed_once(tmp_path, hf_byte_level, texts):
    proc = lexmill("count", "--hf", hf_byte_level, *texts, cwd=tmp_path)
    assert proc.returncode == 0
    assert proc.stderr.count(BYTE_LEVEL_NOTE) == 1
    assert proc.stderr.count("\n") == 1

    stats = lexmill("compress", "--stats", "--hf", hf_byte_level, "one.txt", cwd=tmp_path)
    assert stats.stderr.count(BYTE_LEVEL_NOTE) == 1


def test_notes_about_counts_that_are_not_the_model_s(tmp_path, texts, tokenizer):
    options, _ = tokenizer
    proc = lexmill("count", *options, *texts, cwd=tmp_path)
    assert proc.returncode == 0
    if options and options[0] == "--tiktoken":
        assert proc.stderr.count("holds no merge list") == 1
        assert proc.stderr.count("\n") == 1
    else:  # raw-byte tokenizer.json, vocab.txt, word count
        assert proc.stderr == ""


@pytest.mark.parametrize("name", ["gpt2", "gpt4o"])
def test_byte_level_note_for_real_files(name):
    path = DATA / name / "tokenizer.json"
    if not path.is_file():
        pytest.skip(f"shared data not available: {path}")
    proc = lexmill("count", "--hf", path, "-", stdin=b"hello world")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count(BYTE_LEVEL_NOTE) == 1


# --------------------------------------------------------------------------
# compress and decompress

PROSE = (
    b"  Please note that   we did this in order to make sure that it works.\r\n\r\n"
    b"for your information the application development team will call\tas soon as possible \n"
)
EXPANDABLE = b"we need the app dev team and the lib to ensure it works now\n"


@pytest.mark.parametrize(
    ("command", "data", "expected"),
    [
        ("compress", PROSE, ref_compressor.compress(PROSE) + b"\n"),
        ("compress", PROSE.rstrip(), ref_compressor.compress(PROSE.rstrip())),
        ("compress", b" \t\r\n", b""),
        ("compress", b"", b""),
        ("decompress", EXPANDABLE, ref_compressor.decompress(EXPANDABLE)),
        ("decompress", b"", b""),
    ],
    ids=["compress-keeps-final-newline", "compress", "blank", "empty", "decompress", "empty-d"],
)
def test_transform_output_stdin_file_and_o(tmp_path, command, data, expected):
    # --squeeze-all is the engine's own whole-text compression, which the model mirrors.
    cmd = [command, "--squeeze-all"] if command == "compress" else [command]
    src = tmp_path / "in.txt"
    src.write_bytes(data)
    assert lexmill_bytes(*cmd, stdin=data).stdout == expected
    assert lexmill_bytes(*cmd, "-", stdin=data).stdout == expected
    assert lexmill_bytes(*cmd, src).stdout == expected

    out = tmp_path / "out.txt"
    proc = lexmill_bytes(*cmd, src, "-o", out)
    assert proc.returncode == 0 and proc.stdout == b""
    # decompress says when its output may not be the original text; nothing else is said.
    changed = command == "decompress" and expected != data
    notes = [b"lexmill: note: decompress is not an exact inverse"] if changed else []
    assert [line[:49] for line in proc.stderr.splitlines()] == notes
    assert out.read_bytes() == expected


def test_compress_then_decompress_round_trip():
    text = b"We did this in order to make sure that it works\n"
    compressed = lexmill_bytes("compress", stdin=text).stdout
    assert compressed == b"We did this to ensure it works\n"
    assert lexmill_bytes("decompress", stdin=compressed).stdout == text


def _stats(text: str) -> dict[str, list[str]]:
    rows = {}
    for line in text.splitlines():
        parts = line.split()
        if parts and parts[0] in ("before", "after", "saved"):
            key = "saved %" if parts[:2] == ["saved", "%"] else parts[0]
            rows[key] = parts[2:] if key == "saved %" else parts[1:]
    return rows


@pytest.mark.parametrize("kind", ["words", "hf", "wordpiece"])
def test_compress_stats(tmp_path, kind, hf_raw, wordpiece_file):
    path = {"words": None, "hf": hf_raw, "wordpiece": wordpiece_file}[kind]
    options = [] if path is None else [f"--{kind}", path]
    model_count = oracle(kind, path)
    src = tmp_path / "prose.txt"
    src.write_bytes(PROSE)
    out_bytes = ref_compressor.compress(PROSE) + b"\n"
    before = (len(PROSE), model_count(PROSE))
    after = (len(out_bytes), model_count(out_bytes))

    to_stdout = lexmill_bytes("compress", "--squeeze-all", "--stats", *options, src)
    assert to_stdout.returncode == 0
    assert to_stdout.stdout == out_bytes  # the pipe carries the text only
    rows = _stats(to_stdout.stderr.decode())
    assert rows["before"] == [str(before[0]), str(before[1])]
    assert rows["after"] == [str(after[0]), str(after[1])]
    assert rows["saved"] == [str(before[0] - after[0]), str(before[1] - after[1])]
    assert rows["saved %"] == [
        f"{(before[i] - after[i]) * 100 / before[i]:.1f}%" if before[i] else "-" for i in (0, 1)
    ]

    out = tmp_path / "out.txt"
    to_file = lexmill_bytes("compress", "--squeeze-all", "--stats", *options, src, "-o", out)
    assert out.read_bytes() == out_bytes
    assert _stats(to_file.stdout.decode()) == rows
    assert b"before" not in to_file.stderr


@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_transform_failures(tmp_path, command):
    (tmp_path / "bad.txt").write_bytes(b"fine\nthen \xc3\x28")
    (tmp_path / "good.txt").write_text("as soon as possible")
    cases = [
        (["bad.txt"], EXIT_INPUT, "bad.txt: not valid UTF-8: byte 0xC3 at byte offset 10 (line 2)"),
        (["missing.txt"], EXIT_INPUT, "missing.txt: no such file or directory"),
        (["."], EXIT_INPUT, ".: is a directory"),
        (["good.txt", "-o", "no/such/dir/out"], EXIT_OUTPUT, "no/such/dir/out: cannot write"),
    ]
    if Path("/proc/self/mem").exists():
        cases.append((["/proc/self/mem"], EXIT_INPUT, "/proc/self/mem: cannot read"))
    for args, code, message in cases:
        proc = lexmill(command, *args, cwd=tmp_path)
        assert_clean_failure(proc, code, message)
        assert proc.stdout == ""
    proc = lexmill(command, stdin=b"x \xff", cwd=tmp_path)
    assert_clean_failure(proc, EXIT_INPUT, "<stdin>: not valid UTF-8: byte 0xFF at byte offset 2")


# --------------------------------------------------------------------------
# Version, help, entry points


def test_version():
    proc = lexmill("--version")
    assert proc.returncode == 0
    assert proc.stdout.strip() == f"lexmill {importlib.metadata.version('lexmill')}"


@pytest.mark.parametrize("command", [[], ["count"], ["compress"], ["decompress"]])
def test_help_has_examples_and_exit_codes(command):
    proc = lexmill(*command, "--help")
    assert proc.returncode == 0
    assert "examples:" in proc.stdout and "exit status:" in proc.stdout
    assert "141" in proc.stdout


def test_console_script_is_installed(tmp_path):
    (entry,) = importlib.metadata.entry_points(group="console_scripts", name="lexmill")
    assert entry.value == "lexmill.cli:main"
    script = Path(sysconfig.get_path("scripts")) / "lexmill"
    if not script.exists():
        pytest.skip(f"console script not installed beside this interpreter: {script}")
    (tmp_path / "w.txt").write_text("three little words")
    proc = subprocess.run([script, "count", "w.txt"], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0
    assert table(proc.stdout) == {"w.txt": (18, 3, "166.7")}


# --------------------------------------------------------------------------
# Counting in pieces gives the count of the whole text

# Bytes around which pre-tokens and words begin and end: the cut rule is tested hardest
# where line feeds sit next to blanks, letters, digits, apostrophes and underscores.
_PIECES = [
    b"a",
    b"Zq",
    b"7",
    b"'s",
    b"'",
    b" ",
    b"\n",
    b"\n\n",
    b"\t",
    b"_",
    b"!",
    b"\xc3\xa9",
    b"th",
]
_texts = st.lists(st.sampled_from(_PIECES), max_size=60).map(b"".join)


@settings(max_examples=400, deadline=None)
@given(data=_texts, size=st.integers(min_value=1, max_value=12))
def test_chunks_cut_only_between_pre_tokens(data, size):
    pieces = list(chunks(data, size))
    assert b"".join(pieces) == data
    assert all(pieces) or data == b""
    joined = [tok for piece in pieces for tok in ref_bpe.pre_tokenise(piece)]
    assert joined == ref_bpe.pre_tokenise(data)
    words = [w for piece in pieces for w in piece.split()]
    assert words == data.split()


@settings(max_examples=150, deadline=None)
@given(data=_texts, size=st.integers(min_value=1, max_value=12))
def test_counting_in_pieces_matches_the_engine(hf_raw_module, data, size):
    from lexmill._tokenizer import count

    for counter in hf_raw_module:
        assert count(counter, data) == counter.count(data)
        pieces = chunks(data, size)
        assert sum(counter.count(p) for p in pieces) == counter.count(data)


@pytest.fixture(scope="module")
def hf_raw_module(tmp_path_factory):
    import lexmill_core

    tmp = tmp_path_factory.mktemp("vocab")
    vocab = {c: i for i, c in enumerate("aZq7' \n\t!th")} | {"th": 20, "'s": 21}
    hf = write_hf_json(tmp / "v.json", vocab, ["t h", "' s"])
    wp = tmp / "vocab.txt"
    wp.write_bytes(b"a\nZq\n##a\n7\nth\n##th\n!")
    return [
        lexmill_core.BPETokenizer(),
        lexmill_core.BPETokenizer.from_hf_json(hf),
        lexmill_core.WordPieceTokenizer(str(wp)),
    ]


@pytest.mark.parametrize("name", ["email.txt", "code.txt"])
def test_count_of_large_real_files_matches_the_engine(name):
    # Both files are over 1 MiB, so the tool counts them in several pieces.
    path = DATA / "corpus" / name
    vocab = DATA / "gpt2" / "tokenizer.json"
    if not (path.is_file() and vocab.is_file()):
        pytest.skip("shared data not available")
    import lexmill_core

    data = path.read_bytes()
    assert len(list(chunks(data))) > 1
    expected = lexmill_core.BPETokenizer.from_hf_json(str(vocab)).count(data)
    proc = lexmill("count", "--json", "--hf", vocab, path)
    assert json.loads(proc.stdout)["files"][0]["tokens"] == expected
