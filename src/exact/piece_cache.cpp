// The piece cache's memory: reserved zeroed and handed back with madvise, so
// that the bound, not the reservation, is what the process holds.
#include "exact/piece_cache.hpp"

#include <sys/mman.h>

#include <new>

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
  const size_t was = mask_.exchange(slots == 0 ? kOff : slots - 1);
  const size_t was_slots = was == kOff ? 0 : was + 1;
  // The pages past the new bound go back to the system; slots that remain may
  // hold keys whose home moved, which only costs misses.
  if (slots < was_slots) {
    const size_t from = slots * kSlotBytes;
    ::madvise(reinterpret_cast<char*>(words_) + from, was_slots * kSlotBytes - from, MADV_DONTNEED);
  }
}

}  // namespace lexmill::exact
