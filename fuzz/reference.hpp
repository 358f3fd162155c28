// Plain, deliberately slow models of the three classes, written straight from
// their documented algorithms: standard maps, the substring-by-substring
// WordPiece search, one merge per pass over all pairs, and find-and-replace
// loops for the compressor. The production classes use tries, interned ids,
// heaps, per-call caches and a streaming JSON reader; the differential
// harnesses compare the two on every input.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lexmill_ref {

// Works on single bytes and fixed ranges, so no locale matters; 0x09 to 0x0D are tab, line feed,
// vertical tab, form feed and carriage return.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
inline bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up land here, because letters and digits are ASCII only; a multi-byte UTF-8
// character therefore stays whole and shares a run with punctuation. The underscore is in none of
// the classes.
inline bool is_other(unsigned char c) {
  return !is_space(c) && !is_letter(c) && !is_digit(c) && c != '_';
}

// The scan equivalent of the GPT-2 style pattern.
inline std::vector<std::string> pre_tokenise(const std::string& text) {
  // No entry is a prefix of another, so their order cannot change the result. Matching is
  // case-sensitive.
  static const char* const contractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
  using Class = bool (*)(unsigned char);
  // The three classes are disjoint, so at most one can claim a position and their order is free.
  static const Class classes[] = {is_letter, is_digit, is_other};
  std::vector<std::string> out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    bool done = false;
    for (const char* c : contractions) {
      const std::string_view cv(c);
      // Contractions are tried only where a pre-token starts, not inside a run: "don't" gives
      // "don" and "'t", but "!'s" gives "!'" and "s", since the punctuation run has already taken
      // the quote.
      if (std::string_view(text).substr(i, cv.size()) == cv) {
        out.emplace_back(cv);
        i += cv.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    for (Class cls : classes) {
      std::size_t j = i;
      // One blank (0x20 only) is glued to the run behind it, so " cat" is a single pre-token; a
      // tab or newline is not taken this way.
      if (at(i) == ' ' && i + 1 < n && cls(at(i + 1))) {
        j = i + 1;
      } else if (!cls(at(i))) {
        continue;
      }
      while (j < n && cls(at(j))) ++j;
      out.push_back(text.substr(i, j - i));
      i = j;
      done = true;
      break;
    }
    if (done) continue;
    if (is_space(at(i))) {
      std::size_t j = i;
      while (j < n && is_space(at(j))) ++j;
      // A whitespace run before other text gives back its last byte, so that a blank can join what
      // follows: "a  b" becomes "a", " ", " b". A run of one is kept whole, because a length of 0
      // would never advance i.
      const std::size_t len = (j == n || j - i == 1) ? j - i : j - i - 1;
      out.push_back(text.substr(i, len));
      i += len;
      continue;
    }
    ++i;  // the underscore belongs to no pre-token
  }
  return out;
}

// Names the kind of exception a loader is expected to end with; None means the load succeeded.
enum class Failure { None, Runtime, TypeError, InvalidArgument, OutOfRange };

// When failure is not None, the loaders below leave their `out` argument untouched.
struct LoadResult {
  Failure failure = Failure::None;
  std::string message;
};

class BPE {
 public:
  // The two maps need not mirror each other. Two tokens with one id both encode to it, but
  // decoding gives the later one; a token listed twice encodes to its later id while both ids
  // still decode.
  std::unordered_map<std::string, int32_t> vocab;
  std::unordered_map<int32_t, std::string> id_to_token;
  // (left, right) -> rank, keyed by pair_key(left, right).
  std::unordered_map<std::string, int32_t> merges;

  // The length in front keeps different splits of the same bytes apart: ("ab", "c") gives "2:abc"
  // and ("a", "bc") gives "1:abc".
  static std::string pair_key(const std::string& a, const std::string& b) {
    return std::to_string(a.size()) + ":" + a + b;
  }

  bool is_loaded() const { return !vocab.empty(); }

  // `data` is the whole file; failures come back as the exception class and
  // message the loader must throw.
  static LoadResult load_hf_json(const std::string& data, BPE& out) {
    using json = nlohmann::json;
    LoadResult r;
    // Everything is gathered in a local object and moved out at the end, so a failure halfway
    // cannot leave `out` half filled.
    BPE t;
    try {
      json j;
      try {
        std::istringstream in(data);
        in >> j;
      } catch (const std::exception& e) {
        // The library's parse errors do not derive from std::runtime_error; rethrowing as one
        // brings them to the Runtime handler below with the prefixed message.
        throw std::runtime_error(std::string("JSON parse error: ") + e.what());
      }
      const json* model = nullptr;
      // A missing or non-object "model" is no error by itself: the pointer stays null, both
      // sections are skipped, and the load ends in the empty-vocab failure.
      if (j.is_object() && j.contains("model") && j.at("model").is_object()) model = &j.at("model");
      if (model && model->contains("vocab")) {
        for (const auto& item : model->at("vocab").items()) {
          const int32_t id = to_id(item.value());
          t.vocab[item.key()] = id;
          t.id_to_token[id] = item.key();
        }
      }
      if (model && model->contains("merges")) {
        int32_t rank = 0;
        for (const auto& m : model->at("merges")) {
          // A merge entry that is not a string throws type_error here, which fails the whole load
          // instead of skipping the entry.
          const std::string entry = m.get<std::string>();
          // Splits at the first blank, so a later blank belongs to the right side: "a b c" pairs
          // "a" with "b c".
          const auto sp = entry.find(' ');
          if (sp != std::string::npos)
            merges_put(t, entry.substr(0, sp), entry.substr(sp + 1), rank);
          // The rank advances even for an entry without a blank, so each rank stays equal to the
          // entry's position in the array.
          ++rank;
        }
      }
      if (t.vocab.empty()) throw std::runtime_error("tokenizer.json loaded but vocab is empty.");
    } catch (const nlohmann::json::type_error& e) {
      return {Failure::TypeError, e.what()};
    } catch (const std::runtime_error& e) {
      return {Failure::Runtime, e.what()};
    }
    out = std::move(t);
    return r;
  }

  static LoadResult load_tiktoken(const std::string& data, BPE& out) {
    BPE t;
    std::size_t start = 0;
    while (start < data.size()) {
      std::size_t end = data.find('\n', start);
      if (end == std::string::npos) end = data.size();
      const std::string line = data.substr(start, end - start);
      // Without a final newline, end is data.size(), so start passes the end and the loop stops
      // after the last line.
      start = end + 1;
      // The last blank separates token and rank; lines with no blank at all are skipped silently.
      const auto sp = line.rfind(' ');
      if (line.empty() || sp == std::string::npos) continue;
      int32_t rank;
      try {
        // stoi stops at the first character that is no digit, so a carriage return does no harm:
        // "QQ== 65\r" gives rank 65. A rank with no digits or beyond int ends the load.
        rank = std::stoi(line.substr(sp + 1));
      } catch (const std::invalid_argument& e) {
        return {Failure::InvalidArgument, e.what()};
      } catch (const std::out_of_range& e) {
        return {Failure::OutOfRange, e.what()};
      }
      const std::string token = base64_decode(line.substr(0, sp));
      t.vocab[token] = rank;
      t.id_to_token[rank] = token;
    }
    if (t.vocab.empty()) return {Failure::Runtime, "tiktoken file loaded but vocab is empty."};
    out = std::move(t);
    return {};
  }

  std::vector<int32_t> encode(const std::string& text) const {
    std::vector<int32_t> out;
    // With no vocabulary, each whitespace-separated word gets its position as id, so "a b a" gives
    // 0, 1, 2 and repeated words differ.
    if (vocab.empty()) {
      std::istringstream ss(text);
      std::string word;
      int32_t id = 0;
      while (ss >> word) out.push_back(id++);
      return out;
    }
    for (const std::string& word : pre_tokenise(text)) {
      for (int32_t id : bpe_word(word)) out.push_back(id);
    }
    return out;
  }

  std::string decode(const std::vector<int32_t>& ids) const {
    std::string out;
    for (int32_t id : ids) {
      auto it = id_to_token.find(id);
      // Ids without a token add nothing to the text and raise no error.
      if (it != id_to_token.end()) out += it->second;
    }
    return out;
  }

 private:
  static void merges_put(BPE& t, std::string a, std::string b, int32_t rank) {
    // Assignment, not insertion: a pair listed twice keeps its later, higher rank.
    t.merges[pair_key(a, b)] = rank;
  }

  // Fractions truncate; values outside the int32 range (and NaN) have no
  // defined id, and the implementation's choice, INT32_MIN, is mirrored here.
  static int32_t to_id(const nlohmann::json& v) {
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // The limits sit one outside the int32 range because the cast truncates: -2147483648.5 still
      // fits. The negated test also catches NaN, for which both comparisons are false.
      if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
      return static_cast<int32_t>(d);
    }
    // Integers, unlike fractions, are not range-checked; they keep their low 32 bits, so
    // 3000000000 becomes -1294967296.
    if (v.is_number_unsigned()) return static_cast<int32_t>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<int32_t>(v.get<int64_t>());
    // Only non-numbers get here: a boolean converts to 0 or 1, and a string, null, array or object
    // throws type_error.
    return v.get<int>();
  }

  static std::string base64_decode(const std::string& in) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t val = 0;
    // valb is the number of unread bits minus 8, so a byte is ready once it reaches 0. For "QUI="
    // it goes -2, then 4 (emit 'A', leaving -4), then 2 (emit 'B'), and '=' stops the loop.
    int valb = -8;
    for (unsigned char c : in) {
      const auto pos = chars.find(static_cast<char>(c));
      if (c == 0 || pos == std::string::npos) break;
      // Twelve bits are enough, since a byte is taken out as soon as eight are waiting and valb is
      // at most 4 at that moment.
      val = ((val << 6) + static_cast<uint32_t>(pos)) & 0xFFF;
      valb += 6;
      if (valb >= 0) {
        out.push_back(static_cast<char>((val >> valb) & 0xFF));
        valb -= 8;
      }
    }
    return out;
  }

  std::vector<int32_t> bpe_word(const std::string& word) const {
    std::vector<std::string> pieces;
    for (char c : word) pieces.emplace_back(1, c);
    while (pieces.size() > 1) {
      int32_t best_rank = INT32_MAX;
      long best_idx = -1;
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto it = merges.find(pair_key(pieces[i], pieces[i + 1]));
        // The strict comparison keeps the leftmost of equal ranks: with a merge of "a" and "a",
        // the word "aaa" becomes "aa", "a".
        if (it != merges.end() && it->second < best_rank) {
          best_rank = it->second;
          best_idx = static_cast<long>(i);
        }
      }
      if (best_idx < 0) break;
      // Only one pair merges per pass, so the new piece can form a better-ranked pair with its
      // neighbours in the next one.
      pieces[best_idx] += pieces[best_idx + 1];
      pieces.erase(pieces.begin() + best_idx + 1);
    }
    std::vector<int32_t> ids;
    for (const auto& p : pieces) {
      auto it = vocab.find(p);
      // A piece without a vocabulary entry is not dropped but yields id 0, even if 0 is also a
      // real token's id.
      ids.push_back(it == vocab.end() ? 0 : it->second);
    }
    return ids;
  }
};

