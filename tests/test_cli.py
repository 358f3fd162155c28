"""The lexmill command-line tool, run as a user runs it: as a separate process."""

from __future__ import annotations

import base64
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
from cli_run import (  # noqa: E402
    BYTE_LEVEL_NOTE,
    DATA,
    ENV,
    EXIT_BROKEN_PIPE,
    EXIT_INPUT,
    EXIT_OUTPUT,
    EXIT_TOKENIZER,
    EXIT_USAGE,
    LEXMILL,
    assert_clean_failure,
    lexmill,
    lexmill_bytes,
    table,
)
from conftest import write_hf_json, write_tiktoken
from hypothesis import given, settings
from hypothesis import strategies as st

from lexmill.cli._inputs import chunks  # noqa: E402

# --------------------------------------------------------------------------
# Fixture vocabularies, small enough to reason about; the counts they must give come
# from the peer libraries (tokenizers, tiktoken) loading the very same files.

_TRAINING = ["the thing is nothing", "Things, in THE end: it's nothing at all", "caf\u00e9 !"]


@pytest.fixture
def hf_bpe(tmp_path: Path) -> str:
    """A small byte-level BPE tokenizer.json, trained and saved by the tokenizers library."""
    tokenizers = pytest.importorskip("tokenizers")
    from tokenizers import decoders, models, pre_tokenizers, trainers

    tok = tokenizers.Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=300, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False
    )
    tok.train_from_iterator(_TRAINING * 20, trainer)
    path = tmp_path / "bpe.json"
    tok.save(str(path))
    return str(path)


TINY_MERGES = [b"th", b"the", b"in", b"ing", b" t", b" the"]


@pytest.fixture
def tiktoken_file(tmp_path: Path) -> str:
    entries = [(bytes([b]), b) for b in range(256)]
    entries += [(tok, 256 + i) for i, tok in enumerate(TINY_MERGES)]
    return write_tiktoken(tmp_path / "tiny.tiktoken", entries)


@pytest.fixture
def wordpiece_file(tmp_path: Path) -> str:
    path = tmp_path / "vocab.txt"
    vocab = [b"[PAD]", b"[UNK]", b"[CLS]", b"[SEP]", b"[MASK]", b"the", b"thing", b"##s"]
    path.write_bytes(b"\n".join([*vocab, b"no", b"##thing", b"is", b",", b"in", b"'", b"it"]))
    return str(path)


def oracle(kind: str, tokenizer: str | None):
    """count(bytes) of the peer library loading the same tokenizer."""
    if kind == "words":
        return lambda data: len(ref_bpe.naive_word_count(data))
    if kind == "hf":
        tokenizers = pytest.importorskip("tokenizers")
        peer = tokenizers.Tokenizer.from_file(tokenizer)
        return lambda data: len(peer.encode(data.decode(), add_special_tokens=False).ids)
    if kind == "wordpiece":
        tokenizers = pytest.importorskip("tokenizers")
        from tokenizers import models, normalizers, pre_tokenizers

        vocab = {t: i for i, t in enumerate(Path(tokenizer).read_text().splitlines())}
        peer = tokenizers.Tokenizer(models.WordPiece(vocab, unk_token="[UNK]"))
        peer.normalizer = normalizers.BertNormalizer(lowercase=True)
        peer.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
        peer.add_special_tokens([t for t in vocab if t.startswith("[")])
        return lambda data: len(peer.encode(data.decode(), add_special_tokens=False).ids)
    tiktoken = pytest.importorskip("tiktoken")
    if kind == "tiktoken":
        ranks = {}
        for line in Path(tokenizer).read_bytes().splitlines():
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
        enc = tiktoken.Encoding(
            "tiny", pat_str=GPT2_PATTERN, mergeable_ranks=ranks, special_tokens={}
        )
    else:
        enc = peer_encoding(kind)
    return lambda data: len(enc.encode_ordinary(data.decode()))


GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def peer_encoding(name: str):
    """tiktoken's Encoding for a named encoding, built offline."""
    pytest.importorskip("tiktoken")
    import peer_tiktoken

    return peer_tiktoken.oracle(name)


