// Stopping one long call: every few megabytes of text a call asks whether to
// stop. The calling thread asks the interpreter (a pending Ctrl-C, through the
// check the binding installs); helper threads of a batch only read a flag that
// the calling thread raises, since only the main thread sees signals.
#pragma once

#include <atomic>
#include <cstddef>

#include "../common/interrupt.hpp"

namespace lexmill::exact {

class Stop {
 public:
  static constexpr size_t kStride = size_t{4} << 20;

  Stop() = default;
  Stop(const std::atomic<bool>* flag, bool ask_interpreter) : flag_(flag), ask_(ask_interpreter) {}

  void advance(size_t units) {
    if (units < left_) {
      left_ -= units;
      return;
    }
    left_ = kStride;
    poll();
  }

  void poll() const {
    if (flag_ && flag_->load(std::memory_order_relaxed)) throw detail::Interrupted{};
    if (ask_) detail::InterruptPoller::poll();
  }

 private:
  const std::atomic<bool>* flag_ = nullptr;
  bool ask_ = true;
  size_t left_ = kStride;
};

}  // namespace lexmill::exact
