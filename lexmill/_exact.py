"""The model-exact tokenizer: ``Tokenizer``, ``get_encoding`` and ``encoding_for_model``.

The surface follows tiktoken's ``Encoding`` so that code written for it can switch
with a changed import; the work happens in the native module ``lexmill._engine``,
which releases the interpreter lock for every long call. Named encodings load
from the files shipped in the package, once per process.
"""

from __future__ import annotations

import errno
import functools
import io
import json
import os
import re
import stat
import threading
from collections.abc import Collection, Iterable, Sequence
from importlib import resources
from typing import Any, Literal

from lexmill import _engine, budgets, chat
from lexmill.models import ENCODING_ALIASES, ENCODINGS, encoding_name_for_model

AllowedSpecial = Literal["all"] | Collection[str]

_NO_SPECIALS: frozenset[str] = frozenset()


class Tokenizer:
    """A tokenizer that gives the ids a model sees.

    Get one with :func:`get_encoding`, :func:`encoding_for_model` or
    :meth:`Tokenizer.from_file`. It is immutable and safe to share between threads.
    """

    # _budget: token lengths and pipeline facts for the budget methods, made on first use.
    __slots__ = ("_core", "_builtin", "_budget")

    def __init__(self, core: _engine.Tokenizer, *, builtin: bool = False) -> None:
        self._core = core
        self._builtin = builtin
        self._budget: Any = None

    # -- construction -----------------------------------------------------------

    @classmethod
    def from_file(
        cls,
        path: str | os.PathLike[str],
        pattern: str | None = None,
        *,
        special_tokens: dict[str, int] | None = None,
        name: str | None = None,
    ) -> Tokenizer:
        """Load a ``tokenizer.json`` (byte-level BPE or WordPiece), a Tekken ``tekken.json``,
        a ``.tiktoken`` rank file or a BERT ``vocab.txt`` (with :meth:`from_vocab_txt`'s
        defaults).

        A Tekken file (Mistral NeMo, Small, Pixtral; told from a tokenizer.json by its
        content) gives the ids of mistral-common's ``Tekkenizer.encode(text, bos=False,
        eos=False)``: its special tokens (ids below 1000) decode and have ids, but text
        that spells one is always ordinary text, whatever ``allowed_special`` says.

        A ``.json`` file carries its own pipeline and gives the ids of the
        ``tokenizers`` library (``encode(text, add_special_tokens=False)``): its added
        tokens are always recognised in the text, so ``allowed_special`` and
        ``disallowed_special`` do not apply to it, and ``pattern`` must be left out.

        ``pattern`` is the pre-tokenizer: an encoding name (``"cl100k_base"``,
        ``"o200k_base"``, ``"r50k_base"``/``"gpt2"``) or that encoding's regex. Left
        out, it is taken from a standard file name such as ``o200k_base.tiktoken``.
        ``special_tokens`` defaults to those of the named encoding (none for a regex).
        """
        fs_path = os.fspath(path)
        if os.path.isdir(fs_path):
            raise IsADirectoryError(f"is a directory: {os.fsdecode(fs_path)!r}")
        os.stat(fs_path)  # FileNotFoundError/PermissionError as Python gives them
        stem = _stem(fs_path)
        if os.fsdecode(fs_path).lower().endswith(".txt"):
            if pattern is not None or special_tokens is not None:
                raise ValueError("a vocab.txt takes no pattern or special tokens")
            return cls.from_vocab_txt(fs_path, name=name)
        if os.fsdecode(fs_path).lower().endswith(".model"):
            if pattern is not None or special_tokens is not None:
                raise ValueError("a SentencePiece model carries its own pattern and special tokens")
            return cls.from_sentencepiece_bytes(read_tokenizer_file(fs_path), name=name or stem)
        if os.fsdecode(fs_path).lower().endswith(".json"):
            if pattern is not None or special_tokens is not None:
                raise ValueError("a tokenizer.json carries its own pattern and special tokens")
            return cls(_engine.Tokenizer.from_json_file(name or stem, os.fsencode(fs_path)))
        if pattern is None:
            pattern = pattern_from_file_name(fs_path)
            if pattern is None:
                if not _looks_like_ranks(fs_path):
                    raise ValueError(
                        f"{os.fsdecode(fs_path)!r} is not a tokenizer file: from_file takes a "
                        "tokenizer.json, a .tiktoken rank file (a base64 token and its rank "
                        "on each line) or a BERT vocab.txt"
                    )
                raise ValueError(
                    f"cannot tell the pre-tokenizer pattern of {os.fsdecode(fs_path)!r} from "
                    "its name; pass pattern= (an encoding name such as 'cl100k_base', "
                    "'o200k_base' or 'r50k_base', or its regex)"
                )
        split, default_specials = _split(pattern)
        specials = default_specials if special_tokens is None else dict(special_tokens)
        core = _engine.Tokenizer.from_tiktoken_file(
            name or stem, os.fsencode(fs_path), split, specials
        )
        return cls(core)

    @classmethod
    def from_tiktoken_bytes(
        cls,
        data: bytes,
        pattern: str,
        *,
        special_tokens: dict[str, int] | None = None,
        name: str = "custom",
    ) -> Tokenizer:
        """Build from the contents of a ``.tiktoken`` file held in memory."""
        split, default_specials = _split(pattern)
        specials = default_specials if special_tokens is None else dict(special_tokens)
        return cls(_engine.Tokenizer.from_tiktoken(name, bytes(data), split, specials))

    @classmethod
    def from_hf_json_bytes(cls, data: bytes, *, name: str = "custom") -> Tokenizer:
        """Build from the contents of a ``tokenizer.json`` file held in memory."""
        return cls(_engine.Tokenizer.from_hf_json(name, bytes(data)))

    @classmethod
    def from_sentencepiece_bytes(cls, data: bytes, *, name: str = "custom") -> Tokenizer:
        """Build from the contents of a SentencePiece ``.model`` file (BPE or Unigram).

        Gives the ids of the ``sentencepiece`` library's ``encode(text)`` (no BOS or
        EOS): its normalizer and model as the file describes them. Text that spells a
        control piece such as ``<s>`` is ordinary text, as sentencepiece reads it; the
        control and unknown pieces are the :attr:`special_tokens`, for decoding.
        """
        return cls(_engine.Tokenizer.from_sentencepiece(name, bytes(data)))

    @classmethod
    def from_tekken_bytes(cls, data: bytes, *, name: str = "custom") -> Tokenizer:
        """Build from the contents of a Tekken ``tekken.json`` file held in memory."""
        return cls(_engine.Tokenizer.from_tekken(name, bytes(data)))

    @classmethod
    def from_vocab_txt(
        cls,
        path: str | os.PathLike[str],
        *,
        lowercase: bool = True,
        strip_accents: bool | None = None,
        clean_text: bool = True,
        handle_chinese_chars: bool = True,
        unk_token: str = "[UNK]",
        continuing_subword_prefix: str = "##",
        max_input_chars_per_word: int = 100,
        sep_token: str = "[SEP]",
        cls_token: str = "[CLS]",
        pad_token: str = "[PAD]",
        mask_token: str = "[MASK]",
        name: str | None = None,
    ) -> Tokenizer:
        """Load a BERT-family ``vocab.txt`` (one token a line, the line number its id).

        Gives the ids of ``tokenizers``' ``BertWordPieceTokenizer`` built with the same
        options: ``strip_accents=None`` follows ``lowercase``; a word longer than
        ``max_input_chars_per_word`` characters, or one that cannot be split completely,
        is ``unk_token``. The special tokens found in the vocabulary are split out of
        the text, and ``add_special_tokens=True`` puts ``cls_token`` and ``sep_token``
        around it when both are in the vocabulary. ``continuing_subword_prefix`` serves
        both the model and the decoder.
        """
        fs_path = os.fspath(path)
        if os.path.isdir(fs_path):
            raise IsADirectoryError(f"is a directory: {os.fsdecode(fs_path)!r}")
        return cls.from_vocab_txt_bytes(
            read_tokenizer_file(fs_path),
            lowercase=lowercase,
            strip_accents=strip_accents,
            clean_text=clean_text,
            handle_chinese_chars=handle_chinese_chars,
            unk_token=unk_token,
            continuing_subword_prefix=continuing_subword_prefix,
            max_input_chars_per_word=max_input_chars_per_word,
            sep_token=sep_token,
            cls_token=cls_token,
            pad_token=pad_token,
            mask_token=mask_token,
            name=name or _stem(fs_path),
        )

    @classmethod
    def from_vocab_txt_bytes(
        cls,
        data: bytes,
        *,
        lowercase: bool = True,
        strip_accents: bool | None = None,
        clean_text: bool = True,
        handle_chinese_chars: bool = True,
        unk_token: str = "[UNK]",
        continuing_subword_prefix: str = "##",
        max_input_chars_per_word: int = 100,
        sep_token: str = "[SEP]",
        cls_token: str = "[CLS]",
        pad_token: str = "[PAD]",
        mask_token: str = "[MASK]",
        name: str = "custom",
    ) -> Tokenizer:
        """Build from the contents of a ``vocab.txt`` held in memory, as :meth:`from_vocab_txt`."""
        if max_input_chars_per_word < 0:
            raise ValueError("max_input_chars_per_word must not be negative")
        vocab = _read_vocab_txt(data)
        if not any(vocab):
            raise ValueError("vocab.txt is empty")
        document = _bert_document(
            vocab,
            lowercase=lowercase,
            strip_accents=strip_accents,
            clean_text=clean_text,
            handle_chinese_chars=handle_chinese_chars,
            unk_token=unk_token,
            prefix=continuing_subword_prefix,
            max_chars=max_input_chars_per_word,
            specials=(pad_token, unk_token, cls_token, sep_token, mask_token),
            cls_token=cls_token,
            sep_token=sep_token,
        )
        return cls(_engine.Tokenizer.from_hf_json(name, document))

    @classmethod
    def from_bytes(
        cls,
        data: bytes,
        *,
        name: str = "custom",
        pattern: str | None = None,
        file_name: str | os.PathLike[str] | None = None,
    ) -> Tokenizer:
        """Build from the contents of any tokenizer file this package reads, its kind told
        from the content: a ``tokenizer.json``, a Tekken ``tekken.json``, a SentencePiece
        ``.model``, a ``.tiktoken`` rank file or a BERT ``vocab.txt`` (with
        :meth:`from_vocab_txt`'s defaults).

        A ``.tiktoken`` file needs its pre-tokenizer: ``pattern`` (an encoding name), or
        the standard name in ``file_name`` (``o200k_base.tiktoken``), as for
        :meth:`from_file`.
        """
        data = bytes(data)
        kind = _kind_of(data)
        if kind != "tiktoken" and pattern is not None:
            raise ValueError(f"pattern is for a .tiktoken rank file, and this is a {kind}")
        if kind == "json":
            return cls(_engine.Tokenizer.from_json(name, data))
        if kind == "sentencepiece":
            return cls.from_sentencepiece_bytes(data, name=name)
        if kind == "vocab.txt":
            return cls.from_vocab_txt_bytes(data, name=name)
        if pattern is None and file_name is not None:
            pattern = pattern_from_file_name(file_name)
        if pattern is None:
            raise ValueError(
                "cannot tell the pre-tokenizer pattern of a .tiktoken rank file without a "
                "standard file name; pass pattern= (an encoding name such as 'cl100k_base', "
                "'o200k_base' or 'r50k_base')"
            )
        return cls.from_tiktoken_bytes(data, pattern, name=name)

    # -- encoding ---------------------------------------------------------------

    def encode(
        self,
        text: str,
        *,
        allowed_special: AllowedSpecial = _NO_SPECIALS,
        disallowed_special: AllowedSpecial = "all",
        add_special_tokens: bool = False,
    ) -> list[int]:
        """Token ids of ``text``.

        Text that spells a special token raises ``ValueError`` unless the token is in
        ``allowed_special`` (then it becomes its id) or left out of
        ``disallowed_special`` (then it is encoded as ordinary text).
        ``add_special_tokens`` puts the ids that the file's post-processor adds around
        the text (``[CLS]`` and ``[SEP]`` for BERT), as ``tokenizers`` does.
        """
        ids = self._core.encode(text, allowed_special, disallowed_special)
        if add_special_tokens:
            before, after = self._wrap()
            return [*before, *ids, *after]
        return ids

    def encode_to_numpy(
        self,
        text: str,
        *,
        allowed_special: AllowedSpecial = _NO_SPECIALS,
        disallowed_special: AllowedSpecial = "all",
    ) -> Any:
        """:meth:`encode` as a numpy ``int32`` array, built without a Python list (numpy
        must be installed; it is not a dependency of lexmill)."""
        return self._core.encode_to_numpy(text, allowed_special, disallowed_special)

    def encode_ordinary(self, text: str) -> list[int]:
        """Token ids of ``text`` with special tokens encoded as ordinary text."""
        return self._core.encode(text, (), ())

    def count(
        self,
        text: str,
        *,
        allowed_special: AllowedSpecial = _NO_SPECIALS,
        disallowed_special: AllowedSpecial = "all",
        add_special_tokens: bool = False,
    ) -> int:
        """``len(encode(text, ...))`` without building the list."""
        extra = self._wrap_count() if add_special_tokens else 0
        return self._core.count(text, allowed_special, disallowed_special) + extra

    def safe_cut(self, data: bytes | bytearray | memoryview, start: int = 0) -> int | None:
        """A place to cut UTF-8 ``data`` so that the counts of the two sides add up to
        the count of the whole: the first such byte offset whose line feed (a cut
        follows one) is at or after ``start``, or ``None`` if ``data`` has none.

        The rule is this tokenizer's own (its pre-tokenizer, prefix blank and added
        tokens decide it); a pipeline that keeps the whole text one piece has no cut.
        A cut is only given where ``data`` holds enough text after it to judge it, so
        text arriving in blocks may be searched again once more of it has come.
        """
        cut = self._core.safe_cut(data, start)
        return None if cut < 0 else cut

    def count_ordinary(self, text: str) -> int:
        """``len(encode_ordinary(text))`` without building the list."""
        return self._core.count(text, (), ())

    def encode_batch(
        self,
        texts: Iterable[str],
        *,
        num_threads: int | None = None,
        allowed_special: AllowedSpecial = _NO_SPECIALS,
        disallowed_special: AllowedSpecial = "all",
        add_special_tokens: bool = False,
    ) -> list[list[int]]:
        """``[encode(t) for t in texts]``, spread over native threads (default: one per core)."""
        wrap = self._wrap() if add_special_tokens else None
        out = self._core.encode_batch(
            texts, allowed_special, disallowed_special, _threads(num_threads)
        )
        if wrap is not None:
            before, after = wrap
            out = [[*before, *ids, *after] for ids in out]
        return out

    def encode_ordinary_batch(
        self, texts: Iterable[str], *, num_threads: int | None = None
    ) -> list[list[int]]:
        return self._core.encode_batch(texts, (), (), _threads(num_threads))

    def count_batch(
        self,
        texts: Iterable[str],
        *,
        num_threads: int | None = None,
        allowed_special: AllowedSpecial = _NO_SPECIALS,
        disallowed_special: AllowedSpecial = "all",
        add_special_tokens: bool = False,
    ) -> list[int]:
        """``[count(t) for t in texts]``, spread over native threads."""
        extra = self._wrap_count() if add_special_tokens else 0
        counts = self._core.count_batch(
            texts, allowed_special, disallowed_special, _threads(num_threads)
        )
        return [n + extra for n in counts] if extra else counts

    def _wrap(self) -> tuple[list[int], list[int]]:
        wrap = self._core.special_wrap()
        if wrap is None:
            raise ValueError(
                f"{self.name!r} has no post-processor whose special tokens lexmill knows "
                "(add_special_tokens is read from BERT-style files)"
            )
        return wrap

    def _wrap_count(self) -> int:
        before, after = self._wrap()
        return len(before) + len(after)

    # -- decoding ---------------------------------------------------------------

    def decode_bytes(self, tokens: Sequence[int]) -> bytes:
        """The bytes of the tokens; an unknown id raises ``KeyError``."""
        return self._core.decode_bytes(tokens)

    def decode(self, tokens: Sequence[int], errors: str = "replace") -> str:
        """The text of the tokens; bytes that are not UTF-8 follow ``errors``."""
        return self._core.decode_bytes(tokens).decode("utf-8", errors)

    def decode_batch(self, batch: Iterable[Sequence[int]], *, errors: str = "replace") -> list[str]:
        return [self.decode(tokens, errors) for tokens in batch]

    def decode_bytes_batch(self, batch: Iterable[Sequence[int]]) -> list[bytes]:
        return [self._core.decode_bytes(tokens) for tokens in batch]

    # -- budgets ----------------------------------------------------------------
    # Special-token text counts as ordinary text here (a file's added tokens are still
    # recognised, as in count): these methods measure text, they do not build prompts.

    def encode_with_offsets(self, text: str | bytes) -> tuple[list[int], list[int]]:
        """Ids of ``text`` and each token's start: characters for ``str``, bytes for
        ``bytes``. A token that starts inside a character starts where it does, as in
        tiktoken's ``decode_with_offsets``."""
        return budgets.encode_with_offsets(self, text)

    def decode_with_offsets(self, tokens: Sequence[int]) -> tuple[str, list[int]]:
        """The text of ``tokens`` and the character where each starts, as tiktoken's."""
        return budgets.decode_with_offsets(self, list(tokens))

    def truncate(self, text: str, max_tokens: int, *, side: str = "end", marker: str = "") -> str:
        """The longest prefix (``side="end"``), suffix (``"start"``) or both ends around
        ``marker`` (``"middle"``) of ``text`` whose own count, marker included, is at
        most ``max_tokens``. Reads only as much of ``text`` as the answer needs."""
        return budgets.truncate(self, text, max_tokens, side=side, marker=marker)

    def split(
        self, text: str, max_tokens: int, *, overlap: int = 0, prefer: str = "paragraph"
    ) -> list[budgets.Chunk]:
        """``Chunk(text, start, end, tokens)`` pieces that tile ``text``, each counting at
        most ``max_tokens``; each repeats about ``overlap`` tokens of the one before, and
        ends at a ``prefer`` boundary (``"paragraph"``, ``"line"``, ``"sentence"`` or
        ``"token"``) when one lies in the last quarter of the budget."""
        return budgets.split(self, text, max_tokens, overlap=overlap, prefer=prefer)

    def within_limit(self, text: str | bytes, max_tokens: int) -> int | None:
        """The count of ``text`` if it is at most ``max_tokens``, else ``None`` as soon
        as the limit is passed, without reading the rest."""
        return budgets.within_limit(self, text, max_tokens)

    def count_messages(
        self, messages: Sequence[dict[str, Any]], model: str | None = None, tools: Any = None
    ) -> chat.MessageCount:
        """Tokens of a chat request: see :func:`lexmill.chat.count_messages`."""
        return chat.count_messages(messages, model=model, tools=tools, tokenizer=self)

    # -- vocabulary -------------------------------------------------------------

    def id_to_token(self, token_id: int) -> bytes:
        """The bytes of one token (a special token gives its text); ``KeyError`` if unknown."""
        return self._core.token_bytes(token_id)

    def token_to_id(self, token: str | bytes) -> int:
        """The id of one whole token, given as bytes or text; ``KeyError`` if it is none."""
        if isinstance(token, str):
            raw = token.encode("utf-8")
        elif isinstance(token, (bytes, bytearray, memoryview)):
            raw = bytes(token)
        else:
            raise TypeError(f"a token is str or bytes, not {type(token).__name__}")
        return self._core.token_id(raw)

    decode_single_token_bytes = id_to_token
    encode_single_token = token_to_id

    @property
    def name(self) -> str:
        return self._core.name

    @property
    def piece_cache_bytes(self) -> int:
        """The bound, in bytes, of what the tokenizer remembers across calls.

        Pieces of up to 64 bytes merged by one call are kept for the next, in a table
        shared by all threads that use this tokenizer (4.5 MiB by default, 72 MiB at
        most): a power of two of 64-byte slots for pieces of up to 16 bytes and, from 16
        of those up, one 128-byte slot beside every 16 for longer pieces, as many as fit
        in the bound. Text counted file by file
        brings the same words back in every file; a new piece replaces an old one, so
        the table never grows past the bound. Set 0 to turn it off; a smaller bound
        holds from the next lookup on, and the memory past it is returned when the
        tokenizer is freed. The ids never depend on it.
        """
        return self._core.piece_cache_bytes

    @piece_cache_bytes.setter
    def piece_cache_bytes(self, value: int) -> None:
        self._core.piece_cache_bytes = value

    @property
    def pattern(self) -> str:
        """The pre-tokenizer regex, as the peers write it."""
        return self._core.pattern

    @property
    def n_vocab(self) -> int:
        """One more than the highest id, special tokens included."""
        return self._core.n_vocab

    @property
    def max_token_value(self) -> int:
        return self._core.n_vocab - 1

    @property
    def special_tokens(self) -> dict[str, int]:
        """Special token texts and their ids (a fresh dict)."""
        return self._core.special_tokens

    @property
    def special_tokens_set(self) -> frozenset[str]:
        return frozenset(self._core.special_tokens)

    @property
    def eot_token(self) -> int:
        return self._core.special_tokens["<|endoftext|>"]

    # -- object protocol --------------------------------------------------------

    def __repr__(self) -> str:
        return f"<lexmill.Tokenizer {self.name!r}>"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Tokenizer):
            return NotImplemented
        return self._core == other._core

    def __hash__(self) -> int:
        return hash((self._core.pattern, self._core.n_vocab))

    def __reduce__(self) -> tuple[Any, ...]:
        # A named encoding travels as its name; any other as its ranks.
        if self._builtin:
            return (get_encoding, (self.name,))
        hf_json = self._core.hf_json()
        if hf_json is not None:
            return (_restore_hf, (self.name, hf_json))
        model = self._core.sentencepiece_model()
        if model is not None:
            return (_restore_sentencepiece, (self.name, model))
        if self._core.plain_specials:
            return (
                _restore_tekken,
                (self.name, self.pattern, self._core.to_tiktoken(), self.special_tokens),
            )
        return (
            _restore,
            (self.name, self.pattern, self._core.to_tiktoken(), self.special_tokens),
        )


