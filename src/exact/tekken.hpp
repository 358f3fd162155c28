// Reading Mistral's tekken.json. The file is a tiktoken rank table in JSON (150,000 base64
// tokens, about 20 MB), so the vocabulary streams from the JSON reader's events into one
// buffer of ".tiktoken" lines and is never held as a tree; only `config` and the short
// `special_tokens` list become values. The result feeds RankBpe's own loader, so a Tekken
// model merges exactly like any other rank file.
//
// What mistral-common's Tekkenizer does with such a file, as measured: the first
// default_vocab_size - default_num_special_tokens entries are the ranks, each id is its rank
// plus default_num_special_tokens, and the ids below that are special tokens (the file's own
// list by position, or for v1-v7 files without one the 20 built-in names), the rest of them
// named <SPECIAL_i>. Its encode never matches special-token text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "added_vocabulary.hpp"
#include "pretokenize.hpp"

namespace lexmill::exact {

struct TekkenFile {
  std::string ranks;  // one "base64 id" line per used token, ids already offset
  Split split;
  std::vector<SpecialTokens::Token> specials;  // ids 0 .. default_num_special_tokens - 1
};

// Parses and checks a tekken.json; std::invalid_argument names what is malformed or what
// the engine cannot run exactly (an unknown version, a pattern it has no grammar for).
TekkenFile read_tekken(std::string_view data);

// Whether a JSON document is a Tekken file (a top-level object with `config` and `vocab`
// and no tokenizer.json `model`) rather than a tokenizer.json. Stops reading as soon as it
// can tell; malformed JSON answers false and is left to the tokenizer.json reader to report.
bool looks_like_tekken(std::string_view data);

}  // namespace lexmill::exact
