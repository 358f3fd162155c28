"""lexmill's model-exact tokenizer engine"""

# Test hooks: the exact pre-tokenisers and the Unicode tables they run on.
def _pretokenize(split: str, text: str) -> list[str]:
    """The pre-tokens of text under a named split (test hook)."""

def _unicode_tables() -> tuple[bytes, bytes, bytes]:
    """Category, class bits (uint16 LE) and combining class of every code point (test hook)."""

def _simple_case_fold(text: str) -> str:
    """Simple case folding of every code point (test hook)."""

def _lowercase(text: str) -> str:
    """Full lowercase mapping of every code point (test hook)."""

def _nfd(text: str) -> str:
    """NFD (test hook)."""

def _nfc(text: str) -> str:
    """NFC (test hook)."""

def _split_from_pattern(regex: str) -> str | None:
    """The split name that a regex spells, or None (test hook)."""
