// Input quoted in a message (a token, a path, a JSON value, a parser's own
// message that quotes the input) is clipped, so that a message never grows with
// the input. One rule everywhere: keep the head, never cut inside a UTF-8
// sequence, and say how much was cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lexmill::detail {

// Enough to recognise the input.
inline constexpr size_t kMaxQuotedBytes = 200;

// Keeps the head of `text`; a text at most 32 bytes over `keep` stays whole,
// as the note would be about as long as what it replaces.
std::string clip(std::string_view text, size_t keep = kMaxQuotedBytes);

}  // namespace lexmill::detail
