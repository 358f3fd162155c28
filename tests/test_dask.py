"""Counting on a real Dask cluster (two worker processes): totals equal the local count."""

from __future__ import annotations

import contextlib
import json
import os
import pickle
import socket
import threading

import pytest
from cli_run import DATA, EXIT_CLUSTER, EXIT_USAGE, lexmill

distributed = pytest.importorskip("distributed")
dask_bag = pytest.importorskip("dask.bag")

import lexmill as lm  # noqa: E402
from lexmill.dask import count_bag, count_column, count_files  # noqa: E402

TEXTS = [
    "Hello, world!",
    "",
    "<|endoftext|> is text here",
    "日本語のテキストと English words\n\n  indented",
    "x" * 5000,
]


@pytest.fixture(scope="module")
def cluster():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as c,
        distributed.Client(c) as client,
    ):
        yield c, client


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("texts")
    paths = []
    for i, text in enumerate(TEXTS):
        path = root / f"{i}.txt"
        path.write_text(text, encoding="utf-8")
        paths.append(str(path))
    bad = root / "bad.txt"
    bad.write_bytes(b"ok \xff")
    return root, paths, str(bad)


@pytest.mark.parametrize("encoding", ["o200k_base", "cl100k_base", "r50k_base"])
def test_bag_of_texts(cluster, encoding):
    tok = lm.get_encoding(encoding)
    bag = dask_bag.from_sequence(TEXTS * 3, npartitions=4)
    counts = count_bag(bag, tok).compute()
    assert counts == [tok.count_ordinary(t) for t in TEXTS * 3]


def test_bag_of_files_and_the_command_line(cluster, files):
    _, paths, bad = files
    tok = lm.get_encoding("o200k_base")
    rows = count_files(dask_bag.from_sequence([*paths, bad], npartitions=3), tok).compute()
    assert [r["tokens"] for r in rows[:-1]] == [tok.count_ordinary(t) for t in TEXTS]
    assert rows[-1]["error"].startswith("not valid UTF-8")

    c, _ = cluster
    local = lexmill("count", "--json", *paths)
    remote = lexmill("count", "--json", "--scheduler", c.scheduler_address, *paths)
    assert remote.returncode == local.returncode == 0, remote.stderr
    assert json.loads(remote.stdout) == json.loads(local.stdout)
    assert json.loads(local.stdout)["total"]["tokens"] == sum(map(tok.count_ordinary, TEXTS))


def test_cluster_run_reports_failures_like_a_local_run(cluster, files):
    root, paths, bad = files
    c, _ = cluster
    args = ["count", paths[0], bad, str(root / "missing.txt")]
    local = lexmill(*args)
    remote = lexmill(*args[:1], "--scheduler", c.scheduler_address, *args[1:])
    assert (remote.returncode, remote.stdout, remote.stderr) == (
        local.returncode,
        local.stdout,
        local.stderr,
    )


def test_text_column_of_a_dataframe(cluster):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    tok = lm.get_encoding("cl100k_base")
    frame = dd.from_pandas(pd.DataFrame({"text": TEXTS * 4, "n": range(20)}), npartitions=3)
    counts = count_column(frame["text"], tok).compute()
    assert counts.tolist() == [tok.count_ordinary(t) for t in TEXTS * 4]


def test_file_based_tokenizers_travel_to_workers(cluster):
    path = DATA / "hf" / "cl100k-llama3.json"
    if not path.is_file():
        pytest.skip("shared data not available")
    tok = lm.Tokenizer.from_file(path)
    assert pickle.loads(pickle.dumps(tok)).count("hello world") == tok.count("hello world")
    bag = dask_bag.from_sequence(TEXTS, npartitions=2)
    assert count_bag(bag, tok).sum().compute() == sum(tok.count(t) for t in TEXTS)


def test_unreachable_scheduler_is_one_clear_message(files):
    _, paths, _ = files
    proc = lexmill("count", "--scheduler", "tcp://127.0.0.1:9", paths[0])
    assert proc.returncode == EXIT_CLUSTER
    assert proc.stderr.startswith("lexmill: cannot reach the Dask scheduler at tcp://127.0.0.1:9")
    assert "Traceback" not in proc.stderr and proc.stdout == ""


