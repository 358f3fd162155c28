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
#include <vector>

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

// tokenizers' decoder chain (the SentencePiece shapes): each step rewrites
// the list of token strings, and the result is joined.
namespace decode_step {

// `from` becomes `to` in every token.
struct Replace {
  std::string from, to;
};
// A run of <0xNN> tokens becomes the text of its bytes, or one U+FFFD per
// token when those bytes are not valid UTF-8.
struct ByteFallback {};
// All tokens become one.
struct Fuse {};
// Up to `start` leading and `stop` trailing `content` characters off each token.
struct Strip {
  std::string content;
  size_t start = 0, stop = 0;
};
// The replacement character becomes a blank; the first token loses one
// leading blank when the pre-tokenizer puts one there.
struct Metaspace {
  std::string replacement;
  bool prepend = true;
};

using Step = std::variant<Replace, ByteFallback, Fuse, Strip, Metaspace>;

}  // namespace decode_step

struct DecoderSequence {
  std::vector<decode_step::Step> steps;

  template <class Lookup>
  bool decode(const int32_t* ids, size_t n, Lookup&& lookup, std::string& out, int64_t& bad) const {
    std::vector<std::string> tokens;
    tokens.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string_view tok;
      if (!lookup(ids[i], tok)) {
        bad = ids[i];
        return false;
      }
      tokens.emplace_back(tok);
    }
    run(tokens);
    for (const std::string& t : tokens) out.append(t);
    return true;
  }

  // The steps over the token list, in out of line code.
  void run(std::vector<std::string>& tokens) const;
};

using Decoder = std::variant<BytesDecoder, SpaceJoinDecoder, WordPieceDecoder, DecoderSequence>;

}  // namespace lexmill::exact
