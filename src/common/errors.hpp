// Errors that reach Python as exceptions of their own rather than by their
// standard base class, kept apart from the code that throws them so that the one
// translator (py_errors.cpp) can name them without the engine's headers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace lexmill {

// Text that spells a special token the caller did not allow (ValueError, with
// the peer's wording).
struct DisallowedSpecial : std::runtime_error {
  explicit DisallowedSpecial(std::string token_text)
      : std::runtime_error("disallowed special token"), token(std::move(token_text)) {}
  std::string token;
};

// An id that is neither a token of the model nor a special token (KeyError).
struct UnknownId : std::out_of_range {
  explicit UnknownId(int64_t id_value)
      : std::out_of_range("unknown token id " + std::to_string(id_value)), id(id_value) {}
  int64_t id;
};

}  // namespace lexmill