def test_missing_values_of_a_column_count_as_nothing(cluster):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    tok = lm.get_encoding("o200k_base")
    values = ["a few words", None, float("nan"), pd.NA, "", "x"]
    for dtype in (object, "string"):
        frame = dd.from_pandas(
            pd.DataFrame({"text": pd.Series(values, dtype=dtype)}), npartitions=2
        )
        counts = count_column(frame["text"], tok).compute()
        assert counts.tolist() == [tok.count("a few words"), 0, 0, 0, 0, 1]


@pytest.mark.parametrize(
    ("address", "message"),
    [
        ("localhost", "is not a scheduler address"),
        ("nonsense", "is not a scheduler address"),
        ("", "is not a scheduler address"),
        ("tcp://", "is not a scheduler address"),
        ("tcp://127.0.0.1:99999", "is not a scheduler address"),
        ("127.0.0.1:8786/x", "is not a scheduler address"),
        ("foo://bar", "over tcp:// only"),
        ("tls://127.0.0.1:9", "over tcp:// only"),
        ("inproc://x", "over tcp:// only"),
        ("ucx://127.0.0.1:9", "over tcp:// only"),
    ],
)
def test_a_malformed_scheduler_address_is_a_usage_error(files, address, message):
    _, paths, _ = files
    proc = lexmill("count", "--scheduler", address, paths[0])
    assert proc.returncode == EXIT_USAGE, proc.stderr
    assert message in proc.stderr and "Traceback" not in proc.stderr
    assert proc.stderr.splitlines()[-1].startswith("lexmill count: error: --scheduler: ")
    assert proc.stdout == ""


def _stranger(kind: str) -> tuple[socket.socket, threading.Event]:
    """A local server that accepts connections and either says nothing or answers as a
    web server does; it stops when the event is set."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.2)
    stop = threading.Event()
    held = []

    def serve() -> None:
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            held.append(conn)
            if kind == "http":
                conn.settimeout(5)
                with contextlib.suppress(OSError):
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        for conn in held:
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return server, stop


@pytest.mark.parametrize("kind", ["silent", "http"])
def test_a_port_that_is_no_scheduler_fails_instead_of_hanging(files, kind):
    _, paths, _ = files
    server, stop = _stranger(kind)
    try:
        port = server.getsockname()[1]
        proc = lexmill("count", "--scheduler", f"127.0.0.1:{port}", paths[0])
    finally:
        stop.set()
        server.close()
    assert proc.returncode == EXIT_CLUSTER, proc.stderr
    assert proc.stderr.startswith(
        f"lexmill: cannot reach the Dask scheduler at tcp://127.0.0.1:{port}"
    )
    assert len(proc.stderr.splitlines()) == 1
    assert "Traceback" not in proc.stderr and proc.stdout == ""


def test_workers_count_the_files_the_user_named(tmp_path, monkeypatch):
    # Workers started in another folder hold a different notes.txt there: a relative
    # name must not reach them as it was given.
    elsewhere = tmp_path / "elsewhere"
    here = tmp_path / "here"
    elsewhere.mkdir()
    here.mkdir()
    (elsewhere / "notes.txt").write_text("a decoy with many more words than the real file\n")
    (here / "notes.txt").write_text("the real file\n")
    (here / "sub").mkdir()
    (here / "sub" / "more.txt").write_text("found by a walk\n")
    monkeypatch.chdir(elsewhere)
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None
    ) as c:
        args = ["count", "--json", "notes.txt", "sub"]
        local = lexmill(*args, cwd=here)
        remote = lexmill(*args[:1], "--scheduler", c.scheduler_address, *args[1:], cwd=here)
    assert remote.returncode == local.returncode == 0, remote.stderr
    assert json.loads(remote.stdout) == json.loads(local.stdout)
    assert [f["file"] for f in json.loads(local.stdout)["files"]] == [
        "notes.txt",
        os.path.join("sub", "more.txt"),
    ]
