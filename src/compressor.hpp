// Phrase-abbreviation and whitespace shortener.
//
// Every stage writes a fresh buffer in one forward pass, so a call is linear in
// the text however many phrases it replaces. A pass over a huge text takes
// seconds, so each one asks every few megabytes whether to stop (Ctrl-C), as
// the tokenizers do.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"

namespace lexmill {

class Compressor {
 public:
  Compressor() {
    abbrev_list = {
        {" for your information ", " FYI "},
        {" as soon as possible ", " ASAP "},
        {" by the way ", " BTW "},
        {" with respect to ", " about "},
        {" in addition to ", " plus "},
        {" in addition, ", " also, "},
        {" please note that ", " note: "},
        {" thank you for ", " thanks for "},
        {" application development ", " app dev "},
        {" the application ", " the app "},
        {" software development ", " software dev "},
        {" the requirements ", " the reqs "},
        {" the reference ", " the ref "},
        {" the information ", " the info "},
        {" the library ", " the lib "},
        {" the libraries ", " the libs "},
        {" as well as ", " and "},
        {" in order to ", " to "},
        {" make sure that ", " ensure "},
        {" in the event that ", " if "},
        {" at this point in time ", " now "},
        {" due to the fact that ", " because "},
        {" a large number of ", " many "},
    };
    for (const auto& [full, abbr] : abbrev_list) expand_list.emplace_back(abbr, full);
  }

  std::string compress(const std::string& input) const {
    if (input.empty()) return {};
    detail::InterruptPoller poller;
    std::string result = collapse_framed(input, poller);
    std::string scratch;
    for (const auto& [full, abbr] : abbrev_list) replace_all(result, full, abbr, scratch, poller);
    const char* ws = " \t\n\r";
    const size_t start = result.find_first_not_of(ws);
    if (start == std::string::npos) return {};
    const size_t end = result.find_last_not_of(ws);
    return result.substr(start, end - start + 1);
  }

  std::string decompress(const std::string& input) const {
    detail::InterruptPoller poller;
    std::string result = input;
    std::string scratch;
    for (const auto& [abbr, full] : expand_list) replace_all(result, abbr, full, scratch, poller);
    return result;
  }

 private:
  // The text between two framing blanks, with each run of blanks and tabs made
  // one blank and each run of CR and LF made one LF. The two byte sets are
  // disjoint, so one pass gives what two successive collapses would.
  static std::string collapse_framed(const std::string& input, detail::InterruptPoller& poller) {
    constexpr size_t kBlock = size_t{1} << 20;
    std::string out;
    out.reserve(input.size() + 2);
    enum { kNone, kBlank, kBreak } run = kBlank;
    out.push_back(' ');
    for (size_t from = 0; from < input.size(); from += kBlock) {
      const size_t to = std::min(input.size(), from + kBlock);
      for (size_t i = from; i < to; ++i) {
        const char c = input[i];
        if (c == ' ' || c == '\t') {
          if (run != kBlank) out.push_back(' ');
          run = kBlank;
        } else if (c == '\r' || c == '\n') {
          if (run != kBreak) out.push_back('\n');
          run = kBreak;
        } else {
          out.push_back(c);
          run = kNone;
        }
      }
      poller.advance(to - from);
    }
    if (run != kBlank) out.push_back(' ');
    return out;
  }

  // Replaces every occurrence of `from`, scanning left to right and resuming
  // after each replacement. Since text behind the resume point is untouched,
  // that is a single pass over the old text into a new buffer.
  static void replace_all(std::string& text, std::string_view from, std::string_view to,
                          std::string& scratch, detail::InterruptPoller& poller) {
    const char* base = text.data();
    const size_t n = text.size();
    // The search for the first hit may read the whole text.
    const void* hit = ::memmem(base, n, from.data(), from.size());
    poller.advance(hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : n);
    if (!hit) return;
    scratch.clear();
    size_t size = n;
    if (to.size() > from.size()) {
      // Growing: count the hits first so the buffer is exactly as large as
      // needed, not the worst case of a hit every few bytes.
      size_t hits = 0;
      for (const void* h = hit; h;) {
        ++hits;
        const size_t next = static_cast<size_t>(static_cast<const char*>(h) - base) + from.size();
        h = ::memmem(base + next, n - next, from.data(), from.size());
        poller.advance((h ? static_cast<size_t>(static_cast<const char*>(h) - base) : n) - next +
                       from.size());
      }
      size += hits * (to.size() - from.size());
    }
    scratch.reserve(size);
    size_t pos = 0;
    while (hit) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
      scratch.append(base + pos, at - pos);
      scratch.append(to);
      poller.advance(at + from.size() - pos);
      pos = at + from.size();
      hit = ::memmem(base + pos, n - pos, from.data(), from.size());
    }
    scratch.append(base + pos, n - pos);
    text.swap(scratch);
  }

  std::vector<std::pair<std::string, std::string>> abbrev_list;
  std::vector<std::pair<std::string, std::string>> expand_list;
};

}  // namespace lexmill
