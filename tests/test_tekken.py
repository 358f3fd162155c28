"""Tekken files (Mistral NeMo, Small, Pixtral) against mistral-common's Tekkenizer.

The real file's ids are compared on the corpora, on generated text of every Unicode
category and on every code point in three contexts; small files written here pin what the
loader accepts (every version the peer knows, with and without a special-token list) and
what it refuses.
"""

from __future__ import annotations

import base64
import functools
import json
import pickle
import random
from pathlib import Path

import pytest
from conftest import data_file

import lexmill
from lexmill import _engine

tekken = pytest.importorskip("mistral_common.tokens.tokenizers.tekken")
base = pytest.importorskip("mistral_common.tokens.tokenizers.base")
ucd = pytest.importorskip("unicodedata2")

CORPORA = ["mixed", "email", "code"]


@functools.cache
def real_path() -> Path:
    return data_file("sp", "tekken-240911.json")


@functools.cache
def ours() -> lexmill.Tokenizer:
    return lexmill.Tokenizer.from_file(real_path())


@functools.cache
def peer():
    return tekken.Tekkenizer.from_file(str(real_path()))


def peer_ids(text: str, tok=None) -> list[int]:
    return (tok or peer()).encode(text, bos=False, eos=False)


def assert_same_ids(expected: list[int], got: list[int]) -> None:
    if got == expected:
        return
    i = next(
        (k for k, (a, b) in enumerate(zip(expected, got, strict=False)) if a != b),
        min(len(expected), len(got)),
    )
    near = ours().decode_bytes(expected[max(0, i - 5) : i + 5])
    pytest.fail(
        f"ids differ at token {i} near {near!r}: peer {expected[i : i + 5]}, ours {got[i : i + 5]}"
    )


def check(text: str) -> None:
    expected = peer_ids(text)
    assert_same_ids(expected, ours().encode(text))
    assert ours().count(text) == len(expected)
    assert ours().decode(expected) == peer().decode(expected)


# --------------------------------------------------------------------------
# The real file


@pytest.mark.parametrize("corpus", CORPORA)
def test_corpus_ids_match_whole_and_per_line(corpus: str) -> None:
    text = data_file("corpus", f"{corpus}.txt").read_text(encoding="utf-8")
    check(text)
    lines = text.splitlines(keepends=True)
    expected = [peer_ids(line) for line in lines]
    assert ours().encode_batch(lines, num_threads=4) == expected
    assert ours().count_batch(lines, num_threads=4) == [len(ids) for ids in expected]


@functools.cache
def code_points_by_category() -> dict[str, list[int]]:
    groups: dict[str, list[int]] = {}
    for cp in range(0x110000):
        if not 0xD800 <= cp < 0xE000:
            groups.setdefault(ucd.category(chr(cp)), []).append(cp)
    return groups


BLANKS = [" ", "  ", "\t", "\n", "\r\n", " \n ", "\u3000", "\xa0", "\x85", "\u2028", "   \n\n"]


def test_generated_text_of_every_category() -> None:
    rng = random.Random("tekken-categories")
    groups = code_points_by_category()
    everything = [cp for members in groups.values() for cp in members[:50]]
    for category, members in sorted(groups.items()):
        for _ in range(3):
            parts = [rng.choice(BLANKS)]
            for _ in range(300):
                pool = members if rng.random() < 0.6 else everything
                run = "".join(chr(rng.choice(pool)) for _ in range(rng.randint(1, 6)))
                parts.append(run)
                if rng.random() < 0.4:
                    parts.append(rng.choice(BLANKS))
            parts.append(rng.choice(BLANKS))
            text = "".join(parts)
            expected = peer_ids(text)
            assert ours().encode(text) == expected, category
            assert ours().decode(expected) == peer().decode(expected)


