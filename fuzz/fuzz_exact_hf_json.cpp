// The engine's tokenizer.json loader on arbitrary bytes: it builds a
// byte-level BPE or WordPiece pipeline or refuses with a std::runtime_error
// naming the part it cannot run. A JSON library exception escaping the
// loader counts as a fault: callers show the message, and "type must be
// string" names nothing in the file. A loaded pipeline then encodes a few
// fixed texts and a slice of the input: encode and count agree (or fail
// alike, for a vocabulary without its unknown token), every id decodes, and
// a byte-level pipeline that holds all 256 byte tokens and no normaliser or
// added tokens gives the text back, up to the blanks that add_prefix_space
// puts in.
#include <algorithm>
#include <new>
#include <unordered_set>
#include <variant>

#include "exact_common.hpp"

using namespace lexmill_fuzz;
namespace ex = lexmill::exact;

namespace {

std::string without_blanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Every byte is a token whose id decodes to that byte again (two entries
// sharing an id leave the reverse map to whichever came last, as in the peer).
bool all_bytes_present(const ex::Tokenizer& tok) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const int64_t id = tok.token_id(byte);
    std::string_view back;
    if (id < 0 || !tok.token_bytes(id, back) || back != byte) return false;
  }
  return true;
}

void check_text(const ex::Tokenizer& tok, const std::string& text, bool lossless) {
  const ex::SpecialPolicy policy = allow_all(tok);
  std::vector<int32_t> ids;
  std::string encode_error;
  try {
    ids = encode_checked(tok, text, policy);
  } catch (const std::runtime_error& e) {
    encode_error = e.what();
  }
  if (!encode_error.empty()) {
    // The same refusal from counting.
    ex::Stop stop(nullptr, false);
    bool counted = false;
    try {
      (void)tok.count(text, policy, stop);
      counted = true;
    } catch (const std::runtime_error& e) {
      FUZZ_CHECK_MSG(encode_error == e.what(), encode_error + " vs " + e.what());
    }
    FUZZ_CHECK_MSG(!counted, encode_error);
    return;
  }
  for (int32_t id : ids) FUZZ_CHECK_MSG(id >= 0 && id < tok.n_vocab(), std::to_string(id));
  std::string back;
  try {
    back = decode_all(tok, ids);
  } catch (const lexmill::UnknownId& e) {
    fail(__FILE__, __LINE__, "encode gave an id that decode does not know", e.what());
  }
  if (lossless)
    FUZZ_CHECK_MSG(without_blanks(back) == without_blanks(text),
                   printable(text) + " came back as " + printable(back));
}

// Two vocabulary entries with one id leave decoding to whichever the reverse
// map kept (in the peer too), so a text cannot be expected back.
bool distinct_ids(const std::string& input) {
  const nlohmann::json doc = nlohmann::json::parse(input, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return false;
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return false;
  std::unordered_set<int64_t> seen;
  for (const auto& [token, id] : vocab->items())
    if (!id.is_number_integer() || !seen.insert(id.get<int64_t>()).second) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::optional<ex::Tokenizer> tok;
  try {
    tok.emplace(ex::Tokenizer::from_hf_json("fuzz", input));
  } catch (const std::bad_alloc&) {
    fail(__FILE__, __LINE__, "loader ran out of memory", printable(input));
  } catch (const nlohmann::json::exception& e) {
    fail(__FILE__, __LINE__, "a JSON library error escaped the loader", e.what());
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK_MSG(*e.what() != '\0', printable(input));
    return 0;
  } catch (const std::exception& e) {
    fail(__FILE__, __LINE__, "loader threw an unexpected exception type", e.what());
  }

  FUZZ_CHECK(tok->hf_source() != nullptr && *tok->hf_source() == input);
  std::string_view bytes;
  FUZZ_CHECK(!tok->token_bytes(tok->n_vocab(), bytes));
  // A vocabulary entry outside the byte alphabet decodes to its own text,
  // which is no byte string the model knows: only the lookup itself is run.
  for (int64_t id = 0; id < 512; ++id)
    if (tok->token_bytes(id, bytes)) (void)tok->token_id(bytes);
  try {
    (void)decode_all(*tok, ids_from_bytes(data, size < 64 ? size : 64));
  } catch (const lexmill::UnknownId&) {
  }

  // Text comes back as it went in only through a byte-level pipeline without a
  // normalizer (NFC, Lowercase, NFKC... give back the normalised text; BERT
  // and the SentencePiece shapes respell blanks).
  const bool byte_level = std::holds_alternative<ex::ByteLevel>(tok->stages().pre_tokenizer) &&
                          std::holds_alternative<ex::NoNormalizer>(tok->stages().normalizer);
  const bool lossless = byte_level && input.find("\"content\"") == std::string::npos &&
                        all_bytes_present(*tok) && distinct_ids(input);
  const std::string slice = input.substr(0, 256);
  for (const std::string& text :
       {std::string("Hello, World! It's 2024: caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87  \n\n x"),
        std::string("<|endoftext|>[CLS] a[SEP]b <s></s>"), to_valid_utf8(slice), slice})
    check_text(*tok, text, lossless && valid_utf8(text));
  return 0;
}
