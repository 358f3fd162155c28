// File reading shared by the loaders of both engines: one read of the whole
// file into memory (the loaders parse from there without a second copy), and
// line iteration over it. Pipes and devices have no size to check up front, so
// the read itself is bounded and gives way to a pending interrupt.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "interrupt.hpp"

namespace lexmill::detail {

// No vocabulary file in use comes near this (the largest are tens of MB), and
// the same bound holds for anything without a size, such as /dev/zero or a
// pipe that never ends: reading stops there instead of exhausting memory.
inline constexpr size_t kMaxFileBytes = size_t{1} << 30;

// Input quoted in a message keeps this many bytes: enough to recognise it,
// and a message never grows with the input.
inline constexpr size_t kMaxQuotedBytes = 200;

// Keeps the head of `text` and says how much was cut.
inline std::string clip(std::string_view text, size_t keep = kMaxQuotedBytes) {
  if (text.size() <= keep + 32) return std::string(text);
  // Never cut inside a UTF-8 sequence: back up to the start of one.
  size_t end = keep;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "[... " + std::to_string(text.size() - end) +
         " more bytes]";
}

// A path that holds a NUL byte would silently open a different file through the
// C interface, so it is refused; the message shows the NUL visibly, because
// exception texts end at the first NUL on their way to Python.
// A path longer than any the system accepts is shown clipped.
inline std::string printable_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return clip(out, 4096);
}

// The message of a file refused by its size.
inline std::runtime_error too_large(const std::string& path) {
  return std::runtime_error("File is larger than " + std::to_string(kMaxFileBytes) +
                            " bytes: " + printable_path(path));
}

// Reads a whole file. A missing file, a directory or a path with a NUL byte all
// count as "cannot open". A read error part-way stops reading, as reaching the
// end of the file would. An interrupted system call (a signal while a pipe or
// device blocks) lets the interrupt check run before trying again, so Ctrl-C
// reaches Python instead of being retried away.
inline std::string read_file(const std::string& path, const char* cannot_open_prefix) {
  auto fail = [&]() { return std::runtime_error(cannot_open_prefix + printable_path(path)); };
  if (path.empty() || path.find('\0') != std::string::npos) throw fail();
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) break;
    InterruptPoller::poll();
  }
  if (fd < 0) throw fail();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw fail();
  }
  std::string data;
  try {
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
      throw too_large(path);
    if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    InterruptPoller poller;
    char buf[1 << 16];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) {
        InterruptPoller::poll();
        continue;
      }
      if (got <= 0) break;
      if (data.size() + static_cast<size_t>(got) > kMaxFileBytes) throw too_large(path);
      data.append(buf, static_cast<size_t>(got));
      poller.advance(static_cast<size_t>(got));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return data;
}

// Calls f(line) for each line-feed separated line; a last line without a line
// feed counts, an empty remainder after the final line feed does not.
template <class F>
void for_each_line(std::string_view data, F&& f) {
  InterruptPoller poller;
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
