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
