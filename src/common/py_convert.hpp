// Conversions shared by the bindings of both native modules, so that text and
// ids cross the same way in either module (errors: py_errors.hpp).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lexmill::binding {

namespace py = pybind11;

// Text arguments: str (as UTF-8), bytes or bytearray, as the binding
// library's own string conversion takes them, but a str that has no UTF-8
// form (a lone surrogate) is refused with a message of its own: the library's
// message quotes the whole argument, which may be a hundred megabytes.
struct Text {
  std::string value;
};

// Python ints for the ids of one vocabulary, made on first use and kept for
// the tokenizer's life: id lists are most of what the engine hands to Python,
// and an int made and freed for each element of each list costs more than
// finding the id did. At most one int per id (8 bytes a slot, 32 an int), and
// only the ids some list held. Used only with the interpreter lock held.
class IntCache {
 public:
  // Ids from `ids` on (a crafted file's far-off special token) get ints of
  // their own, so the table stays a few megabytes at most.
  explicit IntCache(size_t ids = 0) : size_(std::min(ids, kMaxIds)) {}
  IntCache(const IntCache&) = delete;
  IntCache& operator=(const IntCache&) = delete;
  IntCache(IntCache&& o) noexcept
      : size_(o.size_), slots_(o.slots_), tallies_(std::move(o.tallies_)) {
    o.slots_ = nullptr;
  }
  IntCache& operator=(IntCache&&) = delete;
  ~IntCache() {
    if (!slots_) return;
    for (size_t i = 0; i < size_; ++i) Py_XDECREF(slots_[i]);
    std::free(slots_);
  }

  // A new reference to the int `id`, or nullptr with a Python error set.
  PyObject* get(int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= size_ || !table()) return PyLong_FromLong(id);
    PyObject*& slot = slots_[id];
    if (!slot && !(slot = PyLong_FromLong(id))) return nullptr;
    Py_INCREF(slot);
    return slot;
  }

  // The ints made so far by id (nullptr: none yet), or nullptr if there is no
  // table. calloc: the table's pages are mapped as ids first land on them.
  // Without memory for it, every id gets an int of its own from then on.
  PyObject* const* table() {
    if (!slots_ && size_ &&
        !(slots_ = static_cast<PyObject**>(std::calloc(size_, sizeof(PyObject*)))))
      size_ = 0;
    return slots_;
  }
  size_t size() const { return size_; }

  // Use counts by id for lists filled on threads (fill_lists), one table a
  // thread, all zero between fills: four bytes an id, and mapping a table's
  // pages afresh for every list cost more CPU time than the threads saved on a
  // list of half a million ids. Made on the first fill that needs them and kept
  // resident from then on (four tables at most). A fill takes the tables for
  // itself and gives them back zeroed: a fill that starts while another has
  // them (Python code run by a signal handler while a fill waits on its
  // threads may call in) makes its own.
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  using Tally = std::unique_ptr<uint32_t[], Free>;
  // At least `k` zeroed tables; throws std::bad_alloc without memory for them.
  std::vector<Tally> take_tallies(size_t k) {
    std::vector<Tally> out = std::move(tallies_);
    tallies_.clear();
    if (out.size() < k) out.resize(k);
    for (Tally& t : out)
      if (!t && !(t = Tally(static_cast<uint32_t*>(std::calloc(std::max<size_t>(size_, 1), 4)))))
        throw std::bad_alloc();
    return out;
  }
  void give_back(std::vector<Tally>&& zeroed) {
    if (tallies_.empty()) tallies_ = std::move(zeroed);
  }

 private:
  static constexpr size_t kMaxIds = size_t{1} << 20;

  size_t size_;
  PyObject** slots_ = nullptr;
  std::vector<Tally> tallies_;
};

// A run of ids in native memory, one of the parts a list is built from.
struct IdSpan {
  const int32_t* data;
  size_t size;
};