@pytest.mark.parametrize("context", ["{c}", " {c}z", "A{c}1\n"])
def test_every_code_point_in_context(context: str) -> None:
    cps = [cp for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
    text = "".join(context.format(c=chr(cp)) for cp in cps)
    expected = peer_ids(text)
    assert_same_ids(expected, ours().encode(text))
    assert ours().decode(expected) == peer().decode(expected)


def test_special_token_text_is_ordinary_text() -> None:
    names = [peer().id_to_piece(i) for i in range(peer().num_special_tokens)]
    text = " ".join(names) + "".join(names[:40])
    expected = peer_ids(text)
    assert min(expected) >= 1000
    for allowed in ((), "all", {"[INST]"}):
        assert ours().encode(text, allowed_special=allowed) == expected
    assert ours().count(text) == len(expected)
    assert ours().encode_batch([text, "[INST]"]) == [expected, peer_ids("[INST]")]


def test_vocabulary_matches_the_peer() -> None:
    tok, p = ours(), peer()
    assert tok.n_vocab == p.n_words == 131072
    for i in range(1000, p.n_words):
        assert tok.id_to_token(i) == p.id_to_byte_piece(i)
    specials = tok.special_tokens
    assert len(specials) == 1000
    for i in range(1000):
        name = p.id_to_piece(i)
        assert specials[name] == i
        assert tok.id_to_token(i) == name.encode()
        assert tok.token_to_id(name) == i
    # special ids decode to their text, as the peer's KEEP policy gives them
    ids = [1, 3, *peer_ids(" hi"), 4, 2, 999]
    assert tok.decode(ids) == p.decode(ids, special_token_policy=base.SpecialTokenPolicy.KEEP)
    with pytest.raises(KeyError):
        tok.id_to_token(131072)


# Short strings start a fresh text each, so every alternative is tried at a text start and
# against the end of the text (the blank lookahead) far more often than inside a corpus.
SHORT_ALPHABET = (
    "aszAZSTLDK\u212a\u017f\u0130\u01c5\u02b0\u4e2d\u0627\u1e9e\u0301\u0903\u20dd"
    "07\u0663\u2167\u00bd \t\n\r\x0b\x85\xa0\u2028\u3000'/_.!-\u20ac\U0001f600\x00\u200d"
)


def test_random_short_strings_split_as_both_regex_engines_do() -> None:
    import tiktoken
    import tokenizers

    from lexmill import _testing

    pattern = _engine.split_pattern("tekken")
    doc = json.loads(real_path().read_text(encoding="utf-8"))
    ranks = {base64.b64decode(e["token_bytes"]): e["rank"] for e in doc["vocab"][:130072]}
    enc = tiktoken.Encoding("tekken", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
    whole = tiktoken.Encoding("whole", pat_str=r"(?s:.+)", mergeable_ranks=ranks, special_tokens={})
    onig = tokenizers.pre_tokenizers.Split(tokenizers.Regex(pattern), behavior="isolated")
    rng = random.Random("tekken-short")

    def char() -> str:
        if rng.random() < 0.7:
            return rng.choice(SHORT_ALPHABET)
        cp = rng.randrange(0x110000 if rng.random() < 0.5 else 0x3000)
        return "?" if 0xD800 <= cp < 0xE000 else chr(cp)

    for _ in range(50_000):
        text = "".join(char() for _ in range(rng.randint(1, 12)))
        pieces = _testing._pretokenize("tekken", text)
        assert pieces == [p for p, _ in onig.pre_tokenize_str(text)], text
        ids = [i for piece in pieces for i in whole.encode_ordinary(piece)]
        assert ids == enc.encode_ordinary(text), text


def test_pickle_keeps_special_text_ordinary() -> None:
    tok = pickle.loads(pickle.dumps(ours()))
    assert tok == ours()
    text = "[INST] hello </s>"
    assert tok.encode(text) == peer_ids(text)


# --------------------------------------------------------------------------
# Small files: what the loader accepts and refuses

PATTERN = _engine.split_pattern("tekken")
MERGES = [b"he", b"ll", b"hell", b"hello", b" w", b"or", b" wor", b"ld", b" world", b"[I", b"NS"]


def small_doc(
    version: str = "v3",
    *,
    specials: list[str] | None = None,
    n_special: int = 1000,
    extra_ranks: int = 0,
) -> dict:
    tokens = [bytes([b]) for b in range(256)] + MERGES
    vocab = [
        {"rank": i, "token_bytes": base64.b64encode(t).decode(), "token_str": None}
        for i, t in enumerate(tokens)
    ]
    doc = {
        "config": {
            "pattern": PATTERN,
            "num_vocab_tokens": len(vocab),
            "default_vocab_size": len(vocab) - extra_ranks + n_special,
            "default_num_special_tokens": n_special,
            "version": version,
        },
        "vocab": vocab,
    }
    if specials is not None:
        doc["special_tokens"] = [
            {"rank": i, "token_str": s, "is_control": True} for i, s in enumerate(specials)
        ]
    return doc


def write(tmp_path: Path, doc: object, name: str = "tekken.json") -> Path:
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
    return path


SAMPLES = ["hello world", "[INST] hello</s> <SPECIAL_7>", "Hello  World\n\n 123 héllo", ""]
LISTED = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[X]"]


@pytest.mark.parametrize(
    ("version", "specials", "n_special"),
    [
        ("v1", None, 1000),
        ("v2", None, 1000),
        ("v3", None, 1000),
        ("v7", None, 20),
        ("v7", LISTED, 10),
        ("v11", LISTED, 1000),
        ("v13", LISTED, 6),
        ("v15", LISTED, 100),
    ],
)
def test_small_files_match_the_peer(
    tmp_path: Path, version: str, specials: list[str] | None, n_special: int
) -> None:
    path = write(tmp_path, small_doc(version, specials=specials, n_special=n_special))
    p = tekken.Tekkenizer.from_file(str(path))
    tok = lexmill.Tokenizer.from_file(path)
    assert tok.n_vocab == p.n_words
    assert tok.special_tokens == {p.id_to_piece(i): i for i in range(p.num_special_tokens)}
    for text in SAMPLES:
        assert tok.encode(text) == peer_ids(text, p), text


def test_unused_ranks_are_left_out(tmp_path: Path) -> None:
    path = write(tmp_path, small_doc(extra_ranks=3))
    p = tekken.Tekkenizer.from_file(str(path))
    tok = lexmill.Tokenizer.from_file(path)
    assert tok.n_vocab == p.n_words
    for text in SAMPLES:
        assert tok.encode(text) == peer_ids(text, p)
    with pytest.raises(KeyError):
        tok.token_to_id(b"[I")


def edited(edit) -> dict:
    doc = small_doc()
    edit(doc)
    return doc


def set_config(key: str, value: object):
    return lambda d: d["config"].__setitem__(key, value)


REFUSED = [
    (edited(set_config("version", "v99")), "unsupported Tekken version: v99"),
    (edited(lambda d: d["config"].pop("version")), "config has no version"),
    (edited(set_config("pattern", r"\w+|\s+")), "unsupported pre-tokenizer pattern"),
    (edited(set_config("mode", "x")), "unsupported config option: mode"),
    (edited(set_config("default_vocab_size", 2000)), "but vocab has 267 entries"),
    (edited(set_config("default_num_special_tokens", -1)), "default_num_special_tokens is not"),
    (small_doc(n_special=10), "20 special tokens, more than default_num_special_tokens"),
    (small_doc(n_special=1 << 30), "above the engine's limit of 1048576"),
    (edited(set_config("default_vocab_size", 10)), r"default_num_special_tokens \(1000\) is above"),
    (edited(set_config("version", "v13")), "a v13 file must list its special_tokens"),
    (edited(lambda d: d.__setitem__("special_tokens", [{"token_str": "<s>"}] * 2)), "twice"),
    (edited(lambda d: d.__setitem__("special_tokens", [{"rank": 0}])), "has no token_str"),
    (edited(lambda d: d["vocab"][3].pop("token_bytes")), "vocab entry 3 has no token_bytes"),
    (edited(lambda d: d["vocab"][4].__setitem__("token_bytes", "!!")), "vocab entry 4: token_"),
    (edited(lambda d: d["vocab"][5].__setitem__("rank", 9)), "vocab entry 5 has rank 9"),
    (edited(lambda d: d["vocab"][6].__setitem__("rank", "6")), "rank is not a whole number"),
    (edited(lambda d: d["vocab"].__setitem__(7, [])), "vocab entry 7 is not an object"),
    (edited(lambda d: d["vocab"].append(d["vocab"][100])), "entry 267 has rank 100"),
    (
        edited(lambda d: d["vocab"][260].__setitem__("token_bytes", d["vocab"][40]["token_bytes"])),
        "duplicate token",
    ),
    (edited(lambda d: d.pop("vocab") and d.__setitem__("vocab", {})), "vocab is not a list"),
    (edited(lambda d: d.__setitem__("image", [[[]]] * 3)), None),  # other members are skipped
]


@pytest.mark.parametrize(("doc", "message"), REFUSED)
def test_malformed_files_are_refused(tmp_path: Path, doc: dict, message: str | None) -> None:
    path = write(tmp_path, doc)
    if message is None:
        assert lexmill.Tokenizer.from_file(path).encode("hello") == [1000 + 259]
        return
    with pytest.raises(ValueError, match=message):
        lexmill.Tokenizer.from_file(path)
    with pytest.raises(ValueError, match=message):
        _engine.Tokenizer.from_tekken("t", path.read_bytes())


def test_truncated_and_deep_files_are_refused(tmp_path: Path) -> None:
    text = json.dumps(small_doc())
    with pytest.raises(ValueError, match="not valid JSON"):
        _engine.Tokenizer.from_tekken("t", text[: len(text) // 2].encode())
    deep = text[:-1] + ', "audio": ' + "[" * 100 + "]" * 100 + "}"
    with pytest.raises(ValueError, match="nested deeper than 64"):
        _engine.Tokenizer.from_tekken("t", deep.encode())


def test_kind_is_read_from_the_content(tmp_path: Path) -> None:
    # A Tekken file under any .json name, a tokenizer.json with a stray config member.
    path = write(tmp_path, small_doc(), "tokenizer.json")
    tok = lexmill.Tokenizer.from_file(path)
    assert tok.encode("hello [INST]") == peer_ids("hello [INST]", tekken.Tekkenizer.from_file(path))
    with pytest.raises(ValueError, match="special tokens"):
        lexmill.Tokenizer.from_file(write(tmp_path, small_doc()), pattern="o200k_base")
    assert lexmill.Tokenizer.from_tekken_bytes(path.read_bytes()) == tok
