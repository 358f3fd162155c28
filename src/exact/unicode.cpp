// Whole-text normalization over the tables (declarations and the reasoning in
// unicode.hpp); the per-code-point lookups stay inline in the header.
#include "exact/unicode.hpp"

namespace lexmill::unicode {

namespace {

void decompose(std::u32string_view in, std::u32string& out, NormVersion v, Decomposition d) {
  out.clear();
  out.reserve(in.size());
  for (char32_t cp : in) append_decomposition(cp, out, v, d);
  canonical_reorder(out, 0, v);
}

}  // namespace

void nfd(std::u32string_view in, std::u32string& out, NormVersion v) {
  decompose(in, out, v, Decomposition::kCanonical);
}

void nfkd(std::u32string_view in, std::u32string& out, NormVersion v) {
  decompose(in, out, v, Decomposition::kCompatibility);
}

void canonical_compose(std::u32string& s, NormVersion v) {
  using namespace hangul;
  if (s.empty()) return;
  size_t starter = 0;
  // 256 is above every 8-bit combining class, so when the text opens with a mark, the code point
  // at index 1 is not tried against it.
  int last_class = combining_class(s[0], v) == 0 ? 0 : 256;
  size_t w = 1;
  for (size_t r = 1; r < s.size(); ++r) {
    char32_t ch = s[r];
    int cls = combining_class(ch, v);
    // A mark reaches the starter only past kept marks of strictly lower class. With a, U+0323
    // (class 220) and U+0302 (class 230), the first two give U+1EA1, which then takes U+0302 to
    // give U+1EAD.
    if (last_class < cls || last_class == 0) {
      char32_t st = s[starter];
      char32_t composite = 0;
      // Unsigned subtraction wraps below a base, so one compare tests both ends of a range. U+1112
      // and U+1161 give 0xAC00 + (18 * 21 + 0) * 28 = U+D558; a following U+11AB adds 4, giving
      // U+D55C.
      if (st - kLBase < kLCount && ch - kVBase < kVCount) {
        if (last_class == 0 && w == starter + 1)
          composite = kSBase + ((st - kLBase) * kVCount + (ch - kVBase)) * kTCount;
      } else if (st - kSBase < kSCount && (st - kSBase) % kTCount == 0 &&
                 ch - kTBase - 1 < kTCount - 1) {
        if (last_class == 0 && w == starter + 1) composite = st + (ch - kTBase);
      } else {
        composite = compose_pair(st, ch);
        // The pair table knows no versions, so a composite newer than v is dropped here and both
        // code points stay.
        if (composite != 0 && !known_to(composite, v)) composite = 0;
      }
      if (composite != 0) {
        // ch is absorbed: w and last_class stay put, so the next code point is judged against the
        // last one kept.
        s[starter] = composite;
        continue;
      }
    }
    if (cls == 0) starter = w;
    last_class = cls;
    s[w++] = ch;
  }
  s.resize(w);
}

namespace {

// The quick check's state over a run of code points from U+0300 up; below
// that a code point is a starter that is NFC whatever surrounds it.
class QuickChecker {
 public:
  explicit QuickChecker(NormVersion v) : v_(v) {}

  void starter() { last_class_ = 0; }

  // False once the answer is kNo.
  bool add(char32_t cp) {
    const int cls = combining_class(cp, v_);
    if (cls != 0 && last_class_ > cls) return false;
    const uint16_t p = props(cp);
    if (p & kNfcNo) return false;
    if (p & kNfcMaybe) result_ = QuickCheck::kMaybe;
    last_class_ = cls;
    return true;
  }

  QuickCheck result() const { return result_; }

