// The UTF-8 of a str argument, for the engine's calls. An ASCII str is its own
// UTF-8 and is read in place. Any other str is written out for the call alone
// (transcode.hpp) instead of through the interpreter's conversion, which keeps
// its copy inside the str for as long as the str lives and runs before the
// interpreter lock can be dropped: short texts go to a buffer on the stack,
// others to a buffer freed with the call, and a long one is written a part at
// a time by the threads that encode it. A str with a lone surrogate is re-read
// the way the peer reads it (each lone surrogate becomes U+FFFD, an escaped
// pair its character).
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

// A long str read a part at a time by the threads that encode it (the
// Source of exact/batch.hpp): a position is a code point, the UTF-8 of each
// part is written by its own thread. The str must outlive the reads, and
// have no UTF-8 of its own (StrUnits::ready() is empty).
class StrSource {
 public:
  explicit StrSource(const StrUnits& units) : units_(units) {}
  size_t units() const { return units_.units(); }
  bool read(size_t from, size_t to, std::string_view& out, std::unique_ptr<char[]>& own) const {
    bool surrogate = false;
    const size_t size = units_.size(from, to - from, surrogate);
    if (surrogate) return false;
    own.reset(new char[std::max<size_t>(size, 1)]);
    units_.write(from, to - from, own.get());
    out = std::string_view(own.get(), size);
    return true;
  }
  // A code point is one lead byte and its continuation bytes.
  static size_t units_in(std::string_view utf8, size_t bytes) {
    size_t n = 0;
    for (size_t i = 0; i < bytes; ++i) n += (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
    return n;
  }
  static size_t bytes_in(std::string_view utf8, size_t units) {
    size_t i = 0;
    for (; units > 0 && i < utf8.size(); --units)
      for (++i; i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80;) ++i;
    return i;
  }

 private:
  const StrUnits& units_;
};

// One str's UTF-8 for one call, read whole before the call's work starts
// (a long str that is not ASCII is a StrSource instead): short texts on the
// stack, others in a buffer freed with the call.
class StrUtf8 {
 public:
  // `units` are the str's, read already.
  StrUtf8(py::handle text, const StrUnits& units)
      : text_(py::reinterpret_borrow<py::object>(text)), units_(units) {
    if (units_.ready().data()) {
      ready_ = units_.ready();
      return;
    }
    bool surrogate = false;
    size_ = units_.size(0, units_.units(), surrogate);
    if (surrogate)
      ready_ = surrogates_replaced(text, keep_);
    else
      pending_ = true;
  }
  StrUtf8(const StrUtf8&) = delete;
  StrUtf8& operator=(const StrUtf8&) = delete;

  size_t size() const { return pending_ ? size_ : ready_.size(); }

  // The UTF-8, written on first call (which may be without the interpreter
  // lock: the str is held).
  std::string_view view() {
    if (!pending_) return ready_;
    char* out = size_ <= sizeof small_ ? small_ : (big_.reset(new char[size_]), big_.get());
    units_.write(0, units_.units(), out);
    pending_ = false;
    ready_ = std::string_view(out, size_);
    return ready_;
  }

 private:
  py::object text_;  // the str, alive until this is gone (the write may come later)
  py::object keep_;
  StrUnits units_;
  std::string_view ready_;
  size_t size_ = 0;
  bool pending_ = false;  // the UTF-8 is still to be written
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
