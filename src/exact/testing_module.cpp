// lexmill._testing, a module for the test suite only (the build option
// LEXMILL_TEST_HOOKS): it exposes the pre-tokenisers and the Unicode tables one
// call per string (or one call for every code point), so the tests can compare
// them in bulk against the peer libraries and unicodedata2. The production
// module lexmill._engine carries none of it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/py_errors.hpp"
#include "exact/bpe_merges.hpp"
#include "exact/grapheme.hpp"
#include "exact/json_number.hpp"
#include "exact/precompiled.hpp"
#include "exact/pretokenize.hpp"
#include "exact/sentencepiece_model.hpp"
#include "exact/sp_bpe.hpp"
#include "exact/unicode.hpp"
#include "exact/unigram.hpp"
#include "exact/utf8.hpp"

namespace py = pybind11;

namespace lexmill::exact {
namespace {

// Shared by the split hooks, so a misspelt name raises an error that lists the choices instead of
// falling back to some default split.
Split split_named(const std::string& split_name) {
  std::optional<Split> split = split_from_name(split_name);
  if (!split)
    throw std::invalid_argument("unknown split '" + split_name +
                                "' (expected gpt2, cl100k, cl100k_one_digit, o200k or tekken)");
  return *split;
}

// The callback gets byte offsets into the UTF-8 text. Each range is decoded on its own by py::str,
// so a boundary inside a multi-byte character makes the call fail rather than return a damaged
// piece.
py::list pretokenize_to_list(const std::string& split_name, const std::string& text) {
  py::list out;
  pretokenize(split_named(split_name), text,
              [&](size_t b, size_t e) { out.append(py::str(text.data() + b, e - b)); });
  return out;
}

// The piece ends of the production split and of the exact scanner it falls back to, as
// two lists: the differential tests compare them on millions of strings without
// building a Python string per piece.
py::tuple pretokenize_both_ends(const std::string& split_name, const std::string& text) {
  // Resolved once so that both scans are certain to run under the same split. The callbacks drop
  // the start offset, so a difference that lies only in the starts does not show in these lists.
  const Split split = split_named(split_name);
  py::list fast, exact;
  pretokenize(split, text, [&](size_t, size_t e) { fast.append(e); });
  pretokenize_detail::scan_exact(split, text, [&](size_t, size_t e) { exact.append(e); });
  return py::make_tuple(fast, exact);
}

// The first text of `texts` whose production split differs from the exact scanner's,
// or None; one call for a whole batch of generated strings.
py::object first_split_mismatch(const std::string& split_name,
                                const std::vector<std::string>& texts) {
  // Works on C++ vectors and creates a Python object only for the result, which keeps a batch
  // without a mismatch cheap. As in pretokenize_both_ends, only piece ends are compared.
  const Split split = split_named(split_name);
  std::vector<size_t> fast, exact;
  for (const std::string& text : texts) {
    // Both vectors live across the loop to reuse their storage, so they must be emptied or the
    // ends of earlier texts would be compared again.
    fast.clear();
    exact.clear();
    pretokenize(split, text, [&](size_t, size_t e) { fast.push_back(e); });
    pretokenize_detail::scan_exact(split, text, [&](size_t, size_t e) { exact.push_back(e); });
    // Stops at the first mismatch in input order. Bytes hand the text back exactly as it was
    // received, without decoding it again.
    if (fast != exact) return py::bytes(text);
  }
  return py::none();
}

// Turns the Python-side number into the enum for the four normalization hooks. Their default is
// 16, and a number other than 16 or 9 is refused rather than rounded to a near version.
unicode::NormVersion norm_version(int version) {
  if (version == 16) return unicode::NormVersion::kUnicode16;
  if (version == 9) return unicode::NormVersion::kUnicode9;
  throw std::invalid_argument("unicode_version must be 16 or 9");
}

// Maps every code point of text through f(cp, out) -> count.
template <class F>
py::str map_code_points(const std::string& text, F&& f) {
  std::string out;
  out.reserve(text.size());
  // The contract for f: it writes at most three code points here and returns how many, and the
  // count is not checked. Full lowercasing needs more than one, since U+0130 becomes "i" followed
  // by U+0307.
  char32_t buf[3];
  // decode sets len to the bytes it consumed, and the loop step adds it to pos; the loop therefore
  // depends on decode reporting at least one byte.
  for (size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    char32_t cp = utf8::decode(text, pos, &len);
    size_t n = f(cp, buf);
    for (size_t i = 0; i < n; ++i) utf8::append(out, buf[i]);
  }
  return py::str(out);
}

// Used for both the normalizer and the denormalizer, so the two dictionaries have the same keys
// and a new field needs adding only here.
py::dict normalizer_spec_dict(const SpNormalizerSpec& n) {
  py::dict d;
  d["name"] = py::bytes(n.name);
  d["precompiled_charsmap"] = py::bytes(n.precompiled_charsmap);
  d["add_dummy_prefix"] = n.add_dummy_prefix;
  d["remove_extra_whitespaces"] = n.remove_extra_whitespaces;
  d["escape_whitespaces"] = n.escape_whitespaces;
  d["normalization_rule_tsv"] = py::bytes(n.normalization_rule_tsv);
  return d;
}

// Every field the reader keeps, under the schema's field names; strings as bytes, since a
// file may hold any bytes there.
py::dict model_dict(const SentencePieceModelProto& m) {
  py::list pieces;
  // Pieces keep the order of the file, so a test can use the list index as the piece's position.
  // The type is cast to int because this module registers no Python enum for it.
  for (const SpPiece& p : m.pieces)
    pieces.append(py::make_tuple(py::bytes(p.piece), p.score, static_cast<int>(p.type)));
  const SpTrainerSpec& t = m.trainer_spec;
  py::dict ts;
  ts["model_type"] = static_cast<int>(t.model_type);
  ts["vocab_size"] = t.vocab_size;
  ts["byte_fallback"] = t.byte_fallback;
  ts["treat_whitespace_as_suffix"] = t.treat_whitespace_as_suffix;
  ts["allow_whitespace_only_pieces"] = t.allow_whitespace_only_pieces;
  ts["split_digits"] = t.split_digits;
  ts["split_by_whitespace"] = t.split_by_whitespace;
  ts["split_by_number"] = t.split_by_number;
  ts["split_by_unicode_script"] = t.split_by_unicode_script;
  ts["max_sentencepiece_length"] = t.max_sentencepiece_length;
  ts["unk_id"] = t.unk_id;
  ts["bos_id"] = t.bos_id;
  ts["eos_id"] = t.eos_id;
  ts["pad_id"] = t.pad_id;
  ts["unk_piece"] = py::bytes(t.unk_piece);
  ts["bos_piece"] = py::bytes(t.bos_piece);
  ts["eos_piece"] = py::bytes(t.eos_piece);
  ts["pad_piece"] = py::bytes(t.pad_piece);
  ts["unk_surface"] = py::bytes(t.unk_surface);
  ts["pretokenization_delimiter"] = py::bytes(t.pretokenization_delimiter);
  py::dict d;
  d["pieces"] = pieces;
  d["trainer_spec"] = ts;
  d["normalizer_spec"] = normalizer_spec_dict(m.normalizer_spec);
  // An absent denormalizer becomes None. The py::object wrapper gives the two arms of the
  // conditional a common type, which a dict and None do not have by themselves.
  d["denormalizer_spec"] =
      m.denormalizer_spec ? py::object(normalizer_spec_dict(*m.denormalizer_spec)) : py::none();
  // The flags let a test tell a spec missing from the file from one that is present with default
  // values, since both dictionaries are filled in either case.
  d["has_trainer_spec"] = m.has_trainer_spec;
  d["has_normalizer_spec"] = m.has_normalizer_spec;
  return d;
}

using PieceTuple = std::tuple<std::string, double, int>;

// Converts the (text, score, kind) tuples that both model constructors take, keeping their order.
std::vector<Piece> to_pieces(const std::vector<PieceTuple>& list) {
  std::vector<Piece> pieces;
  pieces.reserve(list.size());
  for (const auto& [text, score, kind] : list) {
    // 1 to 6 is exactly the range of PieceKind, so the cast below always gives a named value: 3
    // becomes kControl, while 0 and 7 are refused. A new kind means widening this check.
    if (kind < 1 || kind > 6) throw std::invalid_argument("piece kind must be 1 to 6");
    pieces.push_back(Piece{text, score, static_cast<PieceKind>(kind)});
  }
  return pieces;
}

// Chooses between the two libraries' ways of settling ties, for the Unigram constructor; the BPE
// constructor takes no such argument.
Ties ties_from_name(const std::string& name) {
  if (name == "sentencepiece") return Ties::kSentencePiece;
  if (name == "tokenizers") return Ties::kTokenizers;
  throw std::invalid_argument("ties must be 'sentencepiece' or 'tokenizers'");
}

// Encodes each text; the interpreter lock is released, so a hang guard can fire.
template <class Model>
std::vector<std::vector<int32_t>> encode_all(const Model& model,
                                             const std::vector<std::string>& texts) {
  // Texts and results are plain C++ values here, so the loop can run without the lock. Code added
  // below this line must not touch Python objects; the result is converted after the function
  // returns and the lock is held again.
  py::gil_scoped_release release;
  // Sized up front so that each result sits at the index of its text.
  std::vector<std::vector<int32_t>> out(texts.size());
  // One Stop serves the whole batch, so its count can run on from one text to the next. Built
  // without arguments it reads no flag and asks the interpreter each time the stride is used up.
  Stop stop;
  for (size_t i = 0; i < texts.size(); ++i) model.encode(texts[i], out[i], stop);
  return out;
}

// Gives both SentencePiece models the same Python methods. A Model must offer encode, token_id,
// token_bytes and id_end; the constructors differ and are bound by the caller.
template <class Model>
void bind_model(py::class_<Model>& cls) {
  cls.def(
         "encode",
         [](const Model& m, const std::string& text) {
           // A single text goes through the batch path as a list of one, so it also runs with the
           // lock released and takes the same steps as encode_batch.
           return encode_all(m, std::vector<std::string>{text})[0];
         },
         py::arg("text"), "The ids of one normalized text (test hook).")
      .def("encode_batch", &encode_all<Model>, py::arg("texts"),
           "The ids of each normalized text (test hook).")
      .def("token_id", &Model::token_id, py::arg("text"),
           "The id of the piece with this text, or -1 (test hook).")
      .def(
          "token_text",
          [](const Model& m, int64_t id) -> py::object {
            // token_bytes only points `text` at the piece, and py::bytes copies it, so the Python
            // object does not depend on the model staying alive. An id that token_bytes rejects
            // gives None.
            std::string_view text;
            if (!m.token_bytes(id, text)) return py::none();
            return py::bytes(text.data(), text.size());
          },
          py::arg("id"), "The bytes of a piece, or None (test hook).")
      .def_property_readonly("id_end", &Model::id_end, "One past the highest id (test hook).");
}

}  // namespace
}  // namespace lexmill::exact

