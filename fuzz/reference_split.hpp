// A literal backtracking matcher for the five split patterns, the slow way
// the peers' regex engines run them: each pattern is a tree of
// alternatives, sequences, greedy repeats, classes and a negative
// lookahead, matched by trying alternatives in order and repeat counts from
// the longest down, the first full match winning. Character classes come
// from the general category (\p{L}, \p{N}, \p{M}, Lu/Lt/Lm/Lo, Ll) and the
// White_Space property of the shared Unicode tables; the case-insensitive
// contractions compare simple case folds. Nothing here knows how the
// production scanners avoid backtracking, which is what the differential
// harness checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exact/unicode.hpp"

namespace lexmill_ref {

// Splits text by walking a small tree of pattern nodes and trying choices one after another. The
// constructor builds the tree for the chosen pattern, and split() decodes the text to code points,
// then matches repeatedly from where the last piece ended. Matching is in continuation style: each
// node gets the rest of the pattern as a callback, and a false result makes it try its next
// choice. Nodes keep no match state, so subtrees can be shared between alternatives. Order in the
// tree decides the result, because the first full match wins.
class SplitPattern {
 public:
  enum class Which { kGpt2, kCl100k, kCl100kOneDigit, kO200k, kTekken };

  explicit SplitPattern(Which which) : root_(build(which)) {}

  // The pieces (byte ranges) of `text`, which must be valid UTF-8.
  std::vector<std::pair<std::size_t, std::size_t>> split(std::string_view text) const {
    std::vector<char32_t> cps;
    // Byte offset of each code point. Matching counts in code points, and this table turns its
    // positions back into byte ranges.
    std::vector<std::size_t> offs;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // The mask drops the length bits of the lead byte. For E2 96 81, len is 3 and the mask 0x0F,
      // so cp goes 0x2, 0x96, 0x2581.
      char32_t cp = len == 1 ? c : c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      cps.push_back(cp);
      offs.push_back(i);
      i += len;
    }
    // An extra entry for the end of the text, so that offs[end] exists when a piece reaches the
    // last code point.
    offs.push_back(text.size());
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 0;
    while (i < cps.size()) {
      std::size_t end = i;
      // The outermost continuation accepts whatever end it is given first, which stops all further
      // backtracking.
      const bool hit = match(*root_, cps, i, [&](std::size_t j) {
        end = j;
        return true;
      });
      // A position no alternative matches stands alone (the split keeps
      // what lies between matches); with these patterns it never happens.
      if (!hit || end == i) end = i + 1;
      out.emplace_back(offs[i], offs[end]);
      i = end;
    }
    return out;
  }

 private:
  using Pred = std::function<bool(char32_t)>;
  // pred serves only kClass, min and max only kRepeat; kRepeat and kNotAhead look only at kids[0].
  // kind has no default, so each builder has to set it.
  struct Node {
    enum Kind { kAlt, kSeq, kClass, kRepeat, kNotAhead } kind;
    std::vector<std::shared_ptr<Node>> kids;
    Pred pred;
    std::size_t min = 0, max = 0;
  };
  using P = std::shared_ptr<Node>;
  using K = std::function<bool(std::size_t)>;

