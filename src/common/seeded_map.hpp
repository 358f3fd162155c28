// The one hash map for tables keyed by file data (token texts, ids read from a
// file). Each map hashes with a seed of its own, drawn when it is made, so a
// crafted file cannot put its keys in one bucket and make loading quadratic.
// tests/test_source_rules.py fails on any other std::unordered_map or
// std::unordered_set in src/: a plain one would hash file data unseeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "hashing.hpp"

namespace lexmill::detail {

class SeededHash {
 public:
  using is_transparent = void;  // look up std::string keys by string_view

  SeededHash() : seed_(random_seed()) {}

  size_t operator()(std::string_view s) const { return hash_bytes(s.data(), s.size(), seed_); }
  template <class Int, class = std::enable_if_t<std::is_integral_v<Int>>>
  size_t operator()(Int v) const {
    return mix64(static_cast<uint64_t>(v) ^ seed_);
  }

 private:
  uint64_t seed_;
};

template <class Key, class Value>
using SeededMap = std::unordered_map<Key, Value, SeededHash, std::equal_to<>>;

}  // namespace lexmill::detail