class WordPiece {
 public:
  static constexpr int32_t UNK_ID = 100;
  std::unordered_map<std::string, int32_t> vocab;
  std::unordered_map<int32_t, std::string> id_to_token;

  static LoadResult load(const std::string& data, WordPiece& out) {
    WordPiece t;
    int32_t id = 0;
    std::size_t start = 0;
    while (start < data.size()) {
      std::size_t end = data.find('\n', start);
      if (end == std::string::npos) end = data.size();
      const std::string line = data.substr(start, end - start);
      start = end + 1;
      if (!line.empty()) {
        t.vocab[line] = id;
        t.id_to_token[id] = line;
      }
      // The id is the zero-based line number, so a blank line uses up an id without defining a
      // token: "a\n\nb" gives a = 0 and b = 2.
      ++id;
    }
    // A file made only of blank lines fails here just as an empty one does.
    if (t.vocab.empty()) return {Failure::Runtime, "vocab.txt is empty: "};
    out = std::move(t);
    return {};
  }

  std::vector<int32_t> encode(const std::string& text) const {
    std::vector<int32_t> ids;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t j = i;
      while (j < text.size() && !is_space(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i) {
        for (int32_t id : tokenize_word(text.substr(i, j - i))) ids.push_back(id);
      }
      i = j;
    }
    return ids;
  }