def _install_shortcuts() -> None:
    # A Python method around each native call costs a quarter of encoding one line; called
    # plainly (the text and the special-token keywords), these four go to the engine
    # directly, and any other call runs the method defined above.
    for name in ("encode", "count", "encode_ordinary", "count_ordinary"):
        method = Tokenizer.__dict__[name]
        fast = _engine.shortcut(Tokenizer, name, method, _NO_SPECIALS, "all")
        setattr(Tokenizer, name, functools.wraps(method)(fast))


_install_shortcuts()


def _restore(name: str, pattern: str, data: bytes, special_tokens: dict[str, int]) -> Tokenizer:
    return Tokenizer(_engine.Tokenizer.from_tiktoken(name, data, pattern, special_tokens))


def _restore_sentencepiece(name: str, data: bytes) -> Tokenizer:
    return Tokenizer(_engine.Tokenizer.from_sentencepiece(name, data))


def _restore_hf(name: str, data: bytes) -> Tokenizer:
    return Tokenizer(_engine.Tokenizer.from_hf_json(name, data))


def _restore_tekken(
    name: str, pattern: str, data: bytes, special_tokens: dict[str, int]
) -> Tokenizer:
    return Tokenizer(_engine.Tokenizer.from_tekken_ranks(name, data, pattern, special_tokens))


