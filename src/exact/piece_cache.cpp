// The piece cache's memory: reserved zeroed, so that the pages of slots in use,
// not the reservation, are what the process holds.
#include "exact/piece_cache.hpp"

#include <sys/mman.h>

#include "common/hashing.hpp"

namespace lexmill::exact {

PieceCache::PieceCache() : seed_(detail::random_seed()), mask_(kOff), long_mask_(kOff) {
  // Slots, then a tag byte for each slot either table may use.
  void* p = ::mmap(nullptr, kReserved, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    // Without the reservation the tokenizer works as well, only without memory
    // across calls.
    return;
  }
  words_ = static_cast<uint64_t*>(p);
  tags_ = static_cast<uint8_t*>(p) + kMaxSlots * kSlotBytes + kMaxLongSlots * kLongSlotBytes;
  set_bytes(bytes_for(kDefaultSlots));
}

PieceCache::~PieceCache() {
  if (words_) ::munmap(words_, kReserved);
}

size_t PieceCache::bytes_for(size_t slots) {
  return slots * kSlotBytes + (slots >= kLongShare ? slots / kLongShare * kLongSlotBytes : 0);
}

void PieceCache::set_bytes(size_t bytes) {
  if (!words_) return;
  size_t slots = 0;
  if (bytes >= kSlotBytes) {
    slots = 1;
    while (slots * 2 <= kMaxSlots && bytes_for(slots * 2) <= bytes) slots *= 2;
  }
  // Slots that remain may hold keys whose home moved, which only costs misses.
  // Pages past a smaller bound stay resident until the tokenizer goes: handing
  // them back while other threads may be reading them (madvise zeroes a page
  // under a reader's feet, and a writer's half-written slot with it) would
  // let a reader take one key's ids for another's.
  const size_t long_slots = slots >= kLongShare ? slots / kLongShare : 0;
  mask_.store(slots == 0 ? kOff : slots - 1);
  long_mask_.store(long_slots == 0 ? kOff : long_slots - 1);
}

}  // namespace lexmill::exact