@pytest.fixture(params=["o200k_base", "words", "hf", "tiktoken", "wordpiece"])
def tokenizer(request, hf_bpe, tiktoken_file, wordpiece_file) -> tuple[list[str], object]:
    """(command-line options, peer count) for each way of counting."""
    kind = request.param
    options = {
        "o200k_base": [],
        "words": ["--words"],
        "hf": ["--hf", hf_bpe],
        "tiktoken": ["--tiktoken", tiktoken_file, "--pattern", "r50k_base"],
        "wordpiece": ["--wordpiece", wordpiece_file],
    }[kind]
    path = options[1] if len(options) > 1 else None
    return options, oracle(kind, path)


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
    assert doc["tokenizer"]["kind"] == (options[0][2:] if options else "encoding")
    assert doc["tokenizer"]["name"] == ("o200k_base" if not options else doc["tokenizer"]["name"])


def test_count_single_file_has_no_total_row(tmp_path, texts):
    rows = table(lexmill("count", "one.txt", cwd=tmp_path).stdout)
    assert list(rows) == ["one.txt"]


@pytest.mark.parametrize("args", [["-"], []], ids=["dash", "implicit"])
def test_count_reads_standard_input(args):
    text = b"the quick  brown\tfox\njumps\n"
    proc = lexmill("count", "--words", *args, stdin=text)
    assert proc.returncode == 0, proc.stderr
    assert table(proc.stdout) == {"<stdin>": (len(text), 5, f"{5000 / len(text):.1f}")}


def test_count_stdin_among_files(tmp_path, texts):
    proc = lexmill(
        "count", "--words", "--json", "one.txt", "-", "two.txt", stdin=b"a b c", cwd=tmp_path
    )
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

    proc = lexmill("count", "--words", "--json", "tree", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    names = [os.path.relpath(f["file"], "tree") for f in doc["files"]]
    assert names == ["A.txt", "a/b/c.txt", "a/z.md", "b.txt"]
    assert [f["tokens"] for f in doc["files"]] == [4, 3, 1, 2]
    assert [os.path.relpath(s["file"], "tree") for s in doc["skipped"]] == ["image.bin"]
    assert [s["reason"] for s in doc["skipped"]] == ["binary"]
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
    # Offsets are the file's own, byte-order mark included.
    "bom.txt": (b"\xef\xbb\xbfab\n\xff", "byte 0xFF at byte offset 6 (line 2)"),
    # A sequence cut by the 1 MiB read block is whole again; the bad byte is far on.
    "late.txt": (
        b"x" + b"\xc3\xa9" * (1 << 19) + b"\xe2\x82\xac" * 5 + b"\x80",
        "byte 0x80 at byte offset 1048592 (line 1)",
    ),
}


@pytest.mark.parametrize("name", BAD_UTF8)
def test_count_reports_text_that_is_not_utf8(tmp_path, name):
    data, where = BAD_UTF8[name]
    (tmp_path / name).write_bytes(data)
    (tmp_path / "good.txt").write_text("fine words")
    proc = lexmill("count", "--words", name, "good.txt", cwd=tmp_path)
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
    proc = lexmill("count", "--words", "good.txt", operand, cwd=tmp_path)
    assert_clean_failure(proc, EXIT_INPUT, message)
    assert table(proc.stdout) == {"good.txt": (10, 2, "200.0")}

    as_json = lexmill("count", "--words", "--json", "good.txt", operand, cwd=tmp_path)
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
        ("--hf", "broken.json", b'{"model": {"vocab": ', "is not valid JSON: "),
        ("--hf", "empty.json", b"", "is not valid JSON: "),
        ("--hf", "nomerges.json", b'{"model": {"vocab": {}}}', "BPE without merges"),
        ("--hf", "badid.json", b'{"model": {"vocab": {"a": "x"}}}', 'the id of "a" is not an'),
        ("--hf", "absent.json", None, "cannot read: No such file or directory"),
        ("--tiktoken", "rank.tiktoken", b"YQ== x1\n", "rank is not a decimal number"),
        ("--tiktoken", "nothing.tiktoken", b"\n\n", "holds no tokens"),
        ("--tiktoken", "absent.tiktoken", None, "cannot read: No such file or directory"),
        ("--tiktoken", "custom.tiktoken", b"YQ== 0\n", "give --pattern"),
        ("--wordpiece", "blank.txt", b"\n\n", "vocab.txt is empty"),
        ("--wordpiece", "nounk.txt", b"a\nb\n", "has no [UNK] token"),
        ("--wordpiece", "absent.txt", None, "cannot read: No such file or directory"),
        ("--encoding", "o300k", None, "unknown encoding 'o300k'; known encodings: cl100k_base"),
        ("--model", "gpt-0", None, "no encoding is known for model 'gpt-0'"),
    ],
)
def test_bad_tokenizer_file_shows_the_engine_message(tmp_path, option, name, content, message):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    (tmp_path / "good.txt").write_text("words")
    extra = ["--pattern", "r50k_base"] if name in ("rank.tiktoken", "nothing.tiktoken") else []
    for args in (
        ["count", option, name, *extra, "good.txt"],
        ["compress", "--stats", option, name, *extra],
    ):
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
        (["compress", "a", "b"], "takes one input, got 2"),
    ],
)
def test_usage_errors(args, message):
    # one line that says what is wrong, and where to read more; no usage block
    proc = lexmill(*args)
    assert_clean_failure(proc, EXIT_USAGE, message, "--help')")
    assert len(proc.stderr.splitlines()) == 1
    assert "usage:" not in proc.stderr