 private:
  NormVersion v_;
  QuickCheck result_ = QuickCheck::kYes;
  int last_class_ = 0;
};

}  // namespace

QuickCheck nfc_quick_check(std::u32string_view in, NormVersion v) {
  QuickChecker check(v);
  for (char32_t cp : in) {
    if (cp < 0x300)
      check.starter();
    else if (!check.add(cp))
      return QuickCheck::kNo;
  }
  return check.result();
}

void nfc(std::u32string_view in, std::u32string& out, NormVersion v) {
  if (nfc_quick_check(in, v) == QuickCheck::kYes) {
    out.assign(in);
    return;
  }
  nfd(in, out, v);
  canonical_compose(out, v);
}

QuickCheck nfc_quick_check_utf8(std::string_view in, NormVersion v) {
  QuickChecker check(v);
  for (size_t pos = 0, len = 1; pos < in.size(); pos += len) {
    // U+0300 starts with byte 0xCC. Stepping over a shorter sequence bytewise only repeats the
    // reset.
    if (static_cast<unsigned char>(in[pos]) < 0xCC) {  // below U+0300 (or a continuation)
      len = 1;
      check.starter();
      continue;
    }
    if (!check.add(utf8::decode(in, pos, &len))) return QuickCheck::kNo;
  }
  return check.result();
}

namespace {

// What the segmenting pass needs to know of a form.
struct Form {
  Decomposition decomposition;
  bool compose;
  uint16_t not_yes;  // the class bits of a code point whose quick check is No or Maybe
  // Lead bytes below this start a code point that the form keeps whatever surrounds it
  // (for NFC all of U+0000..U+02FF; for the compatibility forms only ASCII).
  unsigned char plain_below;
};

constexpr Form kNfcForm{Decomposition::kCanonical, true, kNfcNo | kNfcMaybe, 0xCC};
constexpr Form kNfkcForm{Decomposition::kCompatibility, true, kNfkcNo | kNfcMaybe, 0x80};
constexpr Form kNfkdForm{Decomposition::kCompatibility, false, kNfkdNo, 0x80};

bool normalize_segments(std::string_view in, std::string& out, NormVersion v, const Form& f) {
  std::string result;
  size_t copied = 0;  // in[0, copied) is accounted for in result
  std::u32string u, normalized;
  auto normalize = [&](size_t begin, size_t end) {
    result.append(in.substr(copied, begin - copied));
    utf8::to_u32(in.substr(begin, end - begin), u);
    decompose(u, normalized, v, f.decomposition);
    if (f.compose) canonical_compose(normalized, v);
    for (char32_t cp : normalized) utf8::append(result, cp);
    copied = end;
  };
  size_t segment = 0;
  bool segment_ok = true;
  int last_class = 0;
  for (size_t pos = 0, len = 1; pos < in.size(); pos += len) {
    auto lead = static_cast<unsigned char>(in[pos]);
    if (lead < 0x80) {  // a run of ASCII: every byte starts a segment, the last one counts
      if (!segment_ok) normalize(segment, pos);
      size_t end = pos + 1;
      while (end < in.size() && static_cast<unsigned char>(in[end]) < 0x80) ++end;
      len = end - pos;
      segment = end - 1;
      segment_ok = true;
      last_class = 0;
      continue;
    }
    if (lead < f.plain_below) {  // segments must start on a code point
      len = (lead >= 0xC2 && pos + 1 < in.size()) ? 2 : 1;
      if (!segment_ok) normalize(segment, pos);
      segment = pos;
      segment_ok = true;
      last_class = 0;
      continue;
    }
    char32_t cp = utf8::decode(in, pos, &len);
    int cls = combining_class(cp, v);
    uint16_t p = props(cp);
    if (cls == 0 && !(p & f.not_yes)) {
      if (!segment_ok) normalize(segment, pos);
      segment = pos;
      segment_ok = true;
    } else if ((p & f.not_yes) || (cls != 0 && last_class > cls)) {
      segment_ok = false;
    }
    last_class = cls;
  }
  if (!segment_ok) normalize(segment, in.size());
  if (copied == 0) return false;
  result.append(in.substr(copied));
  if (result == in) return false;
  out = std::move(result);
  return true;
}

}  // namespace

bool nfc_utf8(std::string_view in, std::string& out, NormVersion v) {
  return normalize_segments(in, out, v, kNfcForm);
}

bool nfkc_utf8(std::string_view in, std::string& out, NormVersion v) {
  return normalize_segments(in, out, v, kNfkcForm);
}

bool nfkd_utf8(std::string_view in, std::string& out, NormVersion v) {
  return normalize_segments(in, out, v, kNfkdForm);
}

// Unlike nfc_utf8, this writes out on every call, and each malformed byte comes out as U+FFFD.
void nfd_utf8(std::string_view in, std::string& out, NormVersion v) {
  std::u32string u, d;
  utf8::to_u32(in, u);
  nfd(u, d, v);
  utf8::from_u32(d, out);
}

}  // namespace lexmill::unicode
