// Cooperative interruption of long native calls. A call that may run for
// seconds (a huge text, a huge file) asks every few megabytes whether its
// caller wants it stopped; the answer comes from a check that the binding
// installs once when its module starts (in Python: a pending Ctrl-C), so the
// tokenizer classes themselves never see the interpreter. Without a check
// installed, nothing is ever interrupted.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

namespace lexmill::detail {

// Returns true when the running call should stop. It may be called from any
// thread; the binding's version takes the interpreter lock itself if needed.
using InterruptCheck = bool (*)();

// Set once per module at import, read by every long call: configuration,
// not state that calls share.
inline std::atomic<InterruptCheck>& interrupt_check() {
  static std::atomic<InterruptCheck> check{nullptr};
  return check;
}

// Thrown out of a call whose check said stop. Nothing half-built survives it:
// loaders build into locals and calls own their buffers.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

// Counts work and polls the check once per `stride` units (bytes), so the
// cost on the hot path is one subtraction and a predictable branch.
class InterruptPoller {
 public:
  static constexpr size_t kDefaultStride = size_t{4} << 20;

  explicit InterruptPoller(size_t stride = kDefaultStride) : stride_(stride), left_(stride) {}

  void advance(size_t units) {
    if (units < left_) {
      left_ -= units;
      return;
    }
    left_ = stride_;
    poll();
  }

  static void poll() {
    const InterruptCheck check = interrupt_check().load(std::memory_order_relaxed);
    if (check && check()) throw Interrupted{};
  }

 private:
  size_t stride_, left_;
};

}  // namespace lexmill::detail
