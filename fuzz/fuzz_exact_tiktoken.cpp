// The engine's .tiktoken loader on arbitrary bytes: it loads or throws a
// std::exception, never anything else. A flag byte picks the split pattern
// and whether the 256 single-byte tokens go first; without them nearly every
// input is refused (a rank file must hold every byte), so the fuzzer only
// has to find the multi-byte lines. A loaded model must then be lossless on
// the text after the first NUL: count == encode().size() and decoding the ids
// gives the text back, special tokens included.
#include <new>

#include "exact_common.hpp"

using namespace lexmill_fuzz;
namespace ex = lexmill::exact;

namespace {

const std::string& single_bytes() {
  static const std::string lines = [] {
    std::string s;
    for (int b = 0; b < 256; ++b)
      s += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
    return s;
  }();
  return lines;
}

const std::string_view kPatterns[] = {
    ex::pattern_of(ex::Split::kGpt2), ex::pattern_of(ex::Split::kCl100k),
    ex::pattern_of(ex::Split::kCl100kOneDigit), ex::pattern_of(ex::Split::kO200k)};

constexpr std::size_t kTextLimit = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = body.find('\0');
  std::string file(body.substr(0, nul));
  std::string text(nul == std::string_view::npos ? std::string_view() : body.substr(nul + 1));
  if (text.size() > kTextLimit) text.resize(kTextLimit);
  if (flags & 4) file = single_bytes() + file;

  std::vector<ex::SpecialTokens::Token> specials;
  if (flags & 8) specials = {{"<|endoftext|>", 1000000}, {"<|fim|>", 1000001}, {"<|", 1000002}};

  std::optional<ex::Tokenizer> tok;
  try {
    tok.emplace(
        ex::Tokenizer::from_tiktoken("fuzz", file, std::string(kPatterns[flags & 3]), specials));
  } catch (const std::bad_alloc& e) {
    fail(__FILE__, __LINE__, "loader ran out of memory", printable(file));
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK_MSG(*e.what() != '\0', printable(file));
    return 0;
  } catch (const std::exception& e) {
    fail(__FILE__, __LINE__, "loader threw an unexpected exception type", e.what());
  }

  // The ids of all tokens decode; unknown ids are refused cleanly.
  std::string_view bytes;
  FUZZ_CHECK(!tok->token_bytes(-1, bytes));
  FUZZ_CHECK(!tok->token_bytes(tok->n_vocab(), bytes));
  for (int64_t id = 0; id < 2048; ++id) {
    if (!tok->token_bytes(id, bytes)) continue;
    FUZZ_CHECK(!bytes.empty());
    const int64_t back = tok->token_id(bytes);
    FUZZ_CHECK(back >= 0);
  }
  const std::vector<int32_t> junk = ids_from_bytes(data, size < 64 ? size : 64);
  try {
    (void)decode_all(*tok, junk);
  } catch (const lexmill::UnknownId&) {
  }

  // A special token that reuses a model id decodes as the model token.
  bool shared_id = false;
  for (const auto& s : specials)
    shared_id = shared_id || std::get<ex::RankBpe>(tok->stages().model).token_bytes(s.id, bytes);
  if (shared_id) return 0;

  const ex::SpecialPolicy policy = allow_all(*tok);
  for (const std::string& t : {text, to_valid_utf8(text)}) {
    const std::vector<int32_t> ids = encode_checked(*tok, t, policy);
    FUZZ_CHECK_MSG(decode_all(*tok, ids) == t, printable(t));
    for (int32_t id : ids) FUZZ_CHECK(id >= 0 && id < tok->n_vocab());
  }
  // Long enough for the per-call memo.
  if (!text.empty()) {
    std::string longer;
    while (longer.size() < ex::Tokenizer::kMemoFrom) longer += text;
    const std::vector<int32_t> ids = encode_checked(*tok, longer, policy);
    FUZZ_CHECK_MSG(decode_all(*tok, ids) == longer, printable(text));
  }
  return 0;
}
