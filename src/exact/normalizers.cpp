// BERT's normalizer on its own, out of line: it runs only where normalized
// added tokens must be matched in its output (the usual path runs it fused
// into the pre-tokenizer's pass, pre_tokenizers.hpp).
#include "exact/normalizers.hpp"

#include <string>
#include <string_view>

#include "exact/added_vocabulary.hpp"

namespace lexmill::exact {

// Appends to `out` without clearing it. Each character goes through `decomposed`, which holds
// combining marks back in `marks` until the next starter or the end of the text, because their
// order is known only once the whole run has been seen.
void BertNormalizer::normalize(std::string_view text, std::string& out) const {
  // The normaliser alone: the same steps as a pass, collecting characters
  // instead of words.
  std::u32string marks, parts;
  auto lowered = [&](char32_t c) {
    if (!options.lowercase) return utf8::append(out, c);
    char32_t low[3];
    const size_t k = unicode::lowercase(c, low);
    for (size_t j = 0; j < k; ++j) utf8::append(out, low[j]);
  };
  // Puts the held marks in canonical order, drops the nonspacing ones and writes the rest
  // lowercased. Marks with a combining class that are not nonspacing therefore survive accent
  // stripping.
  auto flush = [&] {
    if (marks.size() > 1) unicode::canonical_reorder(marks, 0, bert::kNorm);
    for (char32_t m : marks)
      if (!bert::is_nonspacing_mark(m)) lowered(m);
    marks.clear();
  };
  auto decomposed = [&](char32_t c) {
    // Without accent stripping nothing is decomposed or held, so `marks` stays empty and the last
    // flush does nothing.
    if (!options.strip_accents) return lowered(c);
    parts.clear();
    unicode::append_decomposition(c, parts, bert::kNorm);
    for (char32_t d : parts) {
      if (unicode::combining_class(d, bert::kNorm) != 0) {
        marks.push_back(d);
        continue;
      }
      // The held marks precede this starter in the text, so they must be written first.
      flush();
      if (!bert::is_nonspacing_mark(d)) lowered(d);
    }
  };
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = utf8::decode(text, i, &len);
    if (options.clean_text) {
      // A dropped character does not flush, so marks on either side of it are reordered as one
      // run.
      if (c == 0 || c == utf8::kReplacement || bert::is_control(c)) continue;
      if (bert::is_space(c)) {
        decomposed(' ');
        continue;
      }
    }
    if (options.handle_chinese_chars && bert::is_cjk(c)) {
      // The spaces take the same path as text, so marks still held come out before them.
      decomposed(' ');
      decomposed(c);
      decomposed(' ');
      continue;
    }
    decomposed(c);
  }
  // Text that ends in marks has no later starter to release them.
  flush();
}

namespace normalize_step {

bool Prepend::apply(std::string_view in, std::string& out) const {
  out.clear();
  if (in.empty()) return true;
  out.reserve(text.size() + in.size());
  out.append(text);
  out.append(in);
  return true;
}

bool Replace::apply(std::string_view in, std::string& out) const {
  out.clear();
  out.reserve(in.size());
  // An empty `from` would match at `last` without advancing it, and the loop would never end.
  if (from.empty()) {
    out.append(in);
    return true;
  }
  size_t last = 0;
  // With `from` "x", `to` "-" and `min_run` 2, "axbxxxc" first copies "ax" because that run is 1,
  // then turns the run of 3 into "-", giving "axb-c".
  for (size_t at = in.find(from); at != std::string_view::npos; at = in.find(from, last)) {
    size_t end = at + from.size();
    if (min_run > 0) {
      size_t run = 1;
      // `end` never passes in.size(), where substr gives an empty view that cannot equal `from`,
      // so the run stops there.
      while (in.substr(end, from.size()) == from) {
        end += from.size();
        ++run;
      }
      if (run < min_run) {
        out.append(in.substr(last, end - last));
        last = end;
        continue;
      }
    }
    out.append(in.substr(last, at - last));
    out.append(to);
    last = end;
  }
  out.append(in.substr(last));
  return true;
}

bool Trim::apply(std::string_view in, std::string& out) const {
  size_t b = 0, e = in.size();
  if (left)
    while (in.substr(b, c.size()) == c) b += c.size();
  if (right)
    while (e - b >= c.size() && in.substr(e - c.size(), c.size()) == c) e -= c.size();
  if (b == 0 && e == in.size()) return false;
  out.assign(in.substr(b, e - b));
  return true;
}

bool ReplaceStart::apply(std::string_view in, std::string& out) const {
  // substr clamps, so a stretch shorter than `from` simply fails to match.
  if (in.substr(0, from.size()) != from) return false;
  out.clear();
  out.reserve(to.size() + in.size() - from.size());
  out.append(to);
  out.append(in.substr(from.size()));
  return true;
}

bool Strip::apply(std::string_view in, std::string& out) const {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t b = 0, e = in.size();
  size_t len;
  if (left)
    while (b < e && is_white_space(utf8_at(p, b, e, len))) b += len;
  if (right)
    while (e > b && is_white_space(utf8_before(p, e, len))) e -= len;
  out.assign(in.substr(b, e - b));
  return true;
}

bool Lowercase::apply(std::string_view in, std::string& out) const {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0, len = 0; i < in.size(); i += len) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      len = 1;
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      continue;
    }
    // One character may lowercase to several, so `out` can outgrow the reserve.
    char32_t low[3];
    const size_t k = unicode::lowercase(utf8::decode(in, i, &len), low);
    for (size_t j = 0; j < k; ++j) utf8::append(out, low[j]);
  }
  return true;
}

bool Nfc::apply(std::string_view in, std::string& out) const {
  return unicode::nfc_utf8(in, out, unicode::NormVersion::kUnicode9);
}

bool Nfd::apply(std::string_view in, std::string& out) const {
  out.clear();
  unicode::nfd_utf8(in, out, unicode::NormVersion::kUnicode9);
  return true;
}

bool Nfkc::apply(std::string_view in, std::string& out) const {
  return unicode::nfkc_utf8(in, out, unicode::NormVersion::kUnicode9);
}

bool Nfkd::apply(std::string_view in, std::string& out) const {
  return unicode::nfkd_utf8(in, out, unicode::NormVersion::kUnicode9);
}

}  // namespace normalize_step

bool NormalizerSequence::apply(std::string_view in, std::string& out) const {
  // `cur` is the text so far: the caller's until a step rewrites it, then
  // whichever buffer the last rewriting step wrote; `dst` is the other one.
  std::string other;
  std::string_view cur = in;
  std::string* dst = &out;
  bool rewritten = false;
  for (const auto& step : steps) {
    // A step that returns false leaves `cur` and `dst` alone, so the next step reads the same
    // text.
    if (!std::visit([&](const auto& s) { return s.apply(cur, *dst); }, step)) continue;
    rewritten = true;
    cur = *dst;
    // Switching buffers keeps a step from overwriting the text it reads. `in` must not point into
    // `out`, the first buffer written.
    dst = dst == &out ? &other : &out;
  }
  if (!rewritten) return false;
  // After two rewriting steps the result is in `other` and is swapped in; after three it is
  // already in `out`.
  if (cur.data() != out.data()) out.swap(other);
  return true;
}

}  // namespace lexmill::exact