def test_count_without_input_on_a_terminal_is_a_usage_error():
    pty = pytest.importorskip("pty")
    leader, follower = pty.openpty()
    try:
        proc = subprocess.run(
            [*LEXMILL, "count"],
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
            [*LEXMILL, *args],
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
        f"'{sys.executable}' -P -m lexmill compress big.txt | head -c 5; "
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
# Counts are the model's own: no note saying otherwise


def test_exact_counts_come_without_notes(tmp_path, texts, tokenizer):
    options, _ = tokenizer
    proc = lexmill("count", *options, *texts, cwd=tmp_path)
    assert proc.returncode == 0
    assert proc.stderr == ""


@pytest.mark.parametrize(
    ("file", "encoding"),
    [("gpt2/tokenizer.json", None), ("hf/gpt2.json", "r50k_base"), ("gpt4o/tokenizer.json", None)],
)
def test_real_tokenizer_files(file, encoding):
    path = DATA / file
    if not path.is_file():
        pytest.skip(f"shared data not available: {path}")
    text = b"hello world, caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n  x"
    # A vocabulary and merges with no pipeline around them merge the text as it is
    # spelled, as the peer does.
    proc = lexmill("count", "--json", "--hf", path, "-", stdin=text)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "" and BYTE_LEVEL_NOTE not in proc.stderr
    tokens = json.loads(proc.stdout)["files"][0]["tokens"]
    tokenizers = pytest.importorskip("tokenizers")
    peer = tokenizers.Tokenizer.from_file(str(path))
    assert tokens == len(peer.encode(text.decode(), add_special_tokens=False).ids)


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


@pytest.mark.parametrize("kind", ["o200k_base", "words", "hf", "wordpiece"])
def test_compress_stats(tmp_path, kind, hf_bpe, wordpiece_file):
    path = {"o200k_base": None, "words": None, "hf": hf_bpe, "wordpiece": wordpiece_file}[kind]
    options = ["--words"] if kind == "words" else [] if path is None else [f"--{kind}", path]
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
    proc = subprocess.run(
        [script, "count", "--words", "w.txt"], cwd=tmp_path, capture_output=True, text=True
    )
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
    from lexmill.cli._counting import count_bytes as count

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


@pytest.mark.parametrize("name", ["email.txt", "code.txt", "mixed.txt"])
@pytest.mark.parametrize("encoding", ["o200k_base", "cl100k_base", "r50k_base"])
def test_count_of_large_real_files_matches_the_peer(name, encoding):
    # The files are over 1 MiB, so the tool counts them in several pieces, on threads.
    path = DATA / "corpus" / name
    if not path.is_file():
        pytest.skip("shared data not available")
    data = path.read_bytes()
    assert len(list(chunks(data))) > 1 or len(data) < 2 << 20
    expected = len(peer_encoding(encoding).encode_ordinary(data.decode()))
    for jobs in ("1", "2"):
        proc = lexmill("count", "--json", "--encoding", encoding, "-j", jobs, path)
        assert json.loads(proc.stdout)["files"][0]["tokens"] == expected