// Id lists are the bulk of what crosses into Python. Real text repeats a few
// thousand ids, so a list shares one int object per distinct id instead of
// allocating one per element (ints are immutable; only identity differs).
// With a tokenizer's IntCache the ints are there already and each element
// takes its reference as it is stored: one pass over the ids (measured 20-30%
// faster than counting the uses first). Without one, a long list makes its
// own shared ints, each taking all its references at once, counted first;
// the counting table costs 4 bytes an id of the range the ids span, so a list
// takes it only where that is small beside the list itself.
inline py::typing::List<int> to_list(const IdSpan* spans, size_t parts, IntCache* ints = nullptr) {
  auto make = [ints](int32_t id) { return ints ? ints->get(id) : PyLong_FromLong(id); };
  size_t n = 0;
  for (size_t k = 0; k < parts; ++k) n += spans[k].size;
  int64_t lo = INT32_MAX, hi = INT32_MIN;
  if (!ints && n >= 1024 && n < (size_t{1} << 30))  // counts far below any refcount's limit
    for (size_t k = 0; k < parts; ++k)
      if (spans[k].size) {
        const auto [mn, mx] = std::minmax_element(spans[k].data, spans[k].data + spans[k].size);
        lo = std::min<int64_t>(lo, *mn);
        hi = std::max<int64_t>(hi, *mx);
      }
  const bool share = hi >= lo && static_cast<uint64_t>(hi - lo) < uint64_t{n} * 16;
  const size_t range = share ? static_cast<size_t>(hi - lo + 1) : 0;
  // Made before the list, so that running out of memory leaves nothing to free.
  std::vector<uint32_t> uses(range, 0);
  std::vector<int32_t> distinct;
  std::unique_ptr<PyObject*[]> shared(share ? new PyObject*[range] : nullptr);
  if (share)
    for (size_t k = 0; k < parts; ++k)
      for (size_t i = 0; i < spans[k].size; ++i) {
        const int32_t id = spans[k].data[i];
        if (uses[static_cast<size_t>(id - lo)]++ == 0) distinct.push_back(id);
      }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) throw py::error_already_set();
  auto fail = [&]() {
    Py_DECREF(list);
    throw py::error_already_set();
  };
  if (share) {
    for (size_t d = 0; d < distinct.size(); ++d) {
      PyObject* v = make(distinct[d]);
      if (!v) {
        for (size_t e = 0; e < d; ++e) Py_DECREF(shared[static_cast<size_t>(distinct[e] - lo)]);
        fail();
      }
      shared[static_cast<size_t>(distinct[d] - lo)] = v;
    }
    // The list's references, one per use; the new reference above is the first.
    for (const int32_t id : distinct) {
      PyObject* v = shared[static_cast<size_t>(id - lo)];
      Py_SET_REFCNT(v,
                    Py_REFCNT(v) + static_cast<Py_ssize_t>(uses[static_cast<size_t>(id - lo)]) - 1);
    }
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (size_t k = 0; k < parts; ++k) {
      const int32_t* ids = spans[k].data;
      for (size_t i = 0; i < spans[k].size; ++i)
        *items++ = shared[static_cast<size_t>(ids[i] - lo)];
    }
  } else {
    Py_ssize_t at = 0;
    for (size_t k = 0; k < parts; ++k)
      for (size_t i = 0; i < spans[k].size; ++i) {
        PyObject* v = make(spans[k].data[i]);
        if (!v) fail();
        PyList_SET_ITEM(list, at++, v);
      }
  }
  return py::reinterpret_steal<py::typing::List<int>>(list);
}

inline py::typing::List<int> to_list(const std::vector<int32_t>& ids, IntCache* ints = nullptr) {
  const IdSpan whole{ids.data(), ids.size()};
  return to_list(&whole, 1, ints);
}

// Where a run of ids goes: the items of a list made for them, from `dest` on.
struct IdSegment {
  const int32_t* ids;
  size_t size;
  PyObject** dest;
};

