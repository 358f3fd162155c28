// The UTF-8 of a str argument, for the engine's calls. An ASCII str is its own
// UTF-8 and is read in place. Any other str is written out for the call alone
// (transcode.hpp) instead of through the interpreter's conversion, which keeps
// its copy inside the str for as long as the str lives and runs before the
// interpreter lock can be dropped: short texts go to a buffer on the stack,
// long ones to a buffer freed with the call, written on threads where the
// caller gives them. A str with a lone surrogate is re-read the way the peer
// reads it (each lone surrogate becomes U+FFFD, an escaped pair its character).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transcode.hpp"

namespace lexmill::binding {

namespace py = pybind11;

inline void require_str(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("expected str, got " +
                         std::string(py::str(py::type::handle_of(text).attr("__name__"))));
}

// The UTF-8 of a str that holds a lone surrogate, read the way the peer reads
// it: through UTF-16 with surrogatepass, decoded back with each lone surrogate
// replaced. `keep` owns the replacement string, whose UTF-8 this is.
inline std::string_view surrogates_replaced(py::handle text, py::object& keep) {
  keep = py::reinterpret_borrow<py::object>(text)
             .attr("encode")("utf-16", "surrogatepass")
             .attr("decode")("utf-16", "replace");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(keep.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string_view(data, static_cast<size_t>(size));
}

// A str's code units, and the length of their UTF-8, read with the
// interpreter lock held; the UTF-8 itself may be written later without it,
// since a str never changes, for as long as the caller keeps the str alive.
// An ASCII str is its own UTF-8, ready as it is.
class StrUnits {
  // f(units) on the str's code units, as their width is.
  template <class F>
  auto visit(F&& f) const {
    if (kind_ == PyUnicode_1BYTE_KIND) return f(static_cast<const Py_UCS1*>(data_));
    if (kind_ == PyUnicode_2BYTE_KIND) return f(static_cast<const Py_UCS2*>(data_));
    return f(static_cast<const Py_UCS4*>(data_));
  }

 public:
  explicit StrUnits(py::handle text) {
    require_str(text);
    PyObject* s = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) != 0) throw py::error_already_set();
#endif
    if (PyUnicode_IS_ASCII(s)) {
      ready_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
      return;
    }
    kind_ = PyUnicode_KIND(s);
    data_ = PyUnicode_DATA(s);
    units_ = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
  }

  // The text in place, or nullptr data when it must be written.
  std::string_view ready() const { return ready_; }
  size_t units() const { return units_; }

  // The UTF-8 length of units [at, at + n); `surrogate` is set if one is there.
  size_t size(size_t at, size_t n, bool& surrogate) const {
    return visit([&](const auto* u) { return transcode::utf8_size(u + at, n, surrogate); });
  }
  // Writes the UTF-8 of units [at, at + n) (no surrogate among them) at `out`.
  void write(size_t at, size_t n, char* out) const {
    visit([&](const auto* u) { return transcode::write_utf8(u + at, n, out); });
  }

 private:
  std::string_view ready_;
  int kind_ = 0;
  const void* data_ = nullptr;
  size_t units_ = 0;
};

// One str's UTF-8 for one call: short texts on the stack, long ones in slices
// that threads may write, each at its own offset.
class StrUtf8 {
 public:
  // Code units per slice written by one thread.
  static constexpr size_t kSlice = size_t{1} << 18;
  // Threads write the slices of texts of this many slices (16M code units) or
  // more. Below it the calling thread writes in about the time threads take
  // to start: the e-mail corpus (4M code units) takes 0.5 ms on one, and
  // starting and joining 14 threads costs 0.5 ms of CPU time (2.5 ms the first
  // time in a process).
  static constexpr size_t kThreadsFrom = 64;

