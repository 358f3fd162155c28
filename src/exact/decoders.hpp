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

// SentencePiece's decode of a .model file's ids: control pieces give nothing,
// the unknown piece its surface (" \u2047 "), runs of byte pieces their bytes
// (one U+FFFD per byte of a run that is not UTF-8), other pieces their text
// with U+2581 as a blank. Before anything else is written, the dummy prefix's
// blank comes off the first piece (every leading blank, where extra
// whitespace is removed, and then only a piece that leaves text ends it).
struct SentencePieceDecoder {
  enum Kind : uint8_t { kText, kControl, kUnknown, kByte };
  std::vector<uint8_t> kinds;  // by id
  std::vector<uint8_t> bytes;  // by id, for kByte
  std::string unk_surface = " \u2047 ";
  bool add_dummy_prefix = true;
  bool remove_extra_whitespaces = false;

  template <class Lookup>
  bool decode(const int32_t* ids, size_t n, Lookup&& lookup, std::string& out, int64_t& bad) const {
    bool start = true;
    std::string run;  // byte pieces not yet written
    size_t run_pieces = 0;
    auto flush = [&] {
      if (run_pieces == 0) return;
      append_bytes(run, run_pieces, out);
      run.clear();
      run_pieces = 0;
    };
    for (size_t i = 0; i < n; ++i) {
      std::string_view tok;
      const int32_t id = ids[i];
      if (!lookup(id, tok) || id < 0 || static_cast<size_t>(id) >= kinds.size()) {
        bad = id;
        return false;
      }
      const uint8_t kind = kinds[static_cast<size_t>(id)];
      if (kind == kControl) continue;
      if (kind == kByte) {
        run.push_back(static_cast<char>(bytes[static_cast<size_t>(id)]));
        ++run_pieces;
        start = false;
        continue;
      }
      flush();
      if (kind == kUnknown) {
        out.append(unk_surface);
        start = false;
        continue;
      }
      std::string text = replace_marks(tok);
      if (start && add_dummy_prefix) {
        size_t drop = 0;
        if (remove_extra_whitespaces)
          while (drop < text.size() && text[drop] == ' ') ++drop;
        else if (!text.empty() && text[0] == ' ')
          drop = 1;
        text.erase(0, drop);
        if (remove_extra_whitespaces && text.empty()) continue;
      }
      start = false;
      out.append(text);
    }
    flush();
    return true;
  }

  static std::string replace_marks(std::string_view piece);
  static void append_bytes(const std::string& run, size_t pieces, std::string& out);
};

using Decoder = std::variant<BytesDecoder, SpaceJoinDecoder, WordPieceDecoder, DecoderSequence,
                             SentencePieceDecoder>;

}  // namespace lexmill::exact
