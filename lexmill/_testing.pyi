"""Internals of lexmill's model-exact engine, for the test suite only."""

def _pretokenize(split: str, text: str) -> list[str]:
    """The pre-tokens of text under a named split (test hook)."""

def _unicode_tables() -> tuple[bytes, bytes, bytes]:
    """Category, class bits (uint16 LE) and combining class of every code point (test hook)."""

def _categories_unicode8() -> bytes:
    """Unicode 8.0 category of every code point, as BERT's classes see it (test hook)."""

def _simple_case_fold(text: str) -> str:
    """Simple case folding of every code point (test hook)."""

def _lowercase(text: str) -> str:
    """Full lowercase mapping of every code point (test hook)."""

def _nfd(text: str, unicode_version: int = 16) -> str:
    """NFD with the 16.0 data or tokenizers' 9.0 data (test hook)."""

def _nfc(text: str, unicode_version: int = 16) -> str:
    """NFC with the 16.0 data or tokenizers' 9.0 data (test hook)."""

def _nfkc(text: str, unicode_version: int = 16) -> str:
    """NFKC with the 16.0 data or tokenizers' 9.0 data (test hook)."""

def _nfkd(text: str, unicode_version: int = 16) -> str:
    """NFKD with the 16.0 data or tokenizers' 9.0 data (test hook)."""

def _split_from_pattern(regex: str) -> str | None:
    """The split name that a regex spells, or None (test hook)."""

def _sp_read_model(data: bytes) -> dict[str, object]:
    """The fields read from a SentencePiece .model file's bytes (test hook)."""

def _sp_check_model(data: bytes) -> None:
    """Raises what a .model file's fields refuse, if anything (test hook)."""

def _precompiled_normalize(blob: bytes, texts: list[str] | list[bytes], mode: str) -> list[bytes]:
    """Each UTF-8 text through a precompiled charsmap, as sentencepiece ('sp') or tokenizers
    ('hf') applies it (test hook)."""

def _sp_normalize(model: bytes, texts: list[str] | list[bytes]) -> list[bytes]:
    """Each UTF-8 text through a .model file's normalizer, as SentencePieceProcessor.normalize
    (test hook)."""

def _grapheme_clusters(text: str) -> list[str]:
    """The extended grapheme clusters of text (test hook)."""

def _tokenizers_json_double(text: str) -> float | None:
    """The double tokenizers reads from a JSON number, or None (test hook)."""

class Unigram:
    """SentencePiece's Unigram model (test hook)."""

    def __init__(
        self,
        pieces: list[tuple[str, float, int]],
        unk_id: int | None,
        byte_fallback: bool,
        ties: str,
    ) -> None: ...
    def encode(self, text: str) -> list[int]:
        """The ids of one normalized text (test hook)."""
    def encode_batch(self, texts: list[str]) -> list[list[int]]:
        """The ids of each normalized text (test hook)."""
    def token_id(self, text: str) -> int:
        """The id of the piece with this text, or -1 (test hook)."""
    def token_text(self, id: int) -> bytes | None:
        """The bytes of a piece, or None (test hook)."""
    @property
    def id_end(self) -> int:
        """One past the highest id (test hook)."""

class SpBpe:
    """SentencePiece's BPE model (test hook)."""

    def __init__(
        self, pieces: list[tuple[str, float, int]], unk_id: int | None, byte_fallback: bool
    ) -> None: ...
    def encode(self, text: str) -> list[int]:
        """The ids of one normalized text (test hook)."""
    def encode_batch(self, texts: list[str]) -> list[list[int]]:
        """The ids of each normalized text (test hook)."""
    def token_id(self, text: str) -> int:
        """The id of the piece with this text, or -1 (test hook)."""
    def token_text(self, id: int) -> bytes | None:
        """The bytes of a piece, or None (test hook)."""
    @property
    def id_end(self) -> int:
        """One past the highest id (test hook)."""

class CharMergesBpe:
    """tokenizer.json BPE over characters, with byte fallback (test hook)."""

    def __init__(
        self,
        vocab: list[tuple[str, int]],
        merges: list[tuple[str, str]],
        unk_id: int | None,
        fuse_unk: bool,
        byte_fallback: bool,
    ) -> None: ...
    def encode(self, text: str) -> list[int]:
        """The ids of one pre-token (test hook)."""