  std::string decode(const std::vector<int32_t>& ids) const {
    std::string result;
    for (int32_t id : ids) {
      auto it = id_to_token.find(id);
      if (it == id_to_token.end()) continue;
      const std::string& tok = it->second;
      // A bare "##" is too short to be a continuation and is written as a word of its own, with a
      // blank in front.
      if (tok.size() >= 3 && tok[0] == '#' && tok[1] == '#') {
        result += tok.substr(2);
      } else {
        result += ' ';
        result += tok;
      }
    }
    // Removes the separator written before the first word; one blank at most is removed.
    if (!result.empty() && result[0] == ' ') result.erase(0, 1);
    return result;
  }

 private:
  std::vector<int32_t> tokenize_word(const std::string& word) const {
    std::vector<int32_t> ids;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      // Ids are line numbers and so never negative, which lets -1 stand for "nothing found yet".
      int32_t cur = -1;
      while (start < end) {
        std::string sub = word.substr(start, end - start);
        // Past the first piece only "##" entries can match. With "un", "##aff" and "##able" in the
        // vocabulary, "unaffable" is looked up as "un", "##affable" down to "##aff", then
        // "##able".
        if (start > 0) sub = "##" + sub;
        auto it = vocab.find(sub);
        if (it != vocab.end()) {
          cur = it->second;
          break;
        }
        --end;
      }
      // One position without a match discards the pieces already found: the whole word becomes a
      // single unknown id.
      if (cur < 0) return {UNK_ID};
      ids.push_back(cur);
      start = end;
    }
    return ids;
  }
};