// The lists of a batch filled on several threads: the batch's texts are
// encoded on all the threads asked for, and one thread storing their million
// items took a fifth of the call's wall time. The threads first tally each
// id's uses in their slice of the items; the caller makes the ints missing
// from the cache and adds each int's uses to its reference count once; then
// the threads store the ints. The caller holds the interpreter lock
// throughout, so no Python code runs meanwhile: no reference count moves and
// no int is made under the threads. `run(k, work)` calls work(0) .. work(k - 1)
// on k threads.
template <class Run>
void fill_lists(const IdSegment* segs, size_t count, IntCache& ints, size_t threads, Run&& run) {
  size_t total = 0;
  for (size_t k = 0; k < count; ++k) total += segs[k].size;
  if (total == 0) return;
  const size_t range = ints.table() ? ints.size() : 0;
  threads = std::max<size_t>(1, std::min(threads, total));
  // Calls f(ids, dest, n) for the runs of slice t of the items.
  auto each_run = [&](size_t t, auto&& f) {
    size_t from = total / threads * t;
    size_t to = t + 1 == threads ? total : total / threads * (t + 1);
    size_t k = 0;
    for (; from >= segs[k].size; ++k) {
      from -= segs[k].size;
      to -= segs[k].size;
    }
    for (; to > 0; ++k) {
      const size_t end = std::min(to, segs[k].size);
      f(segs[k].ids + from, segs[k].dest + from, end - from);
      to -= end;
      from = 0;
    }
  };
  struct Tally {
    uint32_t* uses = nullptr;
    std::vector<int32_t> distinct;
    bool beyond = false;  // an id the cache keeps no int for
  };
  // Each thread's tally is the cache's, zero where this fill finds it, and its
  // list of distinct ids is allocated here, by the caller, with room for all
  // it can hold: the threads allocate nothing. (Blocks a worker thread
  // allocates and the caller frees wait in the caller's per-thread free list,
  // and there they held tens of megabytes of that worker's arena resident
  // after the batch's id buffers were freed.)
  std::vector<IntCache::Tally> tables = ints.take_tallies(threads);
  std::vector<Tally> tallies(threads);
  for (size_t t = 0; t < threads; ++t) {
    tallies[t].uses = tables[t].get();
    tallies[t].distinct.reserve(std::min(range, total / threads + threads));
  }
  // However the fill ends, the tables go back to the cache at zero (reset by
  // the ids counted), or are dropped where the counting did not finish.
  struct Rezero {
    IntCache& ints;
    std::vector<IntCache::Tally>& tables;
    std::vector<Tally>& tallies;
    bool counted = false;
    ~Rezero() {
      if (!counted) return;
      for (const Tally& tally : tallies)
        for (const int32_t id : tally.distinct) tally.uses[id] = 0;
      ints.give_back(std::move(tables));
    }
  } rezero{ints, tables, tallies};
  run(threads, [&](size_t t) {
    // Filled in a list of its own and moved back when done: side by side, the
    // tallies would share the cache lines the threads write.
    std::vector<int32_t> distinct = std::move(tallies[t].distinct);
    bool beyond = false;
    uint32_t* uses = tallies[t].uses;
    each_run(t, [&](const int32_t* ids, PyObject**, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        if (static_cast<uint32_t>(id) >= range)
          beyond = true;
        else if (uses[id]++ == 0)
          distinct.push_back(id);
      }
    });
    tallies[t].distinct = std::move(distinct);
    tallies[t].beyond = beyond;
  });
  rezero.counted = true;
  for (const Tally& tally : tallies)
    if (tally.beyond) {
      // Not worth a path of its own: each element gets an int as it would
      // from the one-thread fill.
      for (size_t k = 0; k < count; ++k)
        for (size_t i = 0; i < segs[k].size; ++i)
          if (!(segs[k].dest[i] = ints.get(segs[k].ids[i]))) throw py::error_already_set();
      return;
    }
  // The cache's own reference to each int it makes stays its own; the new one
  // the call hands back is the first of the list's.
  size_t made = 0;
  auto undo = [&] {
    size_t seen = 0;
    for (const Tally& tally : tallies)
      for (const int32_t id : tally.distinct) {
        if (seen++ == made) return;
        PyObject* v = ints.table()[id];
        Py_SET_REFCNT(v, Py_REFCNT(v) - static_cast<Py_ssize_t>(tally.uses[id]));
      }
  };
  for (const Tally& tally : tallies)
    for (const int32_t id : tally.distinct) {
      PyObject* v = ints.get(id);
      if (!v) {
        undo();
        throw py::error_already_set();
      }
      Py_SET_REFCNT(v, Py_REFCNT(v) + static_cast<Py_ssize_t>(tally.uses[id]) - 1);
      ++made;
    }
  PyObject* const* table = ints.table();
  try {
    run(threads, [&](size_t t) {
      each_run(t, [&](const int32_t* ids, PyObject** dest, size_t n) {
        for (size_t i = 0; i < n; ++i) dest[i] = table[ids[i]];
      });
    });
  } catch (...) {
    // Stopped part way: the references are the list's only once all are stored.
    for (size_t k = 0; k < count; ++k)
      if (segs[k].size) std::memset(segs[k].dest, 0, segs[k].size * sizeof(PyObject*));
    undo();
    throw;
  }
}

}  // namespace lexmill::binding

namespace pybind11::detail {

template <>
struct type_caster<lexmill::binding::Text> {
  PYBIND11_TYPE_CASTER(lexmill::binding::Text, const_name("str"));

  bool load(handle src, bool convert) {
    make_caster<std::string> inner;
    if (inner.load(src, convert)) {
      value.value = cast_op<std::string&&>(std::move(inner));
      return true;
    }
    if (src && PyUnicode_Check(src.ptr())) {
      PyObject* str = src.ptr();
      const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
      const int kind = PyUnicode_KIND(str);
      const void* data = PyUnicode_DATA(str);
      Py_ssize_t at = 0;
      for (; at < n; ++at) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, at);
        if (c >= 0xD800 && c <= 0xDFFF) break;
      }
      throw type_error("str argument of " + std::to_string(n) +
                       " characters cannot be encoded as UTF-8: lone surrogate at index " +
                       std::to_string(at));
    }
    return false;
  }

  static handle cast(const lexmill::binding::Text& src, return_value_policy policy, handle parent) {
    return make_caster<std::string>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail
