"""Count the tokens of chat requests, for the formats whose rules are published.

Two formats are known. OpenAI's chat models wrap each message in a few tokens that the
API does not show; the OpenAI cookbook ("How to count tokens with tiktoken") publishes
how many per model family, and those constants are used here, so the figure is the
cookbook's estimate. gpt-oss reads the harmony format, whose rendering is published
token for token: the conversation is rendered with its special tokens and counted, so
that figure is exact. Tool definitions are counted by the cookbook's recipe, which is
an estimate in both cases.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

if TYPE_CHECKING:
    from lexmill._exact import Tokenizer


class MessageCount(NamedTuple):
    """A chat request's tokens, and whether the figure is exact or an estimate."""

    tokens: int
    exact: bool
    format: str  # "openai-chat" or "harmony"


class _Recipe(NamedTuple):
    per_message: int
    per_name: int


# The cookbook's constants by model snapshot; other names of a family map to one.
_SNAPSHOTS = {
    "gpt-3.5-turbo-0301": _Recipe(4, -1),
    "gpt-3.5-turbo-0613": _Recipe(3, 1),
    "gpt-3.5-turbo-16k-0613": _Recipe(3, 1),
    "gpt-3.5-turbo-0125": _Recipe(3, 1),
    "gpt-4-0314": _Recipe(3, 1),
    "gpt-4-32k-0314": _Recipe(3, 1),
    "gpt-4-0613": _Recipe(3, 1),
    "gpt-4-32k-0613": _Recipe(3, 1),
    "gpt-4o-mini-2024-07-18": _Recipe(3, 1),
    "gpt-4o-2024-08-06": _Recipe(3, 1),
}
# Every reply is primed with <|start|>assistant<|message|>.
_REPLY_PRIMING = 3

# Tool-definition constants of the cookbook: function start, properties start, each
# property, enum start, each enum item, end of all functions.
_TOOL_CONSTANTS = {
    "gpt-4o": (7, 3, 3, -3, 3, 12),
    "gpt-3.5-turbo": (10, 3, 3, -3, 3, 12),
}


def _recipe(model: str) -> tuple[_Recipe, str]:
    if model in _SNAPSHOTS:
        family = "gpt-4o" if "gpt-4o" in model else "gpt-3.5-turbo"
        return _SNAPSHOTS[model], family
    # Families newer than the cookbook's list (o-series, gpt-4.1, gpt-5) use the
    # constants of gpt-4o, as the API's usage figures show for them.
    if "gpt-4o" in model or model.startswith(("o1", "o3", "o4", "gpt-4.1", "gpt-4.5", "gpt-5")):
        return _SNAPSHOTS["gpt-4o-2024-08-06"], "gpt-4o"
    if "gpt-3.5-turbo" in model or "gpt-35-turbo" in model:
        return _SNAPSHOTS["gpt-3.5-turbo-0125"], "gpt-3.5-turbo"
    if "gpt-4" in model:
        return _SNAPSHOTS["gpt-4-0613"], "gpt-3.5-turbo"
    raise ValueError(
        f"no chat format is known for model {model!r}: counting messages needs an OpenAI "
        "chat model (gpt-3.5-turbo, gpt-4, gpt-4o, gpt-4.1, gpt-5, o1, o3, o4) or gpt-oss"
    )


def count_messages(
    messages: Sequence[Mapping[str, Any]],
    model: str | None = None,
    tools: Sequence[Mapping[str, Any]] | None = None,
    *,
    tokenizer: Tokenizer | None = None,
) -> MessageCount:
    """The tokens a chat request costs before the reply, as ``MessageCount``.

    ``messages`` are dicts with ``role`` and ``content`` (and ``name``); for gpt-oss
    also ``channel``, ``recipient`` and ``content_type`` as the harmony format has
    them, the role ``tool`` taking its author from ``name`` (``functions.x``).
    ``model`` picks the format and the encoding; ``tokenizer`` overrides the encoding.
    """
    import lexmill

    if model is None:
        if tokenizer is None:
            raise ValueError("count_messages needs a model name")
        model = "gpt-oss" if tokenizer.name == "o200k_harmony" else ""
        if not model:
            raise ValueError(
                f"give model= to count messages with {tokenizer.name!r}: the per-message "
                "tokens depend on the model"
            )
    if model.startswith("gpt-oss"):
        tok = tokenizer or lexmill.get_encoding("o200k_harmony")
        text = render_harmony(messages)
        tokens = tok.count(text, allowed_special="all")
        exact = True
        if tools:
            tokens += _tool_tokens(tok, tools, _TOOL_CONSTANTS["gpt-4o"])
            exact = False
        return MessageCount(tokens, exact, "harmony")
    recipe, family = _recipe(model)
    tok = tokenizer or lexmill.encoding_for_model(model)
    tokens = _REPLY_PRIMING
    for message in messages:
        tokens += recipe.per_message
        for key, value in message.items():
            tokens += tok.count_ordinary(_text(key, value))
            if key == "name":
                tokens += recipe.per_name
    if tools:
        tokens += _tool_tokens(tok, tools, _TOOL_CONSTANTS[family])
    return MessageCount(tokens, False, "openai-chat")


def _text(key: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(
            f"message field {key!r} must be text, not {type(value).__name__} "
            "(parts and images are not counted)"
        )
    return value


def _tool_tokens(
    tok: Tokenizer, tools: Sequence[Mapping[str, Any]], constants: tuple[int, ...]
) -> int:
    func_init, prop_init, prop_key, enum_init, enum_item, func_end = constants
    total = 0
    for tool in tools:
        function = tool.get("function", tool)
        total += func_init
        description = str(function.get("description", "")).removesuffix(".")
        total += tok.count_ordinary(f"{function['name']}:{description}")
        properties = (function.get("parameters") or {}).get("properties") or {}
        if properties:
            total += prop_init
            for key, spec in properties.items():
                total += prop_key
                if "enum" in spec:
                    total += enum_init
                    for item in spec["enum"]:
                        total += enum_item + tok.count_ordinary(str(item))
                p_description = str(spec.get("description", "")).removesuffix(".")
                total += tok.count_ordinary(f"{key}:{spec.get('type', '')}:{p_description}")
    return total + func_end if tools else total


def render_harmony(messages: Sequence[Mapping[str, Any]], *, prime: bool = True) -> str:
    """The harmony rendering of a conversation, ending with the assistant's turn opened.

    Each message is ``<|start|>{author}[<|channel|>{channel}][ {content_type}]
    <|message|>{content}`` closed by ``<|end|>``, or by ``<|call|>`` for an assistant
    message addressed to a tool; `` to={recipient}`` follows the channel of an
    assistant message and the author of any other.
    """
    out = []
    for message in messages:
        role = message["role"]
        author = message.get("name") if role == "tool" else role
        if not author:
            raise ValueError("a tool message needs name= (its author, e.g. functions.lookup)")
        # The assistant names a recipient after its channel, anyone else before it.
        recipient = f" to={message['recipient']}" if message.get("recipient") else ""
        channel = f"<|channel|>{message['channel']}" if message.get("channel") else ""
        header = (
            f"{author}{channel}{recipient}"
            if role == "assistant"
            else (f"{author}{recipient}{channel}")
        )
        if message.get("content_type"):
            header += f" {message['content_type']}"
        end = "<|call|>" if role == "assistant" and recipient else "<|end|>"
        out.append(f"<|start|>{header}<|message|>{_text('content', message['content'])}{end}")
    if prime:
        out.append("<|start|>assistant")
    return "".join(out)