# White space as the peer trims it from the end of vocab.txt lines (the White_Space
# property; str.isspace would also take U+001C-U+001F).
_WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
    "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
)


def _read_vocab_txt(data: bytes) -> dict[str, int]:
    """Token to id as the peer reads vocab.txt: line n is id n, trailing white space
    trimmed, a repeated token keeps its last line; an empty line is a token too."""
    text = data.decode("utf-8")
    lines = text.split("\n")
    if text.endswith("\n") or not text:
        lines.pop()
    vocab: dict[str, int] = {}
    for index, line in enumerate(lines):
        vocab[line.rstrip(_WHITE_SPACE)] = index
    return vocab


def _bert_document(
    vocab: dict[str, int],
    *,
    lowercase: bool,
    strip_accents: bool | None,
    clean_text: bool,
    handle_chinese_chars: bool,
    unk_token: str,
    prefix: str,
    max_chars: int,
    specials: tuple[str, ...],
    cls_token: str,
    sep_token: str,
) -> bytes:
    """The tokenizer.json that BertWordPieceTokenizer saves for these options."""
    added = []
    for token in dict.fromkeys(specials):
        if token in vocab:
            added.append(
                {
                    "id": vocab[token],
                    "content": token,
                    "single_word": False,
                    "lstrip": False,
                    "rstrip": False,
                    "normalized": False,
                    "special": True,
                }
            )
    post = None
    if cls_token in vocab and sep_token in vocab:
        post = {
            "type": "BertProcessing",
            "sep": [sep_token, vocab[sep_token]],
            "cls": [cls_token, vocab[cls_token]],
        }
    document = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {
            "type": "BertNormalizer",
            "clean_text": clean_text,
            "handle_chinese_chars": handle_chinese_chars,
            "strip_accents": strip_accents,
            "lowercase": lowercase,
        },
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": post,
        "decoder": {"type": "WordPiece", "prefix": prefix, "cleanup": True},
        "model": {
            "type": "WordPiece",
            "unk_token": unk_token,
            "continuing_subword_prefix": prefix,
            "max_input_chars_per_word": max_chars,
            "vocab": vocab,
        },
    }
    return json.dumps(document, ensure_ascii=False).encode("utf-8")


