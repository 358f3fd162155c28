// File reading shared by the loaders of both engines: one read of the whole
// file into memory (the loaders parse from there without a second copy), and
// line iteration over it. Pipes and devices have no size to check up front, so
// the read itself is bounded and gives way to a pending interrupt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cancel.hpp"
#include "clip.hpp"

namespace lexmill::detail {

// No vocabulary file in use comes near this (the largest are tens of MB), and
// the same bound holds for anything without a size, such as /dev/zero or a
// pipe that never ends: reading stops there instead of exhausting memory.
inline constexpr size_t kMaxFileBytes = size_t{1} << 30;

// A path that holds a NUL byte would silently open a different file through the
// C interface, so it is refused; the message shows the NUL visibly, because
// exception texts end at the first NUL on their way to Python.
// A path longer than any the system accepts is shown clipped.
std::string printable_path(const std::string& path);

// Reads a whole file. A missing file, a directory or a path with a NUL byte all
// count as "cannot open". A read error part-way stops reading, as reaching the
// end of the file would. An interrupted system call (a signal while a pipe or
// device blocks) lets the interrupt check run before trying again, so Ctrl-C
// reaches Python instead of being retried away.
std::string read_file(const std::string& path, const char* cannot_open_prefix);

// Calls f(line) for each line-feed separated line; a last line without a line
// feed counts, an empty remainder after the final line feed does not.
template <class F>
void for_each_line(std::string_view data, F&& f) {
  Cancel poller;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    poller.advance((nl == std::string_view::npos ? data.size() : nl + 1) - pos);
    if (nl == std::string_view::npos) {
      f(data.substr(pos));
      return;
    }
    f(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

}  // namespace lexmill::detail
