// Breadth-first construction of PieceTrie from sorted keys: the keys under one
// node form one run of the sorted list, so each node's children are made in
// one pass over its run and land side by side.
#include "exact/sp_pieces.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace lexmill::exact {

PieceTrie PieceTrie::build(std::vector<std::pair<std::string_view, int32_t>> keys) {
  if (keys.size() >= kNone / 2) throw std::length_error("too many pieces");
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  PieceTrie t;
  struct Run {
    uint32_t node;  // kNone: the root
    size_t lo, hi, depth;
  };
  std::deque<Run> queue{Run{kNone, 0, keys.size(), 0}};
  while (!queue.empty()) {
    const Run run = queue.front();
    queue.pop_front();
    size_t i = run.lo;
    if (run.node != kNone) {
      // Equal keys are adjacent and in input order: the first one is kept.
      if (i < run.hi && keys[i].first.size() == run.depth) t.node_[run.node].value = keys[i].second;
      t.node_[run.node].first = static_cast<uint32_t>(t.node_.size());
    }
    while (i < run.hi && keys[i].first.size() == run.depth) ++i;
    uint16_t children = 0;
    while (i < run.hi) {
      const unsigned char b = static_cast<unsigned char>(keys[i].first[run.depth]);
      size_t j = i;
      while (j < run.hi && static_cast<unsigned char>(keys[j].first[run.depth]) == b) ++j;
      const auto node = static_cast<uint32_t>(t.node_.size());
      Node fresh;
      fresh.label = b;
      t.node_.push_back(fresh);
      if (run.node == kNone) t.root_[b] = node;
      ++children;
      queue.push_back(Run{node, i, j, run.depth + 1});
      i = j;
    }
    if (run.node != kNone) t.node_[run.node].count = children;
  }
  return t;
}

}  // namespace lexmill::exact