# The bound the engine puts on the files it reads itself; a vocab.txt is read here (it is
# turned into a pipeline document first) and gets the same bound, so a device or a pipe
# that never ends is refused instead of filling memory.
MAX_FILE_BYTES = 1 << 30
_READ_BLOCK = 1 << 20


def read_tokenizer_file(path: str | os.PathLike[str] | bytes) -> bytes:
    """The bytes of a tokenizer file, refused beyond ``MAX_FILE_BYTES``.

    Read in blocks, so Ctrl-C is seen while a slow pipe or device delivers; a regular
    file that is too large is refused from its size before any read. Failures to open
    or read are ``OSError`` with the system's reason.
    """
    with open(path, "rb") as fh:
        st = os.fstat(fh.fileno())
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(path))
        if stat.S_ISREG(st.st_mode) and st.st_size > MAX_FILE_BYTES:
            raise _too_large(path)
        # BytesIO hands its buffer over without a copy, so a large file is held once.
        buf = io.BytesIO()
        while True:
            block = fh.read(_READ_BLOCK)
            if not block:
                return buf.getvalue()
            if buf.tell() + len(block) > MAX_FILE_BYTES:
                raise _too_large(path)
            buf.write(block)


def _too_large(path: str | os.PathLike[str] | bytes) -> ValueError:
    return ValueError(f"File is larger than {MAX_FILE_BYTES} bytes: {os.fsdecode(path)}")