  // Returns true once n matches at i and k accepts the position after it. Continuations capture by
  // reference, which works because they are called only while the frames that made them are still
  // active.
  static bool match(const Node& n, const std::vector<char32_t>& s, std::size_t i, const K& k) {
    switch (n.kind) {
      case Node::kClass:
        return i < s.size() && n.pred(s[i]) && k(i + 1);
      case Node::kAlt:
        for (const P& kid : n.kids)
          if (match(*kid, s, i, k)) return true;
        return false;
      case Node::kSeq:
        return seq(n, 0, s, i, k);
      case Node::kRepeat:
        return repeat(n, 0, s, i, k);
      case Node::kNotAhead:
        // The inner match has its own accept-all continuation, and k then resumes at i, so the
        // lookahead consumes nothing. At the end of the text a class cannot match, so the
        // lookahead succeeds there.
        if (match(*n.kids[0], s, i, [](std::size_t) { return true; })) return false;
        return k(i);
    }
    return false;
  }
  static bool seq(const Node& n, std::size_t at, const std::vector<char32_t>& s, std::size_t i,
                  const K& k) {
    if (at == n.kids.size()) return k(i);
    return match(*n.kids[at], s, i, [&](std::size_t j) { return seq(n, at + 1, s, j, k); });
  }
  static bool repeat(const Node& n, std::size_t count, const std::vector<char32_t>& s,
                     std::size_t i, const K& k) {
    // One more repetition is tried before k, which makes the repeat greedy; returning from a
    // failed deeper call gives back one repetition at a time. Refusing j == i stops a kid that
    // matches nothing from recursing forever.
    if (count < n.max &&
        match(
            *n.kids[0], s, i,
            [&](std::size_t j) { return j != i && repeat(n, count + 1, s, j, k); }))
      return true;
    return count >= n.min && k(i);
  }

  static P cls(Pred p) {
    auto n = std::make_shared<Node>();
    n->kind = Node::kClass;
    n->pred = std::move(p);
    return n;
  }
  static P alt(std::vector<P> kids) {
    auto n = std::make_shared<Node>();
    n->kind = Node::kAlt;
    n->kids = std::move(kids);
    return n;
  }
  static P seq(std::vector<P> kids) {
    auto n = std::make_shared<Node>();
    n->kind = Node::kSeq;
    n->kids = std::move(kids);
    return n;
  }
  static P rep(P kid, std::size_t min, std::size_t max = SIZE_MAX) {
    auto n = std::make_shared<Node>();
    n->kind = Node::kRepeat;
    n->kids = {std::move(kid)};
    n->min = min;
    n->max = max;
    return n;
  }
  static P not_ahead(P kid) {
    auto n = std::make_shared<Node>();
    n->kind = Node::kNotAhead;
    n->kids = {std::move(kid)};
    return n;
  }
  static P opt(P kid) { return rep(std::move(kid), 0, 1); }
  static P plus(P kid) { return rep(std::move(kid), 1); }
  static P star(P kid) { return rep(std::move(kid), 0); }

  static P lit(char32_t c, bool fold) {
    if (!fold) return cls([c](char32_t x) { return x == c; });
    // Folding both sides lets U+017F match "s" as well as "S".
    return cls([c](char32_t x) {
      return lexmill::unicode::simple_case_fold(x) == lexmill::unicode::simple_case_fold(c);
    });
  }
  static P word(std::u32string_view w, bool fold) {
    std::vector<P> kids;
    for (char32_t c : w) kids.push_back(lit(c, fold));
    return seq(std::move(kids));
  }

  static bool in(char32_t c, std::initializer_list<lexmill::unicode::Category> cats) {
    const auto cat = lexmill::unicode::category(c);
    for (auto x : cats)
      if (x == cat) return true;
    return false;
  }
  static bool letter(char32_t c) {
    using C = lexmill::unicode::Category;
    return in(c, {C::Lu, C::Ll, C::Lt, C::Lm, C::Lo});
  }
  static bool number(char32_t c) {
    using C = lexmill::unicode::Category;
    return in(c, {C::Nd, C::Nl, C::No});
  }
  static bool space(char32_t c) {
    return (lexmill::unicode::props(c) & lexmill::unicode::kWhiteSpace) != 0;
  }
  static bool crlf(char32_t c) { return c == '\r' || c == '\n'; }

  // The seven words differ in their second character, so at most one can match at a position and
  // their order does not matter.
  static P contractions(bool fold) {
    std::vector<P> kids;
    for (std::u32string_view w : {U"'s", U"'t", U"'re", U"'ve", U"'m", U"'ll", U"'d"})
      kids.push_back(word(w, fold));
    return alt(std::move(kids));
  }