class Compressor {
 public:
  Compressor() {
    // Order matters, since each pair works on the output of the pairs before it: "the application
    // development team" becomes "the app dev team" because the longer phrase is replaced before "
    // the application " is tried.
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
    // The added blanks let phrases at either end match, since the table's entries begin and end
    // with one. Blank and tab runs shrink first, then line-break runs, so "\r\n\r\n" becomes one
    // newline while "\n \n" stays.
    std::string result = collapse(collapse(" " + input + " ", " \t", ' '), "\r\n", '\n');
    for (const auto& [full, abbr] : abbrev_list) replace_all(result, full, abbr);
    const auto start = result.find_first_not_of(" \t\n\r");
    if (start == std::string::npos) return {};
    const auto end = result.find_last_not_of(" \t\n\r");
    return result.substr(start, end - start + 1);
  }

  std::string decompress(const std::string& input) const {
    std::string result = input;
    for (const auto& [abbr, full] : expand_list) replace_all(result, abbr, full);
    return result;
  }

 private:
  static std::string collapse(const std::string& s, std::string_view set, char with) {
    std::string out;
    bool in_run = false;
    for (char c : s) {
      // A run is any mix of characters from the set, not repeats of one character.
      if (set.find(c) != std::string_view::npos) {
        if (!in_run) out += with;
        in_run = true;
      } else {
        out += c;
        in_run = false;
      }
    }
    return out;
  }

  static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      s.replace(pos, from.size(), to);
      // Continuing behind the inserted text keeps a replacement that contains the phrase from
      // looping forever. It also means a blank shared by two phrases serves only the first: "by
      // the way by the way" becomes "BTW by the way".
      pos += to.size();
    }
  }

  std::vector<std::pair<std::string, std::string>> abbrev_list;
  std::vector<std::pair<std::string, std::string>> expand_list;
};

// Byte-rank BPE as OpenAI's encodings define it, one merge per pass: a piece
// that is itself a token is that token; otherwise it starts as single bytes
// and, while some adjacent pair joins into a token, the pair whose joined
// bytes have the lowest rank merges (the leftmost of equal ranks).
inline std::vector<int32_t> rank_merge(const std::unordered_map<std::string, int32_t>& ranks,
                                       const std::string& piece) {
  if (auto whole = ranks.find(piece); whole != ranks.end()) return {whole->second};
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  for (;;) {
    std::size_t best_at = parts.size();
    // Wider than the ranks, so that even a rank of INT32_MAX can be chosen.
    int64_t best = INT64_MAX;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // The lookup uses the joined bytes, not the pair. With ab = 4 and bc = 3, "abc" becomes "a",
      // "bc", as the lower rank merges first.
      auto it = ranks.find(parts[i] + parts[i + 1]);
      if (it != ranks.end() && it->second < best) {
        best = it->second;
        best_at = i;
      }
    }
    if (best_at == parts.size()) break;
    parts[best_at] += parts[best_at + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
  }
  std::vector<int32_t> ids;
  // Requires a rank for each byte left unmerged; at() throws std::out_of_range otherwise.
  for (const std::string& p : parts) ids.push_back(ranks.at(p));
  return ids;
}

// Greedy longest-match-first WordPiece over one word, substring by
// substring: at each position the longest vocabulary entry wins, spelled with
// `prefix` in front after the first piece. False (and `out` untouched) when
// some position starts no entry.
inline bool greedy_wordpiece(const std::unordered_map<std::string, int32_t>& vocab,
                             const std::string& prefix, const std::string& word,
                             std::vector<int32_t>& out) {
  std::vector<int32_t> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    for (; end > start; --end) {
      std::string sub = word.substr(start, end - start);
      if (start > 0) sub = prefix + sub;
      auto it = vocab.find(sub);
      if (it != vocab.end()) {
        pieces.push_back(it->second);
        found = true;
        break;
      }
    }
    if (!found) return false;
    start = end;
  }
  // An empty word never enters the loop and would otherwise count as matched with no pieces.
  if (word.empty()) return false;
  out.insert(out.end(), pieces.begin(), pieces.end());
  return true;
}

}  // namespace lexmill_ref
