"""Messages that point to the fix: each wrong call or command gets the message a user needs
(the right kind of file, the closest known names), not a symptom of the wrong guess."""

from __future__ import annotations

import re

import pytest

import lexmill


@pytest.mark.parametrize(
    ("model", "expected"),
    [
        # a missing dash or the wrong case is one obvious name
        ("gpt4", "did you mean 'gpt-4'?"),
        ("GPT-4o", "did you mean 'gpt-4o'?"),
        ("gpt4o", "did you mean 'gpt-4o'?"),
        ("o4mini", "did you mean 'o4-mini'?"),
        # nothing close: say which models are known, briefly
        ("claude-3", "known models include gpt-5,"),
    ],
)
def test_unknown_model_names_the_closest(model, expected):
    with pytest.raises(KeyError) as info:
        lexmill.encoding_for_model(model)
    message = info.value.args[0]
    assert expected in message
    assert "lexmill.get_encoding(name)" in message
    # not the whole table on one line
    assert len(re.findall(r"'[^']+'", message)) <= 4


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        (b"# A README\n\nSome text.\n", "is not a tokenizer file"),
        (b"", "is not a tokenizer file"),
        # a rank file under an unusual name still asks for its pattern
        (b"IQ== 0\nIg== 1\n", "pass pattern="),
    ],
)
def test_from_file_tells_a_non_tokenizer_from_a_rank_file(tmp_path, content, expected):
    path = tmp_path / "README.md"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=expected):
        lexmill.Tokenizer.from_file(path)
