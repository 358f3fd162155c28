// Hashing shared by both engines. Every table whose keys come from a file or a
// text mixes them with a per-load random seed, so that crafted input cannot put
// its keys in one probe chain.
#pragma once

#include <cstdint>
#include <cstring>

namespace lexmill::detail {

inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Every word goes through the full mixer, and tables built from file contents
// pass a random seed: without it a hostile file could pick keys that all land
// in one probe chain and make loading quadratic.
inline uint64_t hash_bytes(const char* p, size_t n, uint64_t seed = 0) {
  uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix64(h ^ w) + 0xbf58476d1ce4e5b9ULL;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return mix64(h ^ w ^ (uint64_t{1} << 63));
}

// A per-table seed. From the kernel directly: constructing a std::random_device
// costs more than loading a small vocabulary.
uint64_t random_seed();

}  // namespace lexmill::detail
