// The fields of a SentencePiece ModelProto (a `.model` file) that decide how text is
// encoded, read straight from the protocol-buffer wire format. A model file needs a handful
// of fields out of a published schema, so a bounded reader of the wire format (varints,
// fixed32/64, length-delimited, groups) does it without a protobuf dependency; it keeps
// protobuf's own rules where a file could tell (the last value of a scalar wins, a message
// seen twice is merged, an enum value it does not know leaves the field as it was, a field
// with an unexpected wire type is skipped as unknown), so a file reads as sentencepiece
// reads it. Anything truncated or malformed is refused with a std::runtime_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lexmill::exact {

// Values as the schema numbers them.
enum class SpPieceType : uint8_t {
  kNormal = 1,
  kUnknown = 2,
  kControl = 3,
  kUserDefined = 4,
  kUnused = 5,
  kByte = 6
};
enum class SpModelType : uint8_t { kUnigram = 1, kBpe = 2, kWord = 3, kChar = 4 };

struct SpPiece {
  std::string piece;
  float score = 0.0f;
  SpPieceType type = SpPieceType::kNormal;
};

// Defaults are the schema's.
struct SpTrainerSpec {
  SpModelType model_type = SpModelType::kUnigram;
  int32_t vocab_size = 8000;
  bool byte_fallback = false;
  bool treat_whitespace_as_suffix = false;
  bool allow_whitespace_only_pieces = false;
  bool split_digits = false;
  bool split_by_whitespace = true;
  bool split_by_number = true;
  bool split_by_unicode_script = true;
  int32_t max_sentencepiece_length = 16;
  int32_t unk_id = 0;
  int32_t bos_id = 1;
  int32_t eos_id = 2;
  int32_t pad_id = -1;
  std::string unk_piece = "<unk>";
  std::string bos_piece = "<s>";
  std::string eos_piece = "</s>";
  std::string pad_piece = "<pad>";
  std::string unk_surface = " \xE2\x81\x87 ";
  std::string pretokenization_delimiter;
};

struct SpNormalizerSpec {
  std::string name;
  std::string precompiled_charsmap;  // raw bytes; empty: no character map
  bool add_dummy_prefix = true;
  bool remove_extra_whitespaces = true;
  bool escape_whitespaces = true;
  std::string normalization_rule_tsv;
};

struct SentencePieceModelProto {
  std::vector<SpPiece> pieces;
  SpTrainerSpec trainer_spec;
  SpNormalizerSpec normalizer_spec;
  std::optional<SpNormalizerSpec> denormalizer_spec;  // only decoding uses it
  bool has_trainer_spec = false;
  bool has_normalizer_spec = false;
};

// Throws std::runtime_error on truncated or malformed wire data (the message says what
// and at which byte offset).
SentencePieceModelProto read_sentencepiece_model(std::string_view bytes);

// Refuses, naming it, what sentencepiece itself refuses to load (an empty or repeated
// piece, a second unknown piece, a byte piece not spelled <0xHH>, byte pieces and
// byte_fallback that disagree) and every model type or option that changes how text is
// encoded and that the engine does not run (WORD and CHAR models,
// treat_whitespace_as_suffix). The other trainer options only shape training.
void check_sentencepiece_model(const SentencePieceModelProto& model);

}  // namespace lexmill::exact