def _stem(path: str | os.PathLike[str] | bytes) -> str:
    return os.path.basename(os.fsdecode(path)).split(".")[0]


def pattern_from_file_name(path: str | os.PathLike[str] | bytes) -> str | None:
    """The pre-tokenizer a ``.tiktoken`` file's standard name implies, or None."""
    stem = _stem(path)
    return stem if _canonical(stem) is not None else None


def _canonical(name: str) -> str | None:
    name = ENCODING_ALIASES.get(name, name)
    return name if name in ENCODINGS else None


def _split(pattern: str) -> tuple[str, dict[str, int]]:
    """The engine's split and the default special tokens of a pattern given as an encoding
    name or as a regex (which the engine matches against the grammars it has)."""
    canonical = _canonical(pattern)
    if canonical is not None:
        spec = ENCODINGS[canonical]
        return spec.split, dict(spec.special_tokens)
    return pattern, {}


def _threads(num_threads: int | None) -> int:
    """One thread per usable core by default; the engine caps any count at the
    number of texts and at the cores this process may run on."""
    if num_threads is None:
        return _usable_cores()
    if not isinstance(num_threads, int) or isinstance(num_threads, bool):
        raise TypeError(f"num_threads must be an int, not {type(num_threads).__name__}")
    if num_threads < 1:
        raise ValueError("num_threads must be at least 1")
    return num_threads


