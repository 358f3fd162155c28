// The piece cache's slots, case by case: two pieces share a pair of slots
// without evicting each other, in either table, and a slot keeps up to nine
// ids of a short piece and twelve of a long one, no more.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "exact/piece_cache.hpp"

namespace native_tests {

namespace {

using lexmill::exact::PieceCache;

bool put(PieceCache& cache, const std::string& piece, const std::vector<int32_t>& ids) {
  PieceCache::Pending e;
  if (!cache.stage(e, piece.data(), piece.size(), ids.data(), ids.size())) return false;
  cache.insert(e);
  return true;
}

bool holds(const PieceCache& cache, const std::string& piece, const std::vector<int32_t>& ids) {
  int32_t got[PieceCache::kMaxLongIds];
  size_t count = 0;
  return cache.find(piece.data(), piece.size(), got, count) &&
         std::vector<int32_t>(got, got + count) == ids;
}

}  // namespace

void piece_cache() {
  // Two slots (a table of one pair) hold any two short pieces; with one slot a
  // key, half of these pairs would have met in one slot. Then two long slots.
  struct Table {
    size_t bytes;
    size_t length;
    const char* name;
  };
  for (const Table& t : {Table{2 * PieceCache::kSlotBytes, 9, "short"},
                         Table{PieceCache::bytes_for(32), 30, "long"}}) {
    for (int trial = 0; trial < 40; ++trial) {
      PieceCache cache;
      cache.set_bytes(t.bytes);
      const std::string number = std::to_string(trial);
      std::string a(t.length, 'a'), b(t.length, 'b');
      a.replace(0, number.size(), number);
      b.replace(0, number.size(), number);
      const std::vector<int32_t> ids_a{trial, 1, 2}, ids_b{trial, 3};
      expect(put(cache, a, ids_a) && put(cache, b, ids_b), std::string(t.name) + ": staged");
      expect(holds(cache, a, ids_a) && holds(cache, b, ids_b),
             std::string(t.name) + ": both pieces of trial " + std::to_string(trial) + " kept");
    }
  }
  // As many ids as a slot has room for, and one more.
  PieceCache cache;
  for (const auto& [piece, count, kept] :
       {std::tuple<std::string, size_t, bool>{"sixteen bytes!!!", PieceCache::kMaxIds, true},
        {"short, ten ids", PieceCache::kMaxIds + 1, false},
        {std::string(40, 'x'), PieceCache::kMaxLongIds, true},
        {std::string(41, 'y'), PieceCache::kMaxLongIds + 1, false}}) {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(static_cast<int32_t>(1000 + i));
    expect(put(cache, piece, ids) == kept, piece + ": kept as it should be");
    expect(holds(cache, piece, ids) == kept, piece + ": found as it should be");
  }
}

}  // namespace native_tests
