// Construction of the double-array PieceTrie from sorted keys. The keys under
// one state form one run of the sorted list, so a state's children are found
// in one pass over its run; they are placed at the first base where all their
// slots are free, searched from the lowest free slot upward for a bounded
// number of slots and else at the end of the array.
#include "exact/sp_pieces.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

namespace lexmill::exact {

PieceTrie PieceTrie::build(std::vector<std::pair<std::string_view, int32_t>> keys) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  PieceTrie t;
  t.keys_ = keys.size();
  struct Run {
    uint32_t state;
    size_t lo, hi, depth;
  };
  struct Group {
    unsigned char label;
    size_t lo, hi;
  };
  std::deque<Run> queue{Run{0, 0, keys.size(), 0}};
  std::vector<Group> groups;
  size_t free_from = 1;
  while (!queue.empty()) {
    const Run run = queue.front();
    queue.pop_front();
    size_t i = run.lo;
    // Equal keys are adjacent and in input order: the first one is kept.
    if (run.depth > 0 && i < run.hi && keys[i].first.size() == run.depth)
      t.state_[run.state].value = keys[i].second;
    while (i < run.hi && keys[i].first.size() == run.depth) ++i;
    groups.clear();
    while (i < run.hi) {
      const auto b = static_cast<unsigned char>(keys[i].first[run.depth]);
      size_t j = i;
      while (j < run.hi && static_cast<unsigned char>(keys[j].first[run.depth]) == b) ++j;
      groups.push_back(Group{b, i, j});
      i = j;
    }
    if (groups.empty()) continue;
    while (free_from < t.state_.size() && t.state_[free_from].check != -1) ++free_from;
    const unsigned char first = groups.front().label;
    // A bounded search: past kTries slots the children go to fresh space at
    // the end, so building stays linear in the keys' bytes whatever their shape.
    constexpr size_t kTries = 512;
    size_t base = 0;
    for (size_t slot = std::max<size_t>(free_from, size_t{first} + 1), tries = 0;;
         ++slot, ++tries) {
      if (tries == kTries) slot = std::max(t.state_.size(), size_t{first} + 1);
      if (slot < t.state_.size() && t.state_[slot].check != -1) continue;
      base = slot - first;
      if (t.state_.size() < base + 256) t.state_.resize(base + 256);
      bool fits = true;
      for (const Group& g : groups) fits = fits && t.state_[base + g.label].check == -1;
      if (fits) break;
    }
    if (base + 256 > std::numeric_limits<int32_t>::max())
      throw std::length_error("too many pieces");
    t.state_[run.state].base = static_cast<uint32_t>(base);
    for (const Group& g : groups) {
      const size_t child = base + g.label;
      t.state_[child].check = static_cast<int32_t>(run.state);
      queue.push_back(Run{static_cast<uint32_t>(child), g.lo, g.hi, run.depth + 1});
    }
  }
  while (t.state_.size() > 1 && t.state_.back().check == -1) t.state_.pop_back();
  return t;
}

}  // namespace lexmill::exact
