// Drives the 32-bit limit checks with small limits and at the real limits,
// without allocating the gigabytes that reaching them through a file would
// take. Exits non-zero with a line per failed check.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/tables.hpp"

namespace native_tests {

using namespace lexmill::detail;

void limits() {
  // Counts: ids, ranks and piece numbers are int32.
  expect(refusal([] { check_count(kMaxCount, "merges"); }).empty(), "2^31 - 1 merges pass");
  expect(refusal([] { check_count(kMaxCount + 1, "merges"); }) ==
             "too many merges: more than 2147483647",
         "2^31 merges are refused");

  // Token lengths are uint32 with 0xFFFFFFFF reserved.
  expect(refusal([] { check_token_length(kMaxTokenBytes); }).empty(), "4 GiB - 2 bytes pass");
  expect(refusal([] { check_token_length(size_t{1} << 32); }) ==
             "token of 4294967296 bytes is longer than 4294967294 bytes",
         "4 GiB token is refused");

  // The interner refuses the piece past its limit, and only new pieces count.
  {
    Interner pieces(300);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) words.push_back(std::string("w").append(std::to_string(i)));
    bool ok = true;
    for (int i = 0; i < 300; ++i) ok = ok && pieces.intern(words[i]) == i;
    expect(ok, "300 pieces get ids 0-299");
    expect(pieces.intern("w17") == 17, "an existing piece is found at the limit");
    expect(pieces.find("w299") == 299 && pieces.find("nope") == -1, "find");
    expect(refusal([&] { pieces.intern("one more"); }) == "too many distinct pieces: more than 300",
           "piece 301 is refused");
  }

  // A token view of 4 GiB is refused before anything is read or copied.
  {
    const char byte = 'x';
    IdTable table;
    std::vector<std::pair<int32_t, std::string_view>> pairs = {
        {1, std::string_view(&byte, 1)}, {2, std::string_view(&byte, size_t{1} << 32)}};
    expect(refusal([&] { table.build(pairs); }) ==
               "token of 4294967296 bytes is longer than 4294967294 bytes",
           "id table refuses a 4 GiB token");
  }

  // Sparse ids (a sorted table, never hashed) are found, absent ones are not.
  {
    IdTable table;
    const std::string toks = "abc";
    std::vector<std::pair<int32_t, std::string_view>> pairs;
    const int32_t ids[] = {62233 * 3, -62233 * 7, 2147483647, -2147483647 - 1};
    for (int i = 0; i < 4; ++i) pairs.emplace_back(ids[i], std::string_view(toks).substr(0, i));
    table.build(pairs);
    bool ok = true;
    for (int i = 0; i < 4; ++i)
      ok = ok && table.contains(ids[i]) && table.get(ids[i]).size() == size_t(i);
    expect(ok && !table.contains(0) && !table.contains(62233), "sparse ids");
  }
}

}  // namespace native_tests