  // The tail the later patterns share:
  // ` ?[^\s\p{L}\p{N}]+[\r\n<extra>]*|\s*[\r\n]+|\s+(?!\S)|\s+`.
  static std::vector<P> tail(bool with_crlf_tail, bool slash) {
    P other = cls([](char32_t c) { return !space(c) && !letter(c) && !number(c); });
    P sp = cls([](char32_t c) { return space(c); });
    P punct = seq({opt(lit(' ', false)), plus(other)});
    if (with_crlf_tail)
      punct =
          seq({punct, star(cls([slash](char32_t c) { return crlf(c) || (slash && c == '/'); }))});
    std::vector<P> out = {punct};
    // star(sp) also takes line breaks and must give some back for plus(crlf). On " \n\n x" it
    // shrinks from four characters to two, and the piece is " \n\n".
    if (with_crlf_tail) out.push_back(seq({star(sp), plus(cls(crlf))}));
    // In "a  b" the run first takes both blanks, sees "b" and gives one back, leaving the second
    // blank to join the next piece.
    out.push_back(seq({plus(sp), not_ahead(cls([](char32_t c) { return !space(c); }))}));
    // Reached only for a single whitespace character before a non-space; a longer run already
    // matches above by giving one back.
    out.push_back(plus(sp));
    return out;
  }

  static P build(Which which) {
    using C = lexmill::unicode::Category;
    P L = cls(letter);
    P N = cls(number);
    // Takes in blanks, punctuation and marks, so "(foo" is one piece.
    P word_prefix = cls([](char32_t c) { return !crlf(c) && !letter(c) && !number(c); });
    std::vector<P> top;
    switch (which) {
      case Which::kGpt2: {
        top.push_back(contractions(false));
        top.push_back(seq({opt(lit(' ', false)), plus(L)}));
        top.push_back(seq({opt(lit(' ', false)), plus(N)}));
        for (P& p : tail(false, false)) top.push_back(p);
        break;
      }
      case Which::kCl100k:
      case Which::kCl100kOneDigit: {
        // Goes first because the next alternative would take the apostrophe as a prefix: "'tis"
        // splits into "'t" and "is", not "'tis" whole.
        top.push_back(contractions(true));
        top.push_back(seq({opt(word_prefix), plus(L)}));
        // "12345" gives "123" and "45" with a limit of 3, and five pieces with a limit of 1.
        top.push_back(rep(N, 1, which == Which::kCl100k ? 3 : 1));
        for (P& p : tail(true, false)) top.push_back(p);
        break;
      }
      case Which::kO200k: {
        P upper = cls(
            [](char32_t c) { return in(c, {C::Lu, C::Lt, C::Lm, C::Lo, C::Mn, C::Mc, C::Me}); });
        P lower = cls([](char32_t c) { return in(c, {C::Ll, C::Lm, C::Lo, C::Mn, C::Mc, C::Me}); });
        // "getName" gives "get" and "Name", while "HTTPServer" stays whole since upper takes
        // "HTTPS" and lower the rest. The optional contraction keeps "don't" in one piece.
        top.push_back(seq({opt(word_prefix), star(upper), plus(lower), opt(contractions(true))}));
        // Catches words the line above cannot, such as "ABC", where nothing satisfies plus(lower).
        top.push_back(seq({opt(word_prefix), plus(upper), star(lower), opt(contractions(true))}));
        top.push_back(rep(N, 1, 3));
        for (P& p : tail(true, true)) top.push_back(p);
        break;
      }
      case Which::kTekken: {
        P upper = cls(
            [](char32_t c) { return in(c, {C::Lu, C::Lt, C::Lm, C::Lo, C::Mn, C::Mc, C::Me}); });
        P lower = cls([](char32_t c) { return in(c, {C::Ll, C::Lm, C::Lo, C::Mn, C::Mc, C::Me}); });
        // With no contraction suffix, "don't" splits into "don" and "'t", the apostrophe being the
        // prefix of the second piece.
        top.push_back(seq({opt(word_prefix), star(upper), plus(lower)}));
        top.push_back(seq({opt(word_prefix), plus(upper), star(lower)}));
        // A bare class, so each number character is its own piece.
        top.push_back(N);
        for (P& p : tail(true, true)) top.push_back(p);
        break;
      }
    }
    return alt(std::move(top));
  }

  P root_;
};

}  // namespace lexmill_ref
