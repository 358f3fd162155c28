// The shared WordPiece automaton and the BERT pipeline built on it, against
// plain references. The input spells a small vocabulary over a few letters,
// '#' and multi-byte characters (so that tokens overlap and the automaton's
// failure links and emitted piece lists get exercised), a continuation
// prefix (usually "##", sometimes empty, one byte, or a prefix that is
// itself a token's start), and words or a text:
//  - the automaton splits each word as the substring-by-substring greedy
//    longest match does, or refuses exactly when it does;
//  - a BERT tokenizer.json over that vocabulary encodes ASCII text as the
//    plain ASCII pipeline (clean, lowercase, split at blanks and
//    punctuation, greedy match, unknown token for long or unsplittable
//    words) does, whatever the normaliser flags;
//  - on any valid UTF-8, counting agrees with encoding, every id decodes,
//    and the normaliser gives valid UTF-8 without the characters it removes.
#include <map>

#include "exact_common.hpp"
#include "reference.hpp"

using namespace lexmill_fuzz;
namespace ex = lexmill::exact;

namespace {

const std::vector<std::string_view> kTokenAlphabet = {
    "a", "b", "c", "a", "b", "#", "##", "\xc3\xa9", "\xe4\xb8\xad", "x"};
const std::vector<std::string_view> kPrefixes = {"##", "##", "##", "", "#", "a", "@@", "##a"};
const std::vector<std::string_view> kAsciiText = {"a",
                                                  "b",
                                                  "c",
                                                  "a",
                                                  "b",
                                                  "A",
                                                  "B",
                                                  " ",
                                                  "\t",
                                                  "\n",
                                                  "#",
                                                  ",",
                                                  "!",
                                                  "x",
                                                  "ab",
                                                  "C",
                                                  "\x01",
                                                  "\x0b",
                                                  "\x0c",
                                                  "\x7f",
                                                  "\x1c",
                                                  "\x1f",
                                                  std::string_view("\0", 1),
                                                  "\r",
                                                  "'"};

bool is_ascii_punct(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

struct Options {
  bool clean_text, lowercase, strip_accents;
  std::size_t max_chars;
  std::string prefix;
};

// The BERT pipeline on ASCII text, as tokenizers defines its parts: cleaning
// drops NUL and control characters (tab, line feed and carriage return are
// blanks, not controls), blanks end words, punctuation stands alone.
std::vector<int32_t> ascii_bert(const std::unordered_map<std::string, int32_t>& vocab,
                                const Options& o, int32_t unk, const std::string& text) {
  std::vector<std::string> words(1);
  for (unsigned char c : text) {
    const bool control = c == 0x7f || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
    if (o.clean_text && (c == 0 || control)) continue;
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      words.emplace_back();
    } else if (is_ascii_punct(c)) {
      words.emplace_back(1, static_cast<char>(c));
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(o.lowercase && c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
  std::vector<int32_t> ids;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    if (w.size() > o.max_chars || !lexmill_ref::greedy_wordpiece(vocab, o.prefix, w, ids))
      ids.push_back(unk);
  }
  return ids;
}

std::string ids_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t id : ids) s += std::to_string(id) + ",";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const uint8_t flags = in.byte();
  Options o;
  o.prefix = std::string(kPrefixes[in.byte() % kPrefixes.size()]);
  o.clean_text = flags & 2;
  o.lowercase = flags & 4;
  o.strip_accents = flags & 8;
  o.max_chars = flags & 16 ? 3 + flags % 5 : 100;

  // Distinct tokens, the first spelling of each kept.
  std::map<std::string, int32_t> tokens;
  std::vector<std::pair<std::string, int32_t>> ordered;
  const std::size_t wanted = in.byte() % 48;
  for (std::size_t k = 0; k < wanted && in.left() > 0; ++k) {
    const uint8_t head = in.byte();
    std::string t = over_alphabet(in.take(1 + head % 4), kTokenAlphabet);
    if (head & 0x80) t = o.prefix + t;
    if (tokens.emplace(t, static_cast<int32_t>(ordered.size() + 1)).second)
      ordered.emplace_back(t, static_cast<int32_t>(ordered.size() + 1));
  }
  std::unordered_map<std::string, int32_t> vocab(tokens.begin(), tokens.end());

  if (!(flags & 1)) {
    // The automaton alone, on words over the vocabulary's alphabet.
    std::vector<std::pair<std::string_view, int32_t>> list(ordered.begin(), ordered.end());
    const lexmill::detail::WordPieceMatcher matcher(list, o.prefix);
    while (in.left() > 0) {
      const std::string word = over_alphabet(in.take(1 + in.byte() % 24), kTokenAlphabet);
      std::vector<int32_t> got = {-7};
      const bool ok =
          matcher.split(reinterpret_cast<const unsigned char*>(word.data()), word.size(), got);
      std::vector<int32_t> want = {-7};
      const bool want_ok = lexmill_ref::greedy_wordpiece(vocab, o.prefix, word, want);
      FUZZ_CHECK_MSG(ok == want_ok && got == want,
                     "word " + printable(word) + " prefix " + printable(o.prefix) +
                         "\n  automaton " + (ok ? "" : "(refused) ") + ids_text(got) +
                         "\n  reference " + (want_ok ? "" : "(refused) ") + ids_text(want));
    }
    return 0;
  }

  // The BERT pipeline, loaded from a tokenizer.json built here.
  nlohmann::json v = nlohmann::json::object();
  v["[UNK]"] = 0;
  for (const auto& [t, id] : ordered) v[t] = id;
  vocab["[UNK]"] = 0;
  nlohmann::json doc = {
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", o.clean_text},
        {"handle_chinese_chars", bool(flags & 32)},
        {"strip_accents", o.strip_accents},
        {"lowercase", o.lowercase}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", o.prefix}, {"cleanup", bool(flags & 64)}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", o.prefix},
        {"max_input_chars_per_word", o.max_chars},
        {"vocab", v}}}};
  const std::string file = doc.dump();
  const ex::Tokenizer tok = ex::Tokenizer::from_hf_json("fuzz", file);
  const ex::BertNormalizer bert{{o.clean_text, bool(flags & 32), o.strip_accents, o.lowercase}};

  const std::string raw = in.rest();
  const std::string ascii = over_alphabet(raw, kAsciiText);
  const std::vector<int32_t> got = encode_checked(tok, ascii, allow_all(tok));
  const std::vector<int32_t> want = ascii_bert(vocab, o, 0, ascii);
  FUZZ_CHECK_MSG(got == want, "text " + printable(ascii) + " prefix " + printable(o.prefix) +
                                  "\n  engine    " + ids_text(got) + "\n  reference " +
                                  ids_text(want));
  (void)decode_all(tok, got);

  const std::string text = to_valid_utf8(raw);
  const std::vector<int32_t> ids = encode_checked(tok, text, allow_all(tok));
  for (int32_t id : ids) FUZZ_CHECK(id >= 0 && id < tok.n_vocab());
  (void)decode_all(tok, ids);
  std::string norm;
  bert.normalize(text, norm);
  FUZZ_CHECK_MSG(valid_utf8(norm), printable(text));
  for (unsigned char c : norm) {
    if (o.lowercase) FUZZ_CHECK_MSG(!(c >= 'A' && c <= 'Z'), printable(norm));
    if (o.clean_text) FUZZ_CHECK_MSG(c >= 0x20 || c == ' ', printable(norm));
  }
  return 0;
}
