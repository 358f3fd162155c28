// The WordPiece decoder's cleanup out of line: it runs once per decoded
// piece, away from any hot path.
#include "exact/decoders.hpp"

#include "exact/utf8.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexmill::exact {

// Runs on a single decoded piece, so a pattern such as " do not" matches only when one piece holds
// all of it.
void WordPieceDecoder::clean_up(std::string& piece) {
  static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  // The pairs apply in table order, each to the text the earlier ones left, so reordering them can
  // change the result.
  for (const auto& [from, to] : kCleanup) {
    size_t at = piece.find(from);
    if (at == std::string::npos) continue;
    std::string next;
    size_t last = 0;
    // The search resumes after the match in the old text, so replacements are not rescanned within
    // a pass: "a . ." matches at 1 and 3 and gives "a..".
    for (; at != std::string::npos; at = piece.find(from, last)) {
      next.append(piece, last, at - last);
      next.append(to);
      last = at + from.size();
    }
    next.append(piece, last);
    piece.swap(next);
  }
}

namespace {

// The byte of a "<0xNN>" token (upper-case hex, as tokenizers writes and reads them).
int fallback_byte(std::string_view t) {
  // The length test comes first and keeps every index below in range.
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return -1;
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int hi = hex(t[3]), lo = hex(t[4]);
  // "<0x4A>" gives 4 * 16 + 10 = 74; a lower-case digit gives -1, and the token stays plain text.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool valid_utf8(std::string_view s) { return utf8::first_invalid(s) == s.size(); }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // An empty pattern would match without moving the search forward, and the loop would never end.
  if (from.empty()) return;
  std::string out;
  size_t last = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  // A match leaves last above 0, so 0 means nothing was found and s stays as it is.
  if (last == 0) return;
  out.append(s, last);
  s.swap(out);
}

// Holds the caller's list by reference, so each step's edits are what the next one sees. Every
// alternative of Step needs an overload here, or std::visit does not compile.
struct StepRunner {
  std::vector<std::string>& tokens;

  void operator()(const decode_step::Replace& r) const {
    for (auto& t : tokens) replace_all(t, r.from, r.to);
  }
  void operator()(const decode_step::ByteFallback&) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    size_t run = 0;
    auto flush = [&] {
      if (run == 0) return;
      // Validity is judged over the whole run: <0x41><0xFF> gives two U+FFFD and the "A" is lost,
      // unlike append_bytes, which keeps it.
      if (valid_utf8(bytes)) {
        out.push_back(bytes);
      } else {
        for (size_t k = 0; k < run; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      run = 0;
    };
    for (auto& t : tokens) {
      const int b = fallback_byte(t);
      if (b >= 0) {
        bytes.push_back(static_cast<char>(b));
        ++run;
        continue;
      }
      flush();
      out.push_back(std::move(t));
    }
    // A run that reaches the end of the list has no later token to flush it.
    flush();
    tokens.swap(out);
  }
  void operator()(const decode_step::Fuse&) const {
    std::string all;
    for (const auto& t : tokens) all.append(t);
    // An empty list becomes one empty token.
    tokens.assign(1, std::move(all));
  }
  void operator()(const decode_step::Strip& s) const {
    if (s.content.empty()) return;
    const size_t w = s.content.size();
    for (auto& t : tokens) {
      size_t b = 0, e = t.size();
      // The test on e - b keeps both loops inside the token; leading copies go first, so with "a"
      // as content and both limits 1, "aa" ends up empty.
      for (size_t k = 0; k < s.start && e - b >= w && t.compare(b, w, s.content) == 0; ++k) b += w;
      for (size_t k = 0; k < s.stop && e - b >= w && t.compare(e - w, w, s.content) == 0; ++k)
        e -= w;
      t = t.substr(b, e - b);
    }
  }
  void operator()(const decode_step::Metaspace& m) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], m.replacement, " ");
      if (i == 0 && m.prepend && !tokens[i].empty() && tokens[i][0] == ' ') tokens[i].erase(0, 1);
    }
  }
};

}  // namespace

std::string SentencePieceDecoder::replace_marks(std::string_view piece) {
  std::string text(piece);
  replace_all(text, "\u2581", " ");
  return text;
}

void SentencePieceDecoder::append_bytes(const std::string& run, size_t pieces, std::string& out) {
  if (valid_utf8(run)) {
    out.append(run);
    return;
  }
  // As sentencepiece repairs it: the valid characters kept, each other byte one U+FFFD.
  const auto* p = reinterpret_cast<const unsigned char*>(run.data());
  size_t i = 0;
  (void)pieces;
  while (i < run.size()) {
    size_t len = 1;
    const unsigned b = p[i];
    // Lead bytes outside these ranges, such as 0xC0 or a stray continuation byte, keep length 1
    // and are replaced below.
    if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      len = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      len = 4;
    if (b >= 0x80 &&
        (len == 1 || i + len > run.size() || !valid_utf8(std::string_view(run).substr(i, len)))) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so the bytes after a bad lead are tried afresh: E2 82 41 gives
      // two U+FFFD, then "A".
      ++i;
      continue;
    }
    out.append(run, i, len);
    i += len;
  }
}

void DecoderSequence::run(std::vector<std::string>& tokens) const {
  // Order matters: a Strip after Fuse trims the ends of the whole text, before it those of each
  // token.
  for (const auto& step : steps) std::visit(StepRunner{tokens}, step);
}

}  // namespace lexmill::exact
