// The one way a long native call is stopped, shared by both engines. A call
// that may run for seconds (a huge text, a huge file) advances a Cancel token
// by the bytes it has done; every few megabytes the token asks whether to stop.
// The calling thread asks the interpreter (a pending Ctrl-C), through a check
// the binding installs once when its module starts, so the engines never see
// the interpreter; helper threads of a batch only read a flag that the calling
// thread raises, since only the main thread sees signals. Without a check
// installed (the fuzzers, the native tests), nothing is ever interrupted.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

namespace lexmill::detail {

// Returns true when the running call should stop. It may be called from any
// thread; the binding's version takes the interpreter lock itself if needed.
using InterruptCheck = bool (*)();

// Set once per module at import: configuration, not state that calls share.
void set_interrupt_check(InterruptCheck check);

// Thrown out of a call that was told to stop. Nothing half-built survives it:
// loaders build into locals and calls own their buffers.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

class Cancel {
 public:
  static constexpr size_t kStride = size_t{4} << 20;

  // Asks the interpreter every `stride` units (bytes).
  explicit Cancel(size_t stride = kStride) : stride_(stride), left_(stride) {}
  // A batch worker: reads `flag` (may be null) and asks the interpreter only
  // when it runs on the calling thread.
  Cancel(const std::atomic<bool>* flag, bool ask_interpreter)
      : flag_(flag), ask_(ask_interpreter) {}

  // The cost on the hot path is one subtraction and a predictable branch.
  void advance(size_t units) {
    if (units < left_) {
      left_ -= units;
      return;
    }
    left_ = stride_;
    poll();
  }

  void poll() const {
    if (flag_ && flag_->load(std::memory_order_relaxed)) throw Interrupted{};
    if (ask_) ask_interpreter();
  }

  // Throws Interrupted when the installed check says stop.
  static void ask_interpreter();

 private:
  const std::atomic<bool>* flag_ = nullptr;
  bool ask_ = true;
  size_t stride_ = kStride;
  size_t left_ = kStride;
};

}  // namespace lexmill::detail

namespace lexmill::exact {
// The engine's calls take the token by this name.
using Stop = detail::Cancel;
}  // namespace lexmill::exact
