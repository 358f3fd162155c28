/*
 * Holds the installed check in one atomic pointer that any thread may load; while it is null,
 * asking never throws.
 */
#include "common/cancel.hpp"

namespace lexmill::detail {

namespace {
std::atomic<InterruptCheck> installed_check{nullptr};
}  // namespace

void set_interrupt_check(InterruptCheck check) {
  installed_check.store(check, std::memory_order_relaxed);
}

void Cancel::ask_interpreter() {
  const InterruptCheck check = installed_check.load(std::memory_order_relaxed);
  if (check && check()) throw Interrupted{};
}

}  // namespace lexmill::detail
