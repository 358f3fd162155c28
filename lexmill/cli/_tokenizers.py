"""Choose and load the tokenizer the command line counts with.

Every tokenizer is built by the public constructors of ``lexmill.Tokenizer`` (from a
file's bytes, or from its path for a ``vocab.txt``), so the command line and the API
cannot read a file two ways: what ``--wordpiece vocab.txt`` counts is what
``Tokenizer.from_vocab_txt`` counts. Files are read once, with the API's bounded reader:
a second read would cost a parse of many megabytes and cannot work on a named pipe.
The whitespace word count of ``lexmill_core`` stays available as ``--words``.
"""

from __future__ import annotations

import argparse
import os
import re
import stat
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from lexmill.cli._output import shown
from lexmill.cli._types import Counter, CountRefused

if TYPE_CHECKING:
    from lexmill.cli._streams import Messages

DEFAULT_ENCODING = "o200k_base"

# What the engine raises for a text or a file it refuses: ValueError (refused pipelines,
# limits), RuntimeError (parse errors), IndexError, OverflowError. KeyError is an unknown
# model name.
_ENGINE_ERRORS = (RuntimeError, ValueError, IndexError, OverflowError)


class TokenizerLoadError(Exception):
    """The tokenizer could not be loaded; the message is the engine's or the system's."""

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

    def safe_cut(self, data: bytes | bytearray, start: int) -> int | None:
        return self.tokenizer.safe_cut(data, start)

    def count(self, data: bytes) -> int:
        # The pieces are checked UTF-8 already: the engine counts the bytes themselves,
        # which spares a str made only to be encoded back (a quarter of the time on text
        # that is not ASCII).
        try:
            return self.tokenizer._core.count_utf8(data)
        except _ENGINE_ERRORS as exc:
            raise CountRefused(str(exc) or type(exc).__name__) from None


class WordCounter:
    """Whitespace-separated words; the engine object is built where it is used."""

    def __init__(self) -> None:
        import lexmill_core

        self._core = lexmill_core.BPETokenizer()

    def count(self, data: bytes) -> int:
        try:
            return self._core.count(data)
        except _ENGINE_ERRORS as exc:
            raise CountRefused(str(exc) or type(exc).__name__) from None

    def __reduce__(self):  # noqa: ANN204
        return (WordCounter, ())


@dataclass
class LoadedTokenizer:
    """The tokenizer a command counts with, and how the user named it."""

    kind: str  # "encoding", "model", "tokenizer", "hf", "tiktoken", "wordpiece" or "words"
    name: str | None
    path: str | None
    counter: Counter
    notes: list[str] = field(default_factory=list)

    encoding: str | None = None  # the encoding a model name or encoding alias stands for

    def describe(self) -> dict[str, object]:
        # "name" is what the user gave (an encoding, a model, a file), so that a report
        # says which of several tokenizer.json files it counted with; "encoding" is what
        # a model or alias resolved to.
        return {"kind": self.kind, "name": self.name, "encoding": self.encoding, "path": self.path}


@dataclass(frozen=True)
class Choice:
    """What the tokenizer options ask for; at most one of the sources is set."""

    encoding: str | None = None
    model: str | None = None
    tokenizer: str | None = None
    hf: str | None = None
    tiktoken: str | None = None
    pattern: str | None = None
    wordpiece: str | None = None
    cased: bool = False
    words: bool = False

    @property
    def any(self) -> bool:
        return any(
            (
                self.encoding,
                self.model,
                self.tokenizer,
                self.hf,
                self.tiktoken,
                self.wordpiece,
                self.words,
            )
        )


