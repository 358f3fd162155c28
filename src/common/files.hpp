// File reading shared by the loaders of both engines: one read of the whole
// file into memory (the loaders parse from there without a second copy), and
// line iteration over it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lexmill::detail {

// A path that holds a NUL byte would silently open a different file through the
// C interface, so it is refused; the message shows the NUL visibly, because
// exception texts end at the first NUL on their way to Python.
inline std::string printable_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}

// Reads a whole regular file. A missing file, a directory or a path with a NUL
// byte all count as "cannot open". A read error part-way stops reading, as
// reaching the end of the file would.
inline std::string read_file(const std::string& path, const char* cannot_open_prefix) {
  auto fail = [&]() { return std::runtime_error(cannot_open_prefix + printable_path(path)); };
  if (path.empty() || path.find('\0') != std::string::npos) throw fail();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw fail();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw fail();
  }
  std::string data;
  try {
    if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      data.append(buf, static_cast<size_t>(got));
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
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      f(data.substr(pos));
      return;
    }
    f(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

}  // namespace lexmill::detail