// The name must match the extension's file name, since Python looks up the init function by it.
PYBIND11_MODULE(_testing, m) {
  using namespace lexmill::exact;
  namespace unicode = lexmill::unicode;
  namespace utf8 = lexmill::utf8;
  lexmill::binding::install(m);
  m.doc() = "Internals of lexmill's model-exact engine, for the test suite only";
  m.def("_pretokenize", &pretokenize_to_list, py::arg("split"), py::arg("text"),
        "The pre-tokens of text under a named split (test hook).");
  m.def("_pretokenize_both_ends", &pretokenize_both_ends, py::arg("split"), py::arg("text"),
        "Piece ends of the split and of its exact fallback scanner (test hook).");
  m.def("_first_split_mismatch", &first_split_mismatch, py::arg("split"), py::arg("texts"),
        "The first text whose split differs from the exact scanner's, or None (test hook).");
  m.def(
      "_split_from_pattern",
      [](const std::string& regex) -> py::object {
        // Answers with a name, so a test can check that a regex maps to the intended split and
        // pass that name on to the other split hooks.
        std::optional<Split> split = split_from_pattern(regex);
        if (!split) return py::none();
        return py::str(std::string(name_of(*split)));
      },
      py::arg("regex"), "The split name that a regex spells, or None (test hook).");
  m.def("_tokenizers_json_double", &tokenizers_json_double, py::arg("text"),
        "The double tokenizers reads from a JSON number, or None (test hook).");
  py::class_<MergesBpe>(m, "CharMergesBpe",
                        "tokenizer.json BPE over characters, with byte fallback (test hook).")
      .def(py::init([](const std::vector<std::pair<std::string, int32_t>>& vocab,
                       const std::vector<std::pair<std::string, std::string>>& merges,
                       std::optional<int32_t> unk_id, bool fuse_unk, bool byte_fallback) {
             // The order matters: options are set before any token, and all tokens are added
             // before the first merge, because merges are given as text and resolved to ids
             // through the vocabulary.
             MergesBpe bpe;
             MergesBpe::Options o;
             o.char_symbols = true;
             o.byte_fallback = byte_fallback;
             o.fuse_unk = fuse_unk;
             // None from Python becomes -1, which no lookup below accepts as a token id either.
             o.unk_id = unk_id.value_or(-1);
             bpe.set_options(o);
             for (const auto& [text, id] : vocab) bpe.add_token(text, id);
             // A merge's rank is its position in the list: the first pair gets 0, the next 1. The
             // list order is therefore part of the test input.
             int32_t rank = 0;
             for (const auto& [left, right] : merges) {
               // Both halves and their concatenation must be in the vocabulary: merging "ab" with
               // "c" needs "abc" as well. whole_token gives a negative id for a text it does not
               // find, and that ends construction.
               const std::string joined = left + right;
               const int32_t l = bpe.whole_token(left.data(), left.size());
               const int32_t r = bpe.whole_token(right.data(), right.size());
               const int32_t j = bpe.whole_token(joined.data(), joined.size());
               if (l < 0 || r < 0 || j < 0) throw std::invalid_argument("merge of unknown tokens");
               bpe.add_merge(l, r, j, rank++);
             }
             return bpe;
           }),
           py::arg("vocab"), py::arg("merges"), py::arg("unk_id"), py::arg("fuse_unk"),
           py::arg("byte_fallback"))
      .def(
          "encode",
          [](const MergesBpe& bpe, const std::string& text) {
            std::vector<int32_t> out;
            // Each call gets a fresh Stop. Unlike encode_all, this hook keeps the interpreter lock
            // while encoding.
            Stop stop;
            bpe.encode(text.data(), text.size(), out, stop);
            return out;
          },
          py::arg("text"), "The ids of one pre-token (test hook).");
  py::class_<UnigramModel> unigram(m, "Unigram", "SentencePiece's Unigram model (test hook).");
  // The pieces are converted and checked before build runs, so a bad kind is reported without any
  // model being built. unk_id may be None and is passed on as an empty optional.
  unigram.def(py::init([](const std::vector<PieceTuple>& pieces, std::optional<int32_t> unk_id,
                          bool byte_fallback, const std::string& ties) {
                return UnigramModel::build(to_pieces(pieces), unk_id, byte_fallback,
                                           ties_from_name(ties));
              }),
              py::arg("pieces"), py::arg("unk_id"), py::arg("byte_fallback"), py::arg("ties"));
  // Adds the shared methods to the class just declared; only the constructor above is particular
  // to Unigram.
  bind_model(unigram);
  py::class_<SpBpeModel> sp_bpe(m, "SpBpe", "SentencePiece's BPE model (test hook).");
  sp_bpe.def(py::init([](const std::vector<PieceTuple>& pieces, std::optional<int32_t> unk_id,
                         bool byte_fallback) {
               return SpBpeModel::build(to_pieces(pieces), unk_id, byte_fallback);
             }),
             py::arg("pieces"), py::arg("unk_id"), py::arg("byte_fallback"));
  bind_model(sp_bpe);
  m.def(
      "_unicode_tables",
      []() {
        // Flat byte strings indexed by code point, one byte each for category and combining class
        // and two for the class bits. One call thus replaces 1,114,112 separate ones.
        std::string cats, props, ccc;
        cats.resize(0x110000);
        props.resize(2 * 0x110000);
        ccc.resize(0x110000);
        // Runs over the full range up to U+10FFFF, surrogates included, so an offset in the result
        // is the code point itself with no gaps to account for.
        for (char32_t cp = 0; cp < 0x110000; ++cp) {
          cats[cp] = static_cast<char>(unicode::category(cp));
          uint16_t p = unicode::props(cp);
          // Written low byte first by hand, so the layout is the same on any host. The bits of
          // U+0041 are at bytes 130 and 131.
          props[2 * cp] = static_cast<char>(p & 0xFF);
          props[2 * cp + 1] = static_cast<char>(p >> 8);
          ccc[cp] = static_cast<char>(unicode::combining_class(cp));
        }
        return py::make_tuple(py::bytes(cats), py::bytes(props), py::bytes(ccc));
      },
      "Category, class bits (uint16 LE) and combining class of every code point (test hook).");
  m.def(
      "_categories_unicode8",
      []() {
        // The same one-byte-per-code-point layout as the category string of _unicode_tables, so
        // the two can be compared position by position.
        std::string cats(0x110000, '\0');
        for (char32_t cp = 0; cp < 0x110000; ++cp)
          cats[cp] = static_cast<char>(unicode::category_unicode8(cp));
        return py::bytes(cats);
      },
      "Unicode 8.0 category of every code point, as BERT's classes see it (test hook).");
  m.def(
      "_simple_case_fold",
      [](const std::string& text) {
        return map_code_points(text, [](char32_t cp, char32_t* out) {
          out[0] = unicode::simple_case_fold(cp);
          // Simple folding maps one code point to one, so the count is fixed, whereas _lowercase
          // passes on the count its mapping returns.
          return size_t{1};
        });
      },
      py::arg("text"), "Simple case folding of every code point (test hook).");
  m.def(
      "_lowercase",
      [](const std::string& text) {
        return map_code_points(
            text, [](char32_t cp, char32_t* out) { return unicode::lowercase(cp, out); });
      },
      py::arg("text"), "Full lowercase mapping of every code point (test hook).");
  m.def(
      "_nfd",
      [](const std::string& text, int unicode_version) {
        std::string out;
        // The result is taken from `out` without a test; the other three normalization hooks get a
        // bool and must look at it first.
        unicode::nfd_utf8(text, out, norm_version(unicode_version));
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFD with the 16.0 data or tokenizers' 9.0 data (test hook).");
  m.def(
      "_nfc",
      [](const std::string& text, int unicode_version) {
        std::string out;
        // When the function returns false, the result is the input text and `out` is not used.
        // _nfkc and _nfkd follow the same rule.
        if (!unicode::nfc_utf8(text, out, norm_version(unicode_version))) return py::str(text);
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFC with the 16.0 data or tokenizers' 9.0 data (test hook).");
  m.def(
      "_sp_read_model",
      [](const py::bytes& data) { return model_dict(read_sentencepiece_model(std::string(data))); },
      py::arg("data"), "The fields read from a SentencePiece .model file's bytes (test hook).");
  m.def(
      "_sp_check_model",
      [](const py::bytes& data) {
        // Returns nothing when the model is accepted. An error may come from reading the bytes or
        // from the check on the fields read.
        check_sentencepiece_model(read_sentencepiece_model(std::string(data)));
      },
      py::arg("data"), "Raises what a .model file's fields refuse, if anything (test hook).");
  m.def(
      "_precompiled_normalize",
      [](const py::bytes& blob, const std::vector<std::string>& texts, const std::string& mode) {
        // Checked before the blob is parsed, and it also lets the loop treat every mode that is
        // not "sp" as "hf".
        if (mode != "sp" && mode != "hf") throw std::invalid_argument("mode must be 'sp' or 'hf'");
        // Parsed once per call and then used for all texts, so a long list costs one parse.
        const PrecompiledCharsmap map = PrecompiledCharsmap::from_blob(std::string(blob));
        py::list results;
        // Shared by all texts and not cleared in the loop, so this relies on both normalize
        // functions replacing its content rather than appending to it.
        std::string out;
        for (const std::string& text : texts) {
          if (mode == "sp") {
            map.normalize_sp(text, out);
          } else {
            map.normalize_hf(text, out);
          }
          results.append(py::bytes(out));
        }
        return results;
      },
      py::arg("blob"), py::arg("texts"), py::arg("mode"),
      "Each UTF-8 text through a precompiled charsmap, as sentencepiece ('sp') or tokenizers "
      "('hf') applies it (test hook).");
  m.def(
      "_sp_normalize",
      [](const py::bytes& model, const std::vector<std::string>& texts) {
        // The normalizer is built once from the whole model file, so the charsmap and the
        // whitespace options both come from the file, unlike _precompiled_normalize, which takes a
        // bare charsmap.
        const SpNormalizer n =
            SpNormalizer::from_model(read_sentencepiece_model(std::string(model)));
        py::list results;
        std::string out;
        for (const std::string& text : texts) {
          // Reuses `out` as _precompiled_normalize does, under the same condition that each call
          // overwrites it.
          n.normalize(text, out);
          results.append(py::bytes(out));
        }
        return results;
      },
      py::arg("model"), py::arg("texts"),
      "Each UTF-8 text through a .model file's normalizer, as SentencePieceProcessor.normalize "
      "(test hook).");
  m.def(
      "_grapheme_clusters",
      [](const std::string& text) {
        py::list out;
        // The loop has no step of its own: each cluster starts where the last one ended. It needs
        // grapheme_end to return an offset beyond i, or it would not finish. Empty text gives an
        // empty list.
        for (size_t i = 0; i < text.size();) {
          const size_t end = unicode::grapheme_end(text, i);
          out.append(py::str(text.data() + i, end - i));
          i = end;
        }
        return out;
      },
      py::arg("text"), "The extended grapheme clusters of text (test hook).");
  m.def(
      "_nfkc",
      [](const std::string& text, int unicode_version) {
        std::string out;
        if (!unicode::nfkc_utf8(text, out, norm_version(unicode_version))) return py::str(text);
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFKC with the 16.0 data or tokenizers' 9.0 data (test hook).");
  m.def(
      "_nfkd",
      [](const std::string& text, int unicode_version) {
        std::string out;
        if (!unicode::nfkd_utf8(text, out, norm_version(unicode_version))) return py::str(text);
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFKD with the 16.0 data or tokenizers' 9.0 data (test hook).");
}
