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
#include <memory>
#include <mutex>
#include <string_view>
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

// One long text on every core. From kLongFrom positions (bytes, or a str's
// code points) the text is cut where the tokenizer's own cut rule says no id
// can change (the pieces of the text are the same on both sides of such a
// cut), the parts are encoded on native threads with a session each, and the
// ids are joined in order. A pipeline with no cut, or a text with none, runs
// on one thread as before.
// From half a megabyte, a thread for each 64 KiB where the threads share what
// they merge: 1 MB of mixed-script text took 29.5 ms on one thread and 5 ms on
// fifteen, for 15-25% more CPU time; 512 KB of e-mail, 3.5x less wall time
// for 20% more CPU time; below half a megabyte the gain falls off (128 KB:
// 1.5x less for 15% more). Where each thread merges its own pieces (merges-list
// BPE, WordPiece, or the piece cache off), a thread for each 256 KiB: on 1 MB
// of mixed text fifteen threads cost the Llama-3 pipeline 40% more CPU time
// and BERT's 50%, seven 17% and 24%, three 3% and 10% for 2.4x less wall time
// (and the code corpus, 2 MB, lost 14% of BERT's CPU time on fifteen threads
// against eight).
inline constexpr size_t kLongFrom = size_t{1} << 19;
// The least worth a thread, where threads share what they merge and where not.
inline constexpr size_t kLongPart = size_t{1} << 16;
inline constexpr size_t kLongPartAlone = size_t{1} << 18;
// Parts per thread. Equal bytes are not equal work (parts of the e-mail corpus
// took 3.5 to 7.3 ms each), and one part per thread leaves the call waiting on
// the slowest; a thread keeps its session from part to part, so its memos
// lose nothing by the smaller parts. (Eight a thread: the same wall time, 3%
// more CPU time.)
inline constexpr size_t kPartsPerThread = 4;
// How far past a part's planned start its cut is looked for. A part is never
// shorter, so the cuts come in order.
inline constexpr size_t kCutSearch = size_t{1} << 13;

inline size_t long_text_threads(const Tokenizer& t, size_t units) {
  if (units < kLongFrom) return 1;
  const size_t part = t.shares_pieces() ? kLongPart : kLongPartAlone;
  return std::max<size_t>(1, std::min(default_threads(), units / part));
}

// A text too long to be read before its threads start: everything a serial
// pass over it did (writing a str's UTF-8, finding the cuts, looking for
// refused special tokens) took a third of the wall time of a 4 MB call on 15
// cores. Each part's thread finds the cuts at its two ends from a few
// kilobytes around them (the same cut for both neighbours: the rule reads
// only its margin on either side) and reads its own part. A Source has
// units() positions (a byte, or a str's code point) and
//   bool read(from, to, std::string_view& text, std::unique_ptr<char[]>& own)
//     the UTF-8 of positions [from, to), in `own` where it must be written;
//     false where it has none (a str's lone surrogate);
//   size_t units_in(std::string_view utf8, size_t bytes), bytes_in(utf8, units)
//     the positions in the first `bytes` bytes of a text it read, and back.
// The source is read from the threads; a part's text lives until the call
// ends, as the sessions' memos point into the parts they did.
struct UnreadableText {};  // a source's read() failed: the caller's to handle

// The source's UTF-8 of positions [from, to), held by `own` where it was
// written, or UnreadableText.
template <class Source>
std::string_view read_text(const Source& source, size_t from, size_t to,
                           std::unique_ptr<char[]>& own) {
  std::string_view text;
  if (!source.read(from, to, text, own)) throw UnreadableText{};
  return text;
}

template <class Source>
class LongText {
 public:
  LongText(const Tokenizer& t, const Source& source, size_t parts)
      : t_(t), source_(source), parts_(parts), owned_(parts) {}

