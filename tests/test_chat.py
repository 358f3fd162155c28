"""count_messages against the OpenAI cookbook's printed figures and the harmony format."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from test_models import _tiktoken_harmony

import lexmill
from lexmill.chat import render_harmony

# The example conversation of the cookbook "How to count tokens with tiktoken".
COOKBOOK_MESSAGES = [
    {
        "role": "system",
        "content": "You are a helpful, pattern-following assistant that translates "
        "corporate jargon into plain English.",
    },
    {
        "role": "system",
        "name": "example_user",
        "content": "New synergies will help drive top-line growth.",
    },
    {
        "role": "system",
        "name": "example_assistant",
        "content": "Things working well together will increase revenue.",
    },
    {
        "role": "system",
        "name": "example_user",
        "content": "Let's circle back when we have more bandwidth to touch base on "
        "opportunities for increased leverage.",
    },
    {
        "role": "system",
        "name": "example_assistant",
        "content": "Let's talk later when we're less busy about how to do better.",
    },
    {
        "role": "user",
        "content": "This late pivot means we don't have time to boil the ocean for the "
        "client deliverable.",
    },
]

# Its function-calling example.
COOKBOOK_TOOLS = [
    {
        "type": "function",
        "function": {
            "name": "get_current_weather",
            "description": "Get the current weather in a given location",
            "parameters": {
                "type": "object",
                "properties": {
                    "location": {
                        "type": "string",
                        "description": "The city and state, e.g. San Francisco, CA",
                    },
                    "unit": {
                        "type": "string",
                        "description": "The unit of temperature to return",
                        "enum": ["celsius", "fahrenheit"],
                    },
                },
                "required": ["location"],
            },
        },
    }
]
COOKBOOK_TOOL_MESSAGES = [
    {
        "role": "system",
        "content": "You are a helpful assistant that can answer to questions about the weather.",
    },
    {"role": "user", "content": "What's the weather like in San Francisco?"},
]


@pytest.mark.parametrize(
    ("model", "tokens"),
    [
        ("gpt-3.5-turbo-0301", 127),
        ("gpt-3.5-turbo", 129),
        ("gpt-4-0613", 129),
        ("gpt-4", 129),
        ("gpt-4o", 124),
        ("gpt-4o-mini", 124),
    ],
)
def test_cookbook_figures(model, tokens) -> None:
    result = lexmill.count_messages(COOKBOOK_MESSAGES, model)
    assert result == (tokens, False, "openai-chat")


@pytest.mark.parametrize(
    ("model", "tokens"),
    [("gpt-3.5-turbo", 105), ("gpt-4", 105), ("gpt-4o", 101), ("gpt-4o-mini", 101)],
)
def test_cookbook_tool_figures(model, tokens) -> None:
    result = lexmill.count_messages(COOKBOOK_TOOL_MESSAGES, model, tools=COOKBOOK_TOOLS)
    assert result.tokens == tokens
    assert not result.exact


def test_method_uses_its_own_tokenizer() -> None:
    tok = lexmill.get_encoding("o200k_base")
    assert tok.count_messages(COOKBOOK_MESSAGES, model="gpt-4o").tokens == 124
    with pytest.raises(ValueError, match="model="):
        tok.count_messages(COOKBOOK_MESSAGES)


@settings(max_examples=100, deadline=None)
@given(
    st.lists(
        st.fixed_dictionaries(
            {"role": st.sampled_from(["system", "user", "assistant"]), "content": st.text()},
            optional={"name": st.text(alphabet="abc_", min_size=1, max_size=8)},
        ),
        max_size=5,
    ),
    st.sampled_from(["gpt-4", "gpt-4o", "gpt-3.5-turbo-0301"]),
)
def test_recipe_is_the_sum_of_its_parts(messages, model) -> None:
    tok = lexmill.encoding_for_model(model)
    per_message, per_name = (4, -1) if model.endswith("0301") else (3, 1)
    expected = 3
    for message in messages:
        expected += per_message
        for key, value in message.items():
            expected += tok.count_ordinary(value) + (per_name if key == "name" else 0)
    assert lexmill.count_messages(messages, model).tokens == expected


@pytest.mark.parametrize(
    ("messages", "error"),
    [
        ([{"role": "user", "content": None}], TypeError),
        ([{"role": "user", "content": [{"type": "text", "text": "hi"}]}], TypeError),
    ],
)
def test_refused_messages(messages, error) -> None:
    with pytest.raises(error):
        lexmill.count_messages(messages, "gpt-4o")


def test_unknown_chat_model_is_refused() -> None:
    with pytest.raises(ValueError, match="chat format"):
        lexmill.count_messages(COOKBOOK_MESSAGES, "text-embedding-3-small")


# -- harmony: the examples of the format's documentation -----------------------------

HARMONY_EXAMPLES = [
    (
        [
            {
                "role": "system",
                "content": "You are ChatGPT, a large language model trained by OpenAI.\n"
                "Knowledge cutoff: 2024-06\nCurrent date: 2025-06-28\n\nReasoning: high\n\n"
                "# Valid channels: analysis, commentary, final. Channel must be included "
                "for every message.",
            },
            {"role": "developer", "content": "# Instructions\n\nAlways respond in riddles"},
            {"role": "user", "content": "What is the weather like in SF?"},
        ],
        "<|start|>system<|message|>You are ChatGPT, a large language model trained by "
        "OpenAI.\nKnowledge cutoff: 2024-06\nCurrent date: 2025-06-28\n\nReasoning: high\n\n"
        "# Valid channels: analysis, commentary, final. Channel must be included for every "
        "message.<|end|><|start|>developer<|message|># Instructions\n\nAlways respond in "
        "riddles<|end|><|start|>user<|message|>What is the weather like in SF?<|end|>"
        "<|start|>assistant",
    ),
    (
        [
            {"role": "user", "content": "What is 2 + 2?"},
            {
                "role": "assistant",
                "channel": "analysis",
                "content": 'User asks: "What is 2 + 2?" Simple arithmetic. Provide answer.',
            },
            {"role": "assistant", "channel": "final", "content": "2 + 2 = 4."},
        ],
        "<|start|>user<|message|>What is 2 + 2?<|end|><|start|>assistant<|channel|>analysis"
        '<|message|>User asks: "What is 2 + 2?" Simple arithmetic. Provide answer.<|end|>'
        "<|start|>assistant<|channel|>final<|message|>2 + 2 = 4.<|end|><|start|>assistant",
    ),
    (
        [
            {
                "role": "assistant",
                "channel": "commentary",
                "recipient": "functions.get_current_weather",
                "content_type": "<|constrain|>json",
                "content": '{"location":"San Francisco"}',
            },
            {
                "role": "tool",
                "name": "functions.get_current_weather",
                "recipient": "assistant",
                "channel": "commentary",
                "content": '{"sunny": true, "temperature": 20}',
            },
        ],
        "<|start|>assistant<|channel|>commentary to=functions.get_current_weather "
        '<|constrain|>json<|message|>{"location":"San Francisco"}<|call|>'
        "<|start|>functions.get_current_weather to=assistant<|channel|>commentary<|message|>"
        '{"sunny": true, "temperature": 20}<|end|><|start|>assistant',
    ),
]


@pytest.mark.parametrize(("messages", "rendered"), HARMONY_EXAMPLES)
def test_harmony_rendering_and_count(messages, rendered) -> None:
    assert render_harmony(messages) == rendered
    result = lexmill.count_messages(messages, "gpt-oss-20b")
    assert result == (
        len(_tiktoken_harmony().encode(rendered, allowed_special="all")),
        True,
        "harmony",
    )
    assert lexmill.get_encoding("o200k_harmony").count_messages(messages) == result


def test_harmony_with_tools_is_an_estimate() -> None:
    messages = HARMONY_EXAMPLES[0][0]
    plain = lexmill.count_messages(messages, "gpt-oss-120b")
    with_tools = lexmill.count_messages(messages, "gpt-oss-120b", tools=COOKBOOK_TOOLS)
    assert with_tools.tokens > plain.tokens
    assert plain.exact and not with_tools.exact


def test_harmony_tool_message_needs_its_author() -> None:
    with pytest.raises(ValueError, match="name="):
        render_harmony([{"role": "tool", "content": "{}"}])
