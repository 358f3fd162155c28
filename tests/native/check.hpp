// The native unit tests' whole framework: each test file runs its tables of
// {input, expected} cases through one loop and reports a failed case by its
// name; main.cpp runs every file's suite and exits non-zero on any failure.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace native_tests {

inline int& failures() {
  static int count = 0;
  return count;
}

inline void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures();
  }
}

// The message of the std::exception that f throws, or "" when it throws none.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void limits();
void common();
void transcode();
void piece_cache();

}  // namespace native_tests