def _usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


_lock = threading.Lock()
_loaded: dict[str, Tokenizer] = {}


def get_encoding(name: str) -> Tokenizer:
    """A named encoding (``r50k_base`` or ``gpt2``, ``cl100k_base``, ``o200k_base``,
    ``o200k_harmony``).

    Loaded from the package on first use and shared afterwards.
    """
    canonical = _canonical(name)
    if canonical is None:
        known = ", ".join(sorted([*ENCODINGS, *ENCODING_ALIASES]))
        raise ValueError(f"unknown encoding {name!r}; known encodings: {known}")
    with _lock:
        tok = _loaded.get(canonical)
        if tok is None:
            spec = ENCODINGS[canonical]
            with resources.as_file(
                resources.files("lexmill").joinpath("encodings", spec.file)
            ) as path:
                core = _engine.Tokenizer.from_tiktoken_file(
                    canonical, os.fsencode(path), spec.split, dict(spec.special_tokens)
                )
            tok = _loaded[canonical] = Tokenizer(core, builtin=True)
        return tok


def encoding_for_model(model: str) -> Tokenizer:
    """The encoding a model bills with, e.g. ``encoding_for_model("gpt-4o")``."""
    return get_encoding(encoding_name_for_model(model))


def list_encoding_names() -> list[str]:
    return sorted(ENCODINGS)