  // Part i's text, read on the thread that does it; empty where a cut was
  // not found (the part before reaches over it).
  std::string_view part(size_t i) {
    const size_t n = source_.units();
    const size_t from = i == 0 ? 0 : cut_near(i);
    if (from == kNone) return {};
    size_t to = n;
    for (size_t k = i + 1; k < parts_ && to == n; ++k)
      if (const size_t c = cut_near(k); c != kNone) to = c;
    return read_text(source_, from, to, owned_[i]);
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  // The position of the first cut at or after part k's planned start and
  // within kCutSearch of it, or kNone. A line feed is mostly a few dozen
  // positions away: the window read grows from a short one as needed. Its
  // answer does not depend on the window it came from (the rule reads only
  // its margin, and where that runs past the window there is no answer yet).
  size_t cut_near(size_t k) const {
    const size_t n = source_.units();
    const size_t target = n / parts_ * k + n % parts_ * k / parts_;
    const size_t margin = t_.cut_rule().margin();
    const size_t from = target > margin ? target - margin : 0;
    for (size_t reach = kFirstReach;; reach *= 4) {
      const size_t to = std::min({n, target + reach, target + kCutSearch});
      std::unique_ptr<char[]> own;
      const std::string_view window = read_text(source_, from, to, own);
      const int64_t cut = t_.safe_cut(window, source_.bytes_in(window, target - from));
      if (cut >= 0) return from + source_.units_in(window, static_cast<size_t>(cut));
      if (to == n || reach >= kCutSearch) return kNone;
    }
  }
  static constexpr size_t kFirstReach = 256;

  const Tokenizer& t_;
  const Source& source_;
  const size_t parts_;
  std::vector<std::unique_ptr<char[]>> owned_;  // each part's UTF-8, where written
};

// A text already in UTF-8: a position is a byte.
struct Utf8Source {
  std::string_view text;
  size_t units() const { return text.size(); }
  bool read(size_t from, size_t to, std::string_view& out, std::unique_ptr<char[]>&) const {
    out = text.substr(from, to - from);
    return true;
  }
  static size_t units_in(std::string_view, size_t bytes) { return bytes; }
  static size_t bytes_in(std::string_view, size_t units) { return units; }
};

// The parts a long text is done in: one for short texts and pipelines with no
// cut; otherwise enough parts for every thread several times over, none
// shorter than a cut search.
inline size_t long_text_parts(const Tokenizer& t, size_t units, size_t threads) {
  if (threads <= 1 || !t.cut_rule().any()) return 1;
  return std::max<size_t>(1, std::min(threads * kPartsPerThread, units / (2 * kCutSearch)));
}

// Runs done(i, text, session, stop) on each part of `source` on `threads`
// threads. A part's encoding refuses the special tokens the policy refuses in
// that part first (no token spans a cut), and of those, the leftmost part's
// is reported, as for the whole text: the parts before it were all taken
// before it, and none can be stopped before it has looked. A refused text
// that holds a line feed may span a cut, and is looked for in the whole text
// first. UnreadableText is thrown where the source could not be read.
template <class Source, class Done>
void each_part(const Tokenizer& t, const Source& source, const SpecialPolicy& policy, size_t parts,
               size_t threads, Done&& done) {
  if (policy.refuses_across_lines()) {
    std::unique_ptr<char[]> own;
    t.check_policy(policy, read_text(source, 0, source.units(), own));
  }
  LongText<Source> text(t, source, parts);
  std::vector<std::exception_ptr> refused(parts);
  std::atomic<bool> unreadable{false};
  try {
    parallel_for(
        parts, threads,
        [&](size_t i, Session& session, Stop& stop) {
          try {
            done(i, text.part(i), session, stop);
          } catch (const UnreadableText&) {
            unreadable.store(true, std::memory_order_relaxed);
            throw;
          } catch (const DisallowedSpecial&) {
            refused[i] = std::current_exception();
            throw;
          }
        },
        &t.sessions());
  } catch (const DisallowedSpecial&) {
    if (unreadable.load(std::memory_order_relaxed)) throw UnreadableText{};
    for (const auto& e : refused)
      if (e) std::rethrow_exception(e);
    throw;
  } catch (...) {
    // Any other first error (Ctrl-C, no memory) is the call's own: a part that
    // failed before it looked may have held the leftmost refusal.
    if (unreadable.load(std::memory_order_relaxed)) throw UnreadableText{};
    throw;
  }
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

// A long text's ids or count, on every core where it is worth it. A source
// of one part is read whole on the calling thread.
template <class Source>
IdParts encode_long(const Tokenizer& t, const Source& source, const SpecialPolicy& policy,
                    Stop& stop) {
  IdParts ids;
  const size_t threads = long_text_threads(t, source.units());
  const size_t parts = long_text_parts(t, source.units(), threads);
  if (parts <= 1) {
    std::unique_ptr<char[]> own;
    ids.first = t.encode(read_text(source, 0, source.units(), own), policy, stop);
    return ids;
  }
  ids.rest.resize(parts - 1);
  each_part(t, source, policy, parts, threads,
            [&](size_t i, std::string_view part, Session& session, Stop& part_stop) {
              // Filled in a vector of the thread's own: the parts' vectors sit
              // side by side, and pushing through them would share their cache
              // lines.
              std::vector<int32_t> out;
              out.reserve(Tokenizer::ids_room(part.size()));
              t.encode(part, policy, out, session, part_stop);
              (i == 0 ? ids.first : ids.rest[i - 1]) = std::move(out);
            });
  return ids;
}

template <class Source>
uint64_t count_long(const Tokenizer& t, const Source& source, const SpecialPolicy& policy,
                    Stop& stop) {
  const size_t threads = long_text_threads(t, source.units());
  const size_t parts = long_text_parts(t, source.units(), threads);
  if (parts <= 1) {
    std::unique_ptr<char[]> own;
    return t.count(read_text(source, 0, source.units(), own), policy, stop);
  }
  std::vector<uint64_t> counts(parts);
  each_part(t, source, policy, parts, threads,
            [&](size_t i, std::string_view part, Session& session, Stop& part_stop) {
              counts[i] = t.count(part, policy, session, part_stop);
            });
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

}  // namespace lexmill::exact
