// The normalizer stage: a closed set of alternatives, chosen when the
// tokenizer is built. Each rewrites a stretch of text into `out` and says
// whether it did; most text comes out unchanged, and then no copy is made and
// the stretch stays in the caller's text (where memo keys may point).
//
// tokenizers normalises with Unicode 9.0 data, older than the shared tables:
// marks added since are starters to it and composites added since are left
// alone. Matching its counts means matching that, so NFC here runs on the
// tables' Unicode 9.0 view, behind a quick check on the UTF-8. Its NFKC and
// NFKD follow the same 9.0 data (measured on every code point, alone and
// among marks): a compatibility character added since, such as U+32FF
// (Unicode 12.1), is kept as it is.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bert_chars.hpp"
#include "precompiled.hpp"
#include "safe_cut.hpp"
#include "unicode.hpp"

namespace lexmill::exact {

struct NoNormalizer {
  bool apply(std::string_view, std::string&) const { return false; }
  std::string normalize_token(std::string_view content) const { return std::string(content); }
  CutRule::Normalizer cut_kind() const { return CutRule::Normalizer::kNone; }
  bool keeps_lines() const { return true; }
};

// Qwen2's NFC.
struct NfcNormalizer {
  bool apply(std::string_view in, std::string& out) const {
    return unicode::nfc_utf8(in, out, unicode::NormVersion::kUnicode9);
  }
  std::string normalize_token(std::string_view content) const {
    std::string out;
    if (!apply(content, out)) return std::string(content);
    return out;
  }
  CutRule::Normalizer cut_kind() const { return CutRule::Normalizer::kNfc; }
  bool keeps_lines() const { return true; }
};

// BertNormalizer: cleaning, CJK spacing, accent stripping and lowercasing.
// Used on its own only where normalized added tokens must be matched in its
// output; otherwise the BERT pre-tokenizer runs it fused (pre_tokenizers.hpp).
struct BertNormalizer {
  BertOptions options;

  void normalize(std::string_view text, std::string& out) const;  // appends
  bool apply(std::string_view in, std::string& out) const {
    out.clear();
    normalize(in, out);
    return true;
  }
  std::string normalize_token(std::string_view content) const {
    std::string out;
    normalize(content, out);
    return out;
  }
  CutRule::Normalizer cut_kind() const { return CutRule::Normalizer::kBert; }
  bool keeps_lines() const { return true; }
};

// The steps of a normalizer Sequence (the SentencePiece shapes: Prepend,
// Replace, Strip, Precompiled...). Each rewrites the whole stretch into `out`
// and returns true, or returns false with `out` untouched when the stretch
// stays as it is (the normalization forms, after their quick check, so ASCII
// text passes them without a copy); they are run in file order over one
// buffer pair.
namespace normalize_step {

// Prepends `text` to a stretch that is not empty.
struct Prepend {
  std::string text;
  bool apply(std::string_view in, std::string& out) const;
};
// Every non-overlapping occurrence of `from`, left to right, becomes `to`;
// with `min_run` > 0 `from` is one character and a run of at least min_run of
// them is one occurrence (the regex "c{n,}").
struct Replace {
  std::string from, to;
  size_t min_run = 0;
  bool apply(std::string_view in, std::string& out) const;
};
// Runs of the one character `c` off the start, the end or both (the regex
// replacements "\A c+", "c+\z" and "\A c+| c+\z" by nothing, which the
// generic SentencePiece conversion writes for remove_extra_whitespaces).
struct Trim {
  std::string c;
  bool left = false, right = false;
  bool apply(std::string_view in, std::string& out) const;
};
// `from` at the very start of a stretch becomes `to` (the regex "\A<from>").
struct ReplaceStart {
  std::string from, to;
  bool apply(std::string_view in, std::string& out) const;
};
// White space (the White_Space property) off either end.
struct Strip {
  bool left = false, right = false;
  bool apply(std::string_view in, std::string& out) const;
};
// Each character's full lowercase mapping, with no context (no final sigma).
struct Lowercase {
  bool apply(std::string_view in, std::string& out) const;
};
struct Nfc {
  bool apply(std::string_view in, std::string& out) const;
};
struct Nfd {
  bool apply(std::string_view in, std::string& out) const;
};
// The compatibility forms: U+FB01 becomes "fi", U+2460 "1", U+FF21 "A".
struct Nfkc {
  bool apply(std::string_view in, std::string& out) const;
};
struct Nfkd {
  bool apply(std::string_view in, std::string& out) const;
};

// tokenizers' Precompiled: SentencePiece's character map applied to whole
// grapheme clusters (PrecompiledCharsmap::normalize_hf).
struct Precompiled {
  PrecompiledCharsmap charsmap;
  bool apply(std::string_view in, std::string& out) const {
    out.clear();
    charsmap.normalize_hf(in, out);
    return true;
  }
};

using Step = std::variant<Prepend, Replace, Strip, Lowercase, Nfc, Nfd, Nfkc, Nfkd, Trim,
                          ReplaceStart, Precompiled>;

}  // namespace normalize_step

struct NormalizerSequence {
  std::vector<normalize_step::Step> steps;

  bool apply(std::string_view in, std::string& out) const;
  std::string normalize_token(std::string_view content) const {
    std::string out;
    if (!apply(content, out)) return std::string(content);
    return out;
  }
  CutRule::Normalizer cut_kind() const { return CutRule::Normalizer::kNone; }
  // Steps may reach across a line feed (Prepend puts a character before each
  // stretch, Strip sees the stretch's ends): the cut rule does not hold.
  bool keeps_lines() const { return false; }
};

// SentencePiece's own normalizer, as a .model file describes it (precompiled.hpp):
// the character map, user-defined pieces kept whole, and the whitespace rules.
struct SentencePieceNormalizer {
  SpNormalizer normalizer;

  bool apply(std::string_view in, std::string& out) const {
    out.clear();
    normalizer.normalize(in, out);
    return true;
  }
  std::string normalize_token(std::string_view content) const {
    std::string out;
    normalizer.normalize(content, out);
    return out;
  }
  CutRule::Normalizer cut_kind() const { return CutRule::Normalizer::kNone; }
  bool keeps_lines() const { return false; }  // the dummy prefix goes before the whole text
};

using Normalizer = std::variant<NoNormalizer, NfcNormalizer, BertNormalizer, NormalizerSequence,
                                SentencePieceNormalizer>;

}  // namespace lexmill::exact