_RANK_LINE = re.compile(rb"[A-Za-z0-9+/]+={0,2} [0-9]+\r?\n?")


def _kind_of(data: bytes) -> str:
    """The kind of a tokenizer file from its first bytes: "json" (a tokenizer.json or a
    Tekken file, which the engine tells apart), "sentencepiece", "tiktoken" or "vocab.txt"."""
    # A SentencePiece model is a protocol buffer whose first field is a piece (tag 0x0A);
    # its float scores make it anything but UTF-8 text.
    if data[:1] == b"\n":
        try:
            data[:65536].decode("utf-8")
        except UnicodeDecodeError as exc:
            if exc.start < 65536 - 4:
                return "sentencepiece"
    head = data[:4096].lstrip(b"\xef\xbb\xbf \t\r\n")
    if head.startswith(b"{"):
        return "json"
    if _RANK_LINE.fullmatch(data[:4096].split(b"\n", 1)[0] + b"\n") is not None:
        return "tiktoken"
    return "vocab.txt"


def _looks_like_ranks(path: str | bytes) -> bool:
    """Whether a file's first line reads like a ``.tiktoken`` rank line. Only a regular
    file is peeked at (a pipe would lose what is read); anything else gets the benefit
    of the doubt."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return True
        with open(path, "rb") as f:
            first = f.readline(4096)
    except OSError:
        return True
    return _RANK_LINE.fullmatch(first) is not None
