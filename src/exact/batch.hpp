// Batches over native threads. Texts are handed out by index from one atomic
// counter (work stealing at the finest grain: batches mix tiny and huge texts,
// and contiguous chunks would leave threads idle behind one huge text). Each
// worker owns its Session, so the memo warms up over the texts it takes, and
// writes only its own result slots, so results come back in input order.
// The calling thread works too and is the one that watches for Ctrl-C; it
// raises a flag that stops the helpers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#ifdef __linux__
#include <sched.h>
#endif
#include <thread>
#include <vector>

#include "../common/cancel.hpp"
#include "tokenizer.hpp"

namespace lexmill::exact {

// The cores this process may run on (its CPU affinity, which containers and
// taskset narrow), not the machine's.
inline size_t default_threads() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Calls work(index, session, stop) for every index below `count`, on up to
// `threads` threads, and rethrows the first exception any call threw. The
// threads take their sessions from `pool` when given (warm memos, and no
// fresh memory to fault in on every call).
template <class Work>
void parallel_for(size_t count, size_t threads, Work&& work, SessionPool* pool = nullptr) {
  // More threads than texts or cores only adds start-up and switching.
  threads = std::max<size_t>(1, std::min({threads, count, default_threads()}));
  std::atomic<size_t> next{0};
  std::atomic<bool> stop_flag{false};
  std::exception_ptr error;
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;  // helpers started and not yet done

  auto fail = [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!error) error = e;
    stop_flag.store(true, std::memory_order_relaxed);
  };
  auto loop = [&](bool main) {
    SessionPool::Lease lease(pool);
    Session& session = *lease;
    Stop stop(&stop_flag, main);
    try {
      for (;;) {
        if (stop_flag.load(std::memory_order_relaxed)) break;
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) break;
        work(i, session, stop);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };

  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++running;
    }
    try {
      helpers.emplace_back([&] {
        loop(false);
        std::lock_guard<std::mutex> lock(mu);
        --running;
        cv.notify_all();
      });
    } catch (...) {
      // No more threads to be had: the ones running share the work.
      std::lock_guard<std::mutex> lock(mu);
      --running;
      break;
    }
  }
  loop(true);
  // The helpers may still be busy with long texts: keep watching for Ctrl-C.
  {
    std::unique_lock<std::mutex> lock(mu);
    while (running > 0) {
      if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return running == 0; })) break;
      lock.unlock();
      try {
        Stop(nullptr, true).poll();
      } catch (...) {
        fail(std::current_exception());
      }
      lock.lock();
    }
  }
  for (auto& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
}

// One long text on every core. Above kLongFrom bytes the text is cut where
// the tokenizer's own cut rule says no id can change (the pieces of the text
// are the same on both sides of such a cut), the parts are encoded on native
// threads with a session each, and the ids are joined in order. A pipeline
// with no cut, or a text with none, runs on one thread as before.
inline constexpr size_t kLongFrom = size_t{1} << 20;
inline constexpr size_t kLongPart = size_t{1} << 18;  // the least worth a thread
// Parts per thread. Equal bytes are not equal work (parts of the e-mail corpus
// took 3.5 to 7.3 ms each), and one part per thread leaves the call waiting on
// the slowest; a thread keeps its session from part to part, so its memos
// lose nothing by the smaller parts.
inline constexpr size_t kPartsPerThread = 4;

// Where to cut `text` into at most `parts` parts of about equal size: offsets
// from 0 to text.size().
inline std::vector<size_t> long_text_cuts(const Tokenizer& t, std::string_view text, size_t parts) {
  std::vector<size_t> cuts{0};
  for (size_t k = 1; k < parts; ++k) {
    const size_t target = text.size() / parts * k;
    if (target <= cuts.back()) continue;
    const int64_t cut = t.safe_cut(text, target);
    if (cut < 0) break;
    if (static_cast<size_t>(cut) > cuts.back() && static_cast<size_t>(cut) < text.size())
      cuts.push_back(static_cast<size_t>(cut));
  }
  cuts.push_back(text.size());
  return cuts;
}

inline size_t long_text_threads(std::string_view text) {
  if (text.size() < kLongFrom) return 1;
  return std::max<size_t>(1, std::min(default_threads(), text.size() / kLongPart));
}

// The ids of a call in parts that follow each other: the parts are handed to
// the caller as they are, since joining them is one more pass over memory
// than the list or array the caller builds from them. A call in one part (all
// but long ones) makes no vector beside its ids.
struct IdParts {
  std::vector<int32_t> first;
  std::vector<std::vector<int32_t>> rest;

  template <class F>
  void for_each(F&& f) const {
    f(first);
    for (const auto& p : rest) f(p);
  }

  // The parts as one vector: the first part's buffer, grown to take the rest.
  std::vector<int32_t> joined() && {
    size_t total = first.size();
    for (const auto& p : rest) total += p.size();
    first.reserve(total);
    for (auto& p : rest) {
      first.insert(first.end(), p.begin(), p.end());
      std::vector<int32_t>().swap(p);
    }
    return std::move(first);
  }
};

inline IdParts encode_long(const Tokenizer& t, std::string_view text, const SpecialPolicy& policy,
                           Stop& stop) {
  IdParts ids;
  const size_t threads = long_text_threads(text);
  std::vector<size_t> cuts;
  if (threads > 1) {
    t.check_policy(policy, text);  // the leftmost disallowed token, as for the whole text
    cuts = long_text_cuts(t, text, threads * kPartsPerThread);
  }
  if (cuts.size() <= 2) {
    ids.first = t.encode(text, policy, stop);
    return ids;
  }
  ids.rest.resize(cuts.size() - 2);
  parallel_for(
      cuts.size() - 1, threads,
      [&](size_t i, Session& session, Stop& part_stop) {
        const std::string_view part = text.substr(cuts[i], cuts[i + 1] - cuts[i]);
        // Filled in a vector of the thread's own: the parts' vectors sit side by
        // side, and pushing through them would share their cache lines.
        std::vector<int32_t> out;
        out.reserve(Tokenizer::ids_room(part.size()));
        t.encode(part, policy, out, session, part_stop);
        (i == 0 ? ids.first : ids.rest[i - 1]) = std::move(out);
      },
      &t.sessions());
  return ids;
}

inline uint64_t count_long(const Tokenizer& t, std::string_view text, const SpecialPolicy& policy,
                           Stop& stop) {
  const size_t threads = long_text_threads(text);
  if (threads <= 1) return t.count(text, policy, stop);
  t.check_policy(policy, text);
  const std::vector<size_t> cuts = long_text_cuts(t, text, threads * kPartsPerThread);
  if (cuts.size() <= 2) return t.count(text, policy, stop);
  std::vector<uint64_t> counts(cuts.size() - 1);
  parallel_for(
      counts.size(), threads,
      [&](size_t i, Session& session, Stop& part_stop) {
        counts[i] =
            t.count(text.substr(cuts[i], cuts[i + 1] - cuts[i]), policy, session, part_stop);
      },
      &t.sessions());
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

}  // namespace lexmill::exact
