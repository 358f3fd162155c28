#include "common/hashing.hpp"

#include <sys/random.h>

#include <chrono>

namespace lexmill::detail {

// The clock is a fallback that keeps the seed unpredictable enough where the
// call is unavailable.
uint64_t random_seed() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return mix64(seed ^ reinterpret_cast<uintptr_t>(&seed));
}

}  // namespace lexmill::detail
