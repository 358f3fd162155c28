// The decoder stage: ids back to text, as the peer's decode gives it (with
// skip_special_tokens off). A closed set of alternatives, chosen when the
// tokenizer is built; each takes the pipeline's id-to-token lookup.
//
//   BytesDecoder      tiktoken and ByteLevel: each token's bytes, joined
//   SpaceJoinDecoder  a tokenizer.json without a decoder: tokens joined by blanks
//   WordPieceDecoder  continuation pieces lose their prefix, other pieces (the
//                     first apart) get a blank before them, and the cleanup
//                     (when set) takes blanks back before punctuation and
//                     English contractions, piece by piece
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace lexmill::exact {

struct BytesDecoder {
  template <class Lookup>
  bool decode(const int32_t* ids, size_t n, Lookup&& lookup, std::string& out, int64_t& bad) const {
    for (size_t i = 0; i < n; ++i) {
      std::string_view piece;
      if (!lookup(ids[i], piece)) {
        bad = ids[i];
        return false;
      }
      out.append(piece);
    }
    return true;
  }
};

struct SpaceJoinDecoder {
  template <class Lookup>
  bool decode(const int32_t* ids, size_t n, Lookup&& lookup, std::string& out, int64_t& bad) const {
    for (size_t i = 0; i < n; ++i) {
      std::string_view tok;
      if (!lookup(ids[i], tok)) {
        bad = ids[i];
        return false;
      }
      if (i != 0) out.push_back(' ');
      out.append(tok);
    }
    return true;
  }
};

struct WordPieceDecoder {
  std::string prefix = "##";
  bool cleanup = true;

  template <class Lookup>
  bool decode(const int32_t* ids, size_t n, Lookup&& lookup, std::string& out, int64_t& bad) const {
    std::string piece;
    for (size_t i = 0; i < n; ++i) {
      std::string_view tok;
      if (!lookup(ids[i], tok)) {
        bad = ids[i];
        return false;
      }
      piece.clear();
      if (i != 0 && tok.substr(0, prefix.size()) == prefix) {
        piece.append(tok.substr(prefix.size()));
      } else {
        if (i != 0) piece.push_back(' ');
        piece.append(tok);
      }
      if (cleanup) clean_up(piece);
      out.append(piece);
    }
    return true;
  }

  // The peer's clean_up_tokenization on one piece.
  static void clean_up(std::string& piece);
};

using Decoder = std::variant<BytesDecoder, SpaceJoinDecoder, WordPieceDecoder>;

}  // namespace lexmill::exact