  explicit StrUtf8(py::handle text)
      : text_(py::reinterpret_borrow<py::object>(text)), units_(text) {
    if (units_.ready().data()) {
      ready_ = units_.ready();
      return;
    }
    const size_t n = units_.units();
    slices_ = (n + kSlice - 1) / kSlice;
    if (slices_ > 1) offsets_.reserve(slices_);
    bool surrogate = false;
    for (size_t at = 0; at < n && !surrogate; at += kSlice) {
      if (slices_ > 1) offsets_.push_back(size_);
      size_ += units_.size(at, std::min(kSlice, n - at), surrogate);
    }
    if (surrogate) {
      slices_ = 0;
      ready_ = surrogates_replaced(text, keep_);
    }
  }
  StrUtf8(const StrUtf8&) = delete;
  StrUtf8& operator=(const StrUtf8&) = delete;

  size_t size() const { return slices_ == 0 ? ready_.size() : size_; }

  // The UTF-8, written on first call. `each(count, work)` must call work(i)
  // once for every i below count, on whatever threads it likes.
  template <class Each>
  std::string_view view(Each&& each) {
    if (slices_ == 0) return ready_;
    char* out = size_ <= sizeof small_ ? small_ : (big_.reset(new char[size_]), big_.get());
    auto write = [&](size_t i) {
      const size_t at = i * kSlice;
      units_.write(at, std::min(kSlice, units_.units() - at),
                   out + (slices_ == 1 ? 0 : offsets_[i]));
    };
    if (slices_ >= kThreadsFrom)
      each(slices_, write);
    else
      for (size_t i = 0; i < slices_; ++i) write(i);
    slices_ = 0;
    ready_ = std::string_view(out, size_);
    return ready_;
  }

 private:
  py::object text_;  // the str, alive until this is gone (the writes may come later)
  py::object keep_;
  StrUnits units_;
  std::string_view ready_;
  size_t size_ = 0;
  size_t slices_ = 0;            // to write; 0 once ready_ is the whole UTF-8
  std::vector<size_t> offsets_;  // of each slice's UTF-8, where there are several
  std::unique_ptr<char[]> big_;
  char small_[2048];
};

// The texts of a batch: each str that is not ASCII gets its UTF-8 in one
// buffer for the whole call (the memos of a thread's session point into the
// texts it did earlier), written by the thread that takes the text. The
// caller keeps the strs alive for the call.
class BatchUtf8 {
 public:
  void add(py::handle text) {
    const StrUnits u(text);
    if (u.ready().data()) {
      views_.push_back(u.ready());
      return;
    }
    bool surrogate = false;
    const size_t size = u.size(0, u.units(), surrogate);
    if (surrogate) {
      // The replacement's own UTF-8: the handle may move as the vector grows,
      // the string it names does not.
      views_.push_back(surrogates_replaced(text, replaced_.emplace_back()));
      return;
    }
    pending_.push_back(Pending{views_.size(), total_, size, u});
    views_.emplace_back();  // set by allocate()
    total_ += size;
  }
  // After the last add.
  void allocate() {
    if (pending_.empty()) return;
    buffer_.reset(new char[total_]);
    for (const Pending& p : pending_)
      views_[p.item] = std::string_view(buffer_.get() + p.at, p.size);
  }

  size_t size() const { return views_.size(); }
  // Text i, written first if it must be: once per text, by the one thread
  // that takes it; threads write apart.
  std::string_view text(size_t i) {
    auto it = std::lower_bound(pending_.begin(), pending_.end(), i,
                               [](const Pending& p, size_t item) { return p.item < item; });
    if (it != pending_.end() && it->item == i)
      it->units.write(0, it->units.units(), buffer_.get() + it->at);
    return views_[i];
  }

 private:
  struct Pending {
    size_t item, at, size;
    StrUnits units;
  };
  std::vector<std::string_view> views_;
  std::vector<Pending> pending_;      // by item
  std::vector<py::object> replaced_;  // strs with lone surrogates, replaced
  size_t total_ = 0;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace lexmill::binding