def _message(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    if isinstance(exc, KeyError) and exc.args:
        return str(exc.args[0])
    return str(exc) or type(exc).__name__


def _stem(path: str) -> str:
    return os.path.basename(path).split(".")[0] or "custom"


def _build(path: str, build: Callable[[], Any], *, is_file: bool = True) -> Any:
    """Runs a constructor, turning what a bad file or name causes into TokenizerLoadError."""
    if is_file and os.path.isdir(path):
        raise TokenizerLoadError(path, "is a directory")
    try:
        return build()
    except UnicodeDecodeError as exc:
        raise TokenizerLoadError(
            path, f"not valid UTF-8: {exc.reason} at byte {exc.start}"
        ) from None
    except OSError as exc:
        raise TokenizerLoadError(path, f"cannot read: {_message(exc)}") from None
    except (*_ENGINE_ERRORS, KeyError, MemoryError) as exc:
        raise TokenizerLoadError(path, _message(exc)) from None


def _tiktoken_pattern(path: str, pattern: str | None) -> str:
    from lexmill._exact import pattern_from_file_name

    if pattern is None:
        pattern = pattern_from_file_name(path)
    if pattern is None:
        raise TokenizerLoadError(
            path,
            "cannot tell the pre-tokenizer from the file name; give --pattern with the "
            "encoding whose pre-tokenizer the file was made for: o200k_base, cl100k_base "
            "or r50k_base (only these three are built in)",
        )
    return pattern


# A file given to the wrong option fails deep in the wrong parser ("vocab.txt has no
# [UNK] token" for a tokenizer.json); its kind is plain from its first bytes, so the
# message names the option that takes it.
def _wrong_kind(path: str, option: str) -> None:
    # Only a regular file is peeked at: what is read from a pipe (``--hf <(...)``) would
    # be gone for the loader, and a device such as /dev/zero is the size limit's to refuse.
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return
        with open(path, "rb") as f:
            head = f.read(4096).lstrip(b"\xef\xbb\xbf \t\r\n")
    except OSError:
        return  # the loader reports it
    if head.startswith(b"{") and option != "--hf":
        raise TokenizerLoadError(
            path, f"is a JSON file, not what {option} takes: a tokenizer.json goes with --hf"
        )
    if head and not head.startswith(b"{") and option == "--hf":
        first = head.split(b"\n", 1)[0]
        if re.fullmatch(rb"[A-Za-z0-9+/]+={0,2} [0-9]+\r?", first):
            hint = "it reads like a .tiktoken rank file: use --tiktoken"
        else:
            hint = "a BERT vocab.txt goes with --wordpiece, a .tiktoken file with --tiktoken"
        raise TokenizerLoadError(path, f"is not a tokenizer.json (not JSON); {hint}")


# How a command-line user picks an encoding when a model name is unknown.
_PICK_ENCODING = "count with --encoding NAME, or with the model's own tokenizer.json via --hf"


def load(choice: Choice) -> LoadedTokenizer:
    import lexmill
    from lexmill._exact import read_tokenizer_file

    if choice.words:
        return LoadedTokenizer("words", None, None, WordCounter())
    if choice.tokenizer is not None:
        path = choice.tokenizer
        tok = _build(
            path,
            lambda: lexmill.Tokenizer.from_bytes(
                read_tokenizer_file(path),
                name=_stem(path),
                pattern=choice.pattern,
                file_name=path,
            ),
        )
        return LoadedTokenizer("tokenizer", path, path, ExactCounter(tok))
    if choice.hf is not None:
        hf = choice.hf
        _wrong_kind(hf, "--hf")
        tok = _build(
            hf,
            lambda: lexmill.Tokenizer.from_hf_json_bytes(read_tokenizer_file(hf), name=_stem(hf)),
        )
        return LoadedTokenizer("hf", hf, hf, ExactCounter(tok))
    if choice.tiktoken is not None:
        path = choice.tiktoken
        _wrong_kind(path, "--tiktoken")
        tok = _build(
            path,
            lambda: lexmill.Tokenizer.from_tiktoken_bytes(
                read_tokenizer_file(path),
                _tiktoken_pattern(path, choice.pattern),
                name=_stem(path),
            ),
        )
        return LoadedTokenizer("tiktoken", path, path, ExactCounter(tok))
    if choice.wordpiece is not None:
        path = choice.wordpiece
        _wrong_kind(path, "--wordpiece")
        tok = _build(
            path,
            lambda: lexmill.Tokenizer.from_vocab_txt(
                path, lowercase=not choice.cased, name=_stem(path)
            ),
        )
        try:
            tok.token_to_id("[UNK]")
        except KeyError:
            # The API loads such a vocabulary, as the peer does, and fails on the first
            # word it cannot split; a count over many files should fail before it starts.
            raise TokenizerLoadError(
                path, "vocab.txt has no [UNK] token, which a word without pieces becomes"
            ) from None
        return LoadedTokenizer("wordpiece", path, path, ExactCounter(tok))
    if choice.model is not None:
        from lexmill.models import encoding_name_for_model

        model = choice.model
        _build(model, lambda: encoding_name_for_model(model, _PICK_ENCODING), is_file=False)
        tok = _build(model, lambda: lexmill.encoding_for_model(model), is_file=False)
        return LoadedTokenizer("model", model, None, ExactCounter(tok), encoding=tok.name)
    name = choice.encoding or DEFAULT_ENCODING
    tok = _build(name, lambda: lexmill.get_encoding(name), is_file=False)
    return LoadedTokenizer("encoding", name, None, ExactCounter(tok), encoding=tok.name)


def load_or_report(choice: Choice, msg: Messages) -> LoadedTokenizer | None:
    """The tokenizer, or None once the reason it cannot be loaded has been said."""
    try:
        tok = load(choice)
    except TokenizerLoadError as exc:
        msg.say(f"cannot load tokenizer {shown(exc.path)}: {exc}")
        return None
    for note in tok.notes:
        msg.say(note)
    return tok


# --------------------------------------------------------------------------
# Options


def add_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        f"tokenizer (at most one; default: --encoding {DEFAULT_ENCODING}, as GPT-4o counts)"
    )
    exclusive = group.add_mutually_exclusive_group()
    exclusive.add_argument(
        "--encoding",
        metavar="NAME",
        help="a named encoding: o200k_base, cl100k_base, r50k_base (or gpt2)",
    )
    exclusive.add_argument(
        "--model",
        metavar="NAME",
        help="the encoding of an OpenAI model, e.g. gpt-4o or gpt-4",
    )
    exclusive.add_argument(
        "--tokenizer",
        metavar="FILE",
        help="any tokenizer file, its kind read from the content: a tokenizer.json, a "
        "Tekken tekken.json, a SentencePiece .model, a .tiktoken rank file (with --pattern "
        "unless its name is standard) or a BERT vocab.txt",
    )
    exclusive.add_argument(
        "--hf",
        metavar="TOKENIZER_JSON",
        help="a HuggingFace tokenizer.json: counts as the tokenizers library does",
    )
    exclusive.add_argument(
        "--tiktoken",
        metavar="FILE",
        help="a .tiktoken rank file; the pre-tokenizer comes from a standard file name "
        "(o200k_base.tiktoken) or --pattern",
    )
    exclusive.add_argument(
        "--wordpiece",
        metavar="VOCAB_TXT",
        help="a BERT vocab.txt: counts as BertWordPieceTokenizer does (lowercased unless --cased)",
    )
    exclusive.add_argument(
        "--words", action="store_true", help="count whitespace-separated words, no model"
    )
    group.add_argument(
        "--pattern",
        metavar="NAME",
        help="with --tiktoken: the encoding whose pre-tokenizer the file uses (o200k_base, "
        "cl100k_base or r50k_base)",
    )
    group.add_argument(
        "--cased", action="store_true", help="with --wordpiece: a cased vocabulary, no lowercasing"
    )


def choice_of(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Choice:
    """The tokenizer options as a Choice; option pairs that do not fit are usage errors."""
    if args.pattern is not None and args.tiktoken is None and args.tokenizer is None:
        parser.error("--pattern goes with --tiktoken or --tokenizer")
    if args.cased and args.wordpiece is None:
        parser.error("--cased goes with --wordpiece")
    return Choice(
        encoding=args.encoding,
        model=args.model,
        tokenizer=args.tokenizer,
        hf=args.hf,
        tiktoken=args.tiktoken,
        pattern=args.pattern,
        wordpiece=args.wordpiece,
        cased=args.cased,
        words=args.words,
    )
