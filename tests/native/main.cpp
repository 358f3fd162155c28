/*
 * Runs four suites in sequence, all adding to one failure count.
 */
#include <cstdio>

#include "check.hpp"

int main() {
  native_tests::limits();
  native_tests::common();
  native_tests::transcode();
  native_tests::piece_cache();
  if (native_tests::failures() == 0) std::printf("all limit checks passed\n");
  // A raw count of 256 could exit as 0.
  return native_tests::failures() == 0 ? 0 : 1;
}
