"""The per-call methods of Tokenizer go to the engine directly when called plainly; every
call, plain or not, must behave as the Python method they stand in for."""

from __future__ import annotations

import inspect
import pickle
import sys

import pytest

import lexmill
from lexmill._exact import Tokenizer

METHODS = ("encode", "count", "encode_ordinary", "count_ordinary")

TEXT = "hello <|endoftext|> world"

# (method, positional args after self, keywords); the plain shapes take the short way
CALLS = [
    ("encode", ("hello world",), {}),
    ("encode", (TEXT,), {}),  # a disallowed special token: ValueError
    ("encode", (TEXT,), {"allowed_special": "all"}),
    ("encode", (TEXT,), {"allowed_special": {"<|endoftext|>"}, "disallowed_special": ()}),
    ("encode", (TEXT,), {"disallowed_special": ()}),
    ("encode", (TEXT,), {"add_special_tokens": False, "disallowed_special": ()}),
    ("encode", ("x",), {"add_special_tokens": True}),  # ValueError: no post-processor
    ("encode", ("x",), {"add_special_tokens": 0}),  # falsy but not False: the long way
    ("encode", ("x",), {"allowed_special": 5}),  # TypeError from the engine
    ("encode", ("x",), {"bogus": 1}),
    ("encode", ("x", ()), {}),
    ("encode", (), {"text": "x"}),
    ("encode", (), {}),
    ("encode", (b"bytes",), {}),
    ("encode", (5,), {}),
    ("encode", ("\ud800",), {}),
    ("count", ("hello world",), {}),
    ("count", (TEXT,), {}),
    ("count", (TEXT,), {"allowed_special": "all"}),
    ("count", (TEXT,), {"disallowed_special": (), "add_special_tokens": False}),
    ("count", ("x",), {"add_special_tokens": True}),
    ("count", ("x",), {"allowed_special": "all", "allowed_special2": 1}),
    ("encode_ordinary", (TEXT,), {}),
    ("encode_ordinary", (TEXT,), {"allowed_special": "all"}),
    ("encode_ordinary", (), {"text": TEXT}),
    ("count_ordinary", (TEXT,), {}),
    ("count_ordinary", (None,), {}),
]


def outcome(f, *args, **kwargs):
    try:
        return ("ok", f(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the outcome is compared, whatever it is
        return (type(e), str(e))


@pytest.mark.parametrize(("method", "args", "kwargs"), CALLS)
def test_every_call_shape_behaves_as_the_python_method(method, args, kwargs) -> None:
    tok = lexmill.get_encoding("o200k_base")
    python_method = inspect.unwrap(Tokenizer.__dict__[method])
    expected = outcome(python_method, tok, *args, **kwargs)
    assert outcome(getattr(tok, method), *args, **kwargs) == expected
    bound = getattr(tok, method)  # taken first, called later
    assert outcome(bound, *args, **kwargs) == expected
    assert outcome(getattr(Tokenizer, method), tok, *args, **kwargs) == expected


def test_subclasses_and_odd_receivers_take_the_python_method() -> None:
    class Counting(Tokenizer):
        __slots__ = ("calls",)

        def count(self, text, **kwargs):  # type: ignore[override]
            self.calls += 1
            return super().count(text, **kwargs)

    base = lexmill.get_encoding("cl100k_base")
    sub = Counting(base._core)
    sub.calls = 0
    assert sub.count("hello world") == base.count("hello world")
    assert sub.calls == 1
    assert sub.encode("hello world") == base.encode("hello world")
    with pytest.raises(AttributeError):
        Tokenizer.encode(object(), "x")
    empty = Tokenizer.__new__(Tokenizer)  # no _core set
    with pytest.raises(AttributeError):
        empty.encode("x")


def test_the_methods_keep_their_names_docs_and_signatures() -> None:
    tok = lexmill.get_encoding("o200k_base")
    for name in METHODS:
        method = getattr(Tokenizer, name)
        python_method = inspect.unwrap(method)
        assert method.__name__ == name
        assert method.__qualname__ == f"Tokenizer.{name}"
        assert method.__doc__ == python_method.__doc__
        assert inspect.signature(method) == inspect.signature(python_method)
        assert inspect.signature(getattr(tok, name)) == inspect.signature(
            python_method.__get__(tok)
        )
        assert repr(method) == repr(python_method)
    assert pickle.loads(pickle.dumps(tok)).encode("hello") == tok.encode("hello")


def test_plain_calls_hold_no_references() -> None:
    tok = lexmill.get_encoding("o200k_base")
    text = "a line of text, " * 3
    allowed = {"<|endoftext|>"}
    before = (sys.getrefcount(text), sys.getrefcount(allowed), sys.getrefcount(tok))
    for _ in range(1000):
        tok.encode(text, allowed_special=allowed)
        tok.count(text, disallowed_special=())
        tok.encode_ordinary(text)
        tok.count_ordinary(text)
    assert (sys.getrefcount(text), sys.getrefcount(allowed), sys.getrefcount(tok)) == before
