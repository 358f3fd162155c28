/*
 * Reads a whole file through POSIX calls into one string, or throws with the path made printable.
 * The path is checked before opening, and type and size are then taken from the open descriptor,
 * so they describe the file being read. Once it is open, every way out closes the descriptor,
 * including an interrupt thrown from the read loop.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace lexmill::detail {

std::string printable_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  // The limit counts escaped bytes, so each NUL uses four.
  return clip(out, 4096);
}

namespace {

// The message of a file refused by its size.
std::runtime_error too_large(const std::string& path) {
  return std::runtime_error("File is larger than " + std::to_string(kMaxFileBytes) +
                            " bytes: " + printable_path(path));
}

}  // namespace

std::string read_file(const std::string& path, const char* cannot_open_prefix) {
  auto fail = [&]() { return std::runtime_error(cannot_open_prefix + printable_path(path)); };
  if (path.empty() || path.find('\0') != std::string::npos) throw fail();
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) break;
    // No descriptor is open yet, so there is nothing to close if this throws.
    Cancel::ask_interpreter();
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
    Cancel poller;
    char buf[1 << 16];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) {
        Cancel::ask_interpreter();
        continue;
      }
      if (got <= 0) break;
      // The size from fstat is only a hint: a pipe has none and a regular file can grow meanwhile,
      // so the total is checked before each append.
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

}  // namespace lexmill::detail
