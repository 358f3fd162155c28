// The piece cache's memory: reserved zeroed, so that the pages of slots in use,
// not the reservation, are what the process holds.
#include "exact/piece_cache.hpp"

#include <sys/mman.h>

#include "common/hashing.hpp"

namespace lexmill::exact {

PieceCache::PieceCache() : seed_(detail::random_seed()), mask_(kDefaultSlots - 1) {
  void* p = ::mmap(nullptr, kMaxSlots * kSlotBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    // Without the reservation the tokenizer works as well, only without memory
    // across calls.
    mask_.store(kOff);
    return;
  }
  words_ = static_cast<uint64_t*>(p);
}

PieceCache::~PieceCache() {
  if (words_) ::munmap(words_, kMaxSlots * kSlotBytes);
}

void PieceCache::set_bytes(size_t bytes) {
  if (!words_) return;
  size_t slots = 0;
  if (bytes >= kSlotBytes) {
    slots = 1;
    while (slots * 2 * kSlotBytes <= bytes && slots * 2 <= kMaxSlots) slots *= 2;
  }
  // Slots that remain may hold keys whose home moved, which only costs misses.
  // Pages past a smaller bound stay resident until the tokenizer goes: handing
  // them back while other threads may be reading them (madvise zeroes a page
  // under a reader's feet, and a writer's half-written slot with it) would
  // let a reader take one key's ids for another's.
  mask_.store(slots == 0 ? kOff : slots - 1);
}

}  // namespace lexmill::exact
