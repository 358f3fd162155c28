"""Choose and load the tokenizer the command line counts with.

Counts are the model's own: named encodings, ``.tiktoken`` files and ``tokenizer.json``
pipelines go through the model-exact engine (``lexmill.Tokenizer``). A bare BERT
``vocab.txt`` is turned into the pipeline that ``tokenizers``' ``BertWordPieceTokenizer``
builds around it, so it counts exactly as that does. Every tokenizer file is read once:
a second read would cost a parse of many megabytes and cannot work on a named pipe.
The whitespace word count of ``lexmill_core`` stays available as ``--words``.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, Protocol

from lexmill._inputs import chunks

DEFAULT_ENCODING = "o200k_base"

# The special tokens BertWordPieceTokenizer registers when the vocabulary has them.
_BERT_SPECIALS = ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")


class Counter(Protocol):
    def count(self, arg0: bytes, /) -> int: ...


class TokenizerLoadError(Exception):
    """The engine refused a tokenizer; the message is the engine's own."""

    def __init__(self, path: str, message: str) -> None:
        self.path = path
        super().__init__(message)


class ExactCounter:
    """Counts UTF-8 pieces with a model-exact tokenizer, special-token text as plain text.

    A file that spells ``<|endoftext|>`` is billed as that text, not as the control
    token, and must not make the count fail. Picklable: it travels to Dask workers.
    """

    def __init__(self, tokenizer) -> None:  # noqa: ANN001 - lexmill.Tokenizer
        self.tokenizer = tokenizer

    def count(self, data: bytes) -> int:
        return self.tokenizer.count_ordinary(data.decode("utf-8"))


class WordCounter:
    """Whitespace-separated words; the engine object is built where it is used."""

    def __init__(self) -> None:
        import lexmill_core

        self._core = lexmill_core.BPETokenizer()

    def count(self, data: bytes) -> int:
        return self._core.count(data)

    def __reduce__(self):  # noqa: ANN204
        return (WordCounter, ())


@dataclass
class Tokenizer:
    kind: str  # "encoding", "model", "hf", "tiktoken", "wordpiece" or "words"
    name: str | None
    path: str | None
    counter: Counter
    notes: list[str] = field(default_factory=list)

    def describe(self) -> dict[str, object]:
        return {"kind": self.kind, "name": self.name, "path": self.path}


# Failures arrive as ValueError (unknown names, refused pipelines), RuntimeError (the
# engine's parse errors), KeyError (unknown model), OSError or MemoryError.
_LOAD_ERRORS = (RuntimeError, ValueError, KeyError, IndexError, OverflowError, MemoryError, OSError)


def _message(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    if isinstance(exc, KeyError) and exc.args:
        return str(exc.args[0])
    return str(exc) or type(exc).__name__


def _read(path: str) -> bytes:
    if os.path.isdir(path):
        raise TokenizerLoadError(path, "is a directory")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as exc:
        raise TokenizerLoadError(path, f"cannot read: {_message(exc)}") from None


def _stem(path: str) -> str:
    return os.path.basename(path).split(".")[0] or "custom"


def bert_pipeline(vocab_txt: bytes, *, lowercase: bool) -> bytes:
    """The tokenizer.json that BertWordPieceTokenizer(vocab.txt) saves, as bytes."""
    vocab: dict[str, int] = {}
    for i, line in enumerate(vocab_txt.decode("utf-8").splitlines()):
        vocab[line.rstrip("\r")] = i  # a repeated line takes its last index, as there
    if not any(vocab):
        raise ValueError("vocab.txt is empty")
    if "[UNK]" not in vocab:
        raise ValueError("vocab.txt has no [UNK] token, which a word without pieces becomes")
    added: list[dict[str, object]] = [
        {
            "id": vocab[tok],
            "content": tok,
            "single_word": False,
            "lstrip": False,
            "rstrip": False,
            "normalized": False,
            "special": True,
        }
        for tok in _BERT_SPECIALS
        if tok in vocab
    ]
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": sorted(added, key=lambda t: vocab[str(t["content"])]),
        "normalizer": {
            "type": "BertNormalizer",
            "clean_text": True,
            "handle_chinese_chars": True,
            "strip_accents": None,
            "lowercase": lowercase,
        },
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": None,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {
            "type": "WordPiece",
            "unk_token": "[UNK]",
            "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": vocab,
        },
    }
    return json.dumps(doc, ensure_ascii=False).encode("utf-8")


@dataclass(frozen=True)
class Choice:
    """What the tokenizer options ask for; at most one of the sources is set."""

    encoding: str | None = None
    model: str | None = None
    hf: str | None = None
    tiktoken: str | None = None
    pattern: str | None = None
    wordpiece: str | None = None
    cased: bool = False
    words: bool = False


def load(choice: Choice) -> Tokenizer:
    import lexmill

    if choice.words:
        return Tokenizer("words", None, None, WordCounter())
    if choice.hf is not None:
        hf = choice.hf
        data = _read(hf)
        tok = _exact(hf, lambda: lexmill.Tokenizer.from_hf_json_bytes(data, name=_stem(hf)))
        return Tokenizer("hf", tok.name, hf, ExactCounter(tok))
    if choice.tiktoken is not None:
        path = choice.tiktoken
        pattern = choice.pattern
        data = _read(path)
        if pattern is None:
            stem = _stem(path)
            if stem not in lexmill.list_encoding_names() and stem != "gpt2":
                raise TokenizerLoadError(
                    path,
                    "cannot tell the pre-tokenizer from the file name; give --pattern (an "
                    "encoding name such as o200k_base, cl100k_base or r50k_base, or a regex)",
                )
            pattern = stem
        tok = _exact(
            path, lambda: lexmill.Tokenizer.from_tiktoken_bytes(data, pattern, name=_stem(path))
        )
        return Tokenizer("tiktoken", tok.name, path, ExactCounter(tok))
    if choice.wordpiece is not None:
        path = choice.wordpiece
        data = _read(path)
        tok = _exact(
            path,
            lambda: lexmill.Tokenizer.from_hf_json_bytes(
                bert_pipeline(data, lowercase=not choice.cased), name=_stem(path)
            ),
        )
        return Tokenizer("wordpiece", tok.name, path, ExactCounter(tok))
    if choice.model is not None:
        model = choice.model
        tok = _exact(model, lambda: lexmill.encoding_for_model(model))
        return Tokenizer("model", tok.name, None, ExactCounter(tok))
    name = choice.encoding or DEFAULT_ENCODING
    tok = _exact(name, lambda: lexmill.get_encoding(name))
    return Tokenizer("encoding", tok.name, None, ExactCounter(tok))


def _exact(what: str, build: Callable[[], Any]) -> Any:
    try:
        return build()
    except UnicodeDecodeError as exc:
        raise TokenizerLoadError(
            what, f"not valid UTF-8: {exc.reason} at byte {exc.start}"
        ) from None
    except _LOAD_ERRORS as exc:
        raise TokenizerLoadError(what, _message(exc)) from None


def count(counter: Counter, data: bytes, progress: Callable[[int], object] | None = None) -> int:
    """Count the tokens of ``data`` piece by piece; the sum equals one whole count."""
    total = 0
    for piece in chunks(data):
        total += counter.count(piece)
        if progress is not None:
            progress(len(piece))
    return total
