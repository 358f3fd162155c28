"""Counting on a real Dask cluster (two worker processes): totals equal the local count."""

from __future__ import annotations

import json
import pickle

import pytest
from cli_run import DATA, lexmill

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
    assert proc.returncode == 1
    assert proc.stderr.startswith("lexmill: cannot reach the Dask scheduler at tcp://127.0.0.1:9")
    assert "Traceback" not in proc.stderr and proc.stdout == ""
