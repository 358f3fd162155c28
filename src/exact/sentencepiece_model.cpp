// The wire-format reader behind read_sentencepiece_model. Every read checks what is left of
// the enclosing message before it touches a byte, a varint longer than ten bytes or a length
// past its message is an error, and nested groups stop at protobuf's own depth limit, so no
// input reads out of bounds or recurses without end.
#include "sentencepiece_model.hpp"

#include "../common/clip.hpp"
#include "sp_pieces.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/seeded_map.hpp"

namespace lexmill::exact {
namespace {

// skip counts a message's own fields as depth 0 and adds one per group, so 100 nested groups are
// skipped and the 101st is refused; this bounds the recursion between skip and skip_group.
constexpr int kMaxDepth = 100;  // protobuf's default recursion limit

[[noreturn]] void fail(const std::string& what, size_t offset) {
  throw std::runtime_error("malformed SentencePiece model: " + what + " at byte " +
                           std::to_string(offset));
}

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// One message's bytes; offsets in errors count from the start of the file.
class Wire {
 public:
  Wire(std::string_view bytes, size_t base) : s_(bytes), base_(base) {}

  bool done() const { return pos_ >= s_.size(); }
  size_t offset() const { return base_ + pos_; }

  // Seven payload bits a byte, lowest group first, until a byte with its top bit clear: AC 02
  // gives 0x2C | 2 << 7 = 300. start is kept so that an error names the first byte of the varint.
  uint64_t varint() {
    const size_t start = offset();
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= s_.size()) fail("truncated varint", start);
      const auto b = static_cast<unsigned char>(s_[pos_++]);
      // Bits past the 64th are dropped, as protobuf's parsers drop them.
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    fail("varint longer than ten bytes", start);
  }

  std::string_view take(size_t n, const char* what) {
    // Compares with what is left instead of testing pos_ + n, which could wrap for a huge n; pos_
    // never passes s_.size(), so the subtraction cannot wrap either.
    if (n > s_.size() - pos_) {
      fail(std::string(what) + " of " + std::to_string(n) + " bytes runs past the end of its " +
               "message (" + std::to_string(s_.size() - pos_) + " left)",
           offset());
    }
    std::string_view out = s_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  uint32_t fixed32() {
    std::string_view b = take(4, "fixed32 field");
    uint32_t v = 0;
    // The bytes are little-endian, so the loop goes from the last to the first: 00 00 80 3F
    // becomes 0x3F800000 on a host of either byte order.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }

  // A length-delimited field's payload and the file offset where it starts.
  std::string_view length_delimited(size_t* start) {
    const uint64_t n = varint();
    // Checked as 64 bits before the cast to size_t below, since where size_t is narrower a large
    // length could be cut down to one that fits.
    if (n > s_.size() - pos_) {
      fail("length " + std::to_string(n) + " runs past the end of its message (" +
               std::to_string(s_.size() - pos_) + " bytes left)",
           offset());
    }
    *start = offset();
    return take(static_cast<size_t>(n), "field");
  }

  // Reads a tag; false at the end of the message. End-group tags are returned too, for
  // skip_group; a message reader refuses them.
  bool tag(uint32_t* field, uint32_t* wire) {
    if (done()) return false;
    const size_t start = offset();
    const uint64_t t = varint();
    // A tag is the field number times 8 plus the wire type: 0x0A is field 1, length-delimited. The
    // 32-bit cap keeps the field number within 29 bits, so the casts below lose nothing.
    if (t > 0xFFFFFFFFu) fail("tag out of range", start);
    *field = static_cast<uint32_t>(t >> 3);
    *wire = static_cast<uint32_t>(t & 7);
    if (*field == 0) fail("field number 0", start);
    if (*wire > kFixed32) fail("invalid wire type " + std::to_string(*wire), start);
    return true;
  }

  // Moves past the value of a tag just read, which must still be unread: the wire type alone says
  // how long the value is, so after a value already consumed the next field's bytes would be taken
  // for it.
  void skip(uint32_t field, uint32_t wire, int depth) {
    size_t start = 0;
    switch (wire) {
      case kVarint:
        (void)varint();
        return;
      case kFixed64:
        (void)take(8, "fixed64 field");
        return;
      case kLengthDelimited:
        (void)length_delimited(&start);
        return;
      case kFixed32:
        (void)take(4, "fixed32 field");
        return;
      case kStartGroup:
        skip_group(field, depth + 1);
        return;
      default:
        fail("end of group " + std::to_string(field) + " that was never started", offset());
    }
  }

 private:
  // Reads fields until the end tag that carries the group's own number; inner groups go back
  // through skip, which consumes their end tags, so the first end tag seen here must be this
  // group's.
  void skip_group(uint32_t group, int depth) {
    if (depth > kMaxDepth) fail("groups nested too deep", offset());
    const size_t start = offset();
    uint32_t field = 0, wire = 0;
    while (tag(&field, &wire)) {
      if (wire == kEndGroup) {
        if (field != group)
          fail("end of group " + std::to_string(field) + " inside group " + std::to_string(group),
               offset());
        return;
      }
      skip(field, wire, depth);
    }
    // tag returned false, so the enclosing message ended first.
    fail("unterminated group " + std::to_string(group), start);
  }

  std::string_view s_;
  size_t base_;
  size_t pos_ = 0;
};

// A negative int32 travels as a 64-bit varint, so only the low 32 bits count: a pad_id of -1
// arrives as ten bytes holding 0xFFFFFFFFFFFFFFFF and comes out as -1 again.
int32_t as_int32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

float as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Walks the fields of one message; on_field returns false for a field it does not take
// (unknown, or a known number with another wire type), which is then skipped.
template <class OnField>
void for_each_field(std::string_view bytes, size_t base, OnField&& on_field) {
  Wire w(bytes, base);
  uint32_t field = 0, wire = 0;
  while (w.tag(&field, &wire)) {
    if (wire == kEndGroup) fail("end of group outside any group", w.offset());
    // on_field must leave the reader where the tag ended when it returns false, and past the whole
    // value when it returns true; otherwise the next tag would be read from the wrong place.
    if (!on_field(w, field, wire)) w.skip(field, wire, 0);
  }
}

void read_piece(std::string_view bytes, size_t base, SpPiece& p) {
  for_each_field(bytes, base, [&](Wire& w, uint32_t field, uint32_t wire) {
    size_t at = 0;
    if (field == 1 && wire == kLengthDelimited) {
      p.piece = std::string(w.length_delimited(&at));
    } else if (field == 2 && wire == kFixed32) {
      p.score = as_float(w.fixed32());
    } else if (field == 3 && wire == kVarint) {
      const int32_t v = as_int32(w.varint());
      // The varint is consumed before the range test, so a value outside 1 to 6 leaves p.type
      // alone and the reader still stands at the next tag.
      if (v >= 1 && v <= 6) p.type = static_cast<SpPieceType>(v);  // else: unknown, kept aside
    } else {
      return false;
    }
    return true;
  });
}

void read_trainer_spec(std::string_view bytes, size_t base, SpTrainerSpec& t) {
  for_each_field(bytes, base, [&](Wire& w, uint32_t field, uint32_t wire) {
    if (wire == kVarint) {
      // Read before the field number is looked at, so each varint field counts as taken, whether
      // it is stored or not.
      const uint64_t v = w.varint();
      switch (field) {
        case 3:
          if (as_int32(v) >= 1 && as_int32(v) <= 4) t.model_type = static_cast<SpModelType>(v);
          break;
        case 4:
          t.vocab_size = as_int32(v);
          break;
        case 20:
          t.max_sentencepiece_length = as_int32(v);
          break;
        case 21:
          t.split_by_unicode_script = v != 0;
          break;
        case 22:
          t.split_by_whitespace = v != 0;
          break;
        case 23:
          t.split_by_number = v != 0;
          break;
        case 24:
          t.treat_whitespace_as_suffix = v != 0;
          break;
        case 25:
          t.split_digits = v != 0;
          break;
        case 26:
          t.allow_whitespace_only_pieces = v != 0;
          break;
        case 35:
          t.byte_fallback = v != 0;
          break;
        case 40:
          t.unk_id = as_int32(v);
          break;
        case 41:
          t.bos_id = as_int32(v);
          break;
        case 42:
          t.eos_id = as_int32(v);
          break;
        case 43:
          t.pad_id = as_int32(v);
          break;
        default:
          break;  // a training option: read and dropped
      }
      return true;
    }
    if (wire != kLengthDelimited) return false;
    size_t at = 0;
    // The switch only picks the destination; the payload is read after it, so a field that is not
    // listed returns false with its value still unread.
    std::string* target = nullptr;
    switch (field) {
      case 45:
        target = &t.unk_piece;
        break;
      case 46:
        target = &t.bos_piece;
        break;
      case 47:
        target = &t.eos_piece;
        break;
      case 48:
        target = &t.pad_piece;
        break;
      case 44:
        target = &t.unk_surface;
        break;
      case 53:
        target = &t.pretokenization_delimiter;
        break;
      default:
        return false;
    }
    *target = std::string(w.length_delimited(&at));
    return true;
  });
}

void read_normalizer_spec(std::string_view bytes, size_t base, SpNormalizerSpec& n) {
  for_each_field(bytes, base, [&](Wire& w, uint32_t field, uint32_t wire) {
    size_t at = 0;
    if (wire == kVarint && field >= 3 && field <= 5) {
      const bool v = w.varint() != 0;
      (field == 3   ? n.add_dummy_prefix
       : field == 4 ? n.remove_extra_whitespaces
                    : n.escape_whitespaces) = v;
      return true;
    }
    if (wire != kLengthDelimited) return false;
    if (field == 1) {
      n.name = std::string(w.length_delimited(&at));
    } else if (field == 2) {
      n.precompiled_charsmap = std::string(w.length_delimited(&at));
    } else if (field == 6) {
      n.normalization_rule_tsv = std::string(w.length_delimited(&at));
    } else {
      return false;
    }
    return true;
  });
}

// Six characters with two upper-case hex digits: <0x0A> passes, <0x0a> does not, which matches the
// %02X spelling that SpBpeModel::build looks up. The size test comes first and guards the
// indexing.
bool is_byte_piece(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  return s.size() == 6 && s.substr(0, 3) == "<0x" && hex(s[3]) && hex(s[4]) && s[5] == '>';
}

}  // namespace

SentencePieceModelProto read_sentencepiece_model(std::string_view bytes) {
  SentencePieceModelProto m;
  for_each_field(bytes, 0, [&](Wire& w, uint32_t field, uint32_t wire) {
    // A field turned down here, such as 4 or a number above 5, is skipped whole; the default case
    // below can therefore only be field 5.
    if (wire != kLengthDelimited || field < 1 || field > 5 || field == 4) return false;
    size_t at = 0;
    std::string_view body = w.length_delimited(&at);
    switch (field) {
      case 1:
        m.pieces.emplace_back();
        read_piece(body, at, m.pieces.back());
        break;
      case 2:
        m.has_trainer_spec = true;
        // Reads into the same struct each time, so a second trainer spec overwrites just the
        // fields it carries. Passing at makes error offsets inside it count from the start of the
        // file.
        read_trainer_spec(body, at, m.trainer_spec);
        break;
      case 3:
        m.has_normalizer_spec = true;
        read_normalizer_spec(body, at, m.normalizer_spec);
        break;
      default:
        // Created once; emplacing again would reset what an earlier field 5 had set.
        if (!m.denormalizer_spec) m.denormalizer_spec.emplace();
        read_normalizer_spec(body, at, *m.denormalizer_spec);
        break;
    }
    return true;
  });
  return m;
}

void check_sentencepiece_model(const SentencePieceModelProto& model) {
  auto refuse = [](const std::string& what) {
    throw std::runtime_error("unsupported SentencePiece model: " + what);
  };
  const SpTrainerSpec& t = model.trainer_spec;
  if (t.model_type == SpModelType::kWord) refuse("model_type WORD");
  if (t.model_type == SpModelType::kChar) refuse("model_type CHAR");
  if (t.treat_whitespace_as_suffix) refuse("treat_whitespace_as_suffix");
  if (model.pieces.empty()) refuse("no pieces");
  detail::SeededMap<std::string_view, size_t> seen;
  seen.reserve(model.pieces.size());
  size_t unknown = 0, bytes = 0;
  for (size_t i = 0; i < model.pieces.size(); ++i) {
    const SpPiece& p = model.pieces[i];
    if (p.piece.empty()) refuse("piece " + std::to_string(i) + " is empty");
    if (p.piece.size() > kMaxPieceBytes)
      refuse("piece " + std::to_string(i) + " is longer than " + std::to_string(kMaxPieceBytes) +
             " bytes");
    // A failed emplace keeps the first index, so seen[p.piece] in the message names the earlier
    // piece and inserts nothing.
    if (!seen.emplace(p.piece, i).second)
      refuse("piece " + std::to_string(i) + " '" + detail::clip(p.piece) + "' repeats piece " +
             std::to_string(seen[p.piece]));
    if (p.type == SpPieceType::kUnknown && ++unknown > 1)
      refuse("a second unknown piece (" + std::to_string(i) + ")");
    if (p.type == SpPieceType::kByte) {
      if (!is_byte_piece(p.piece))
        refuse("byte piece " + std::to_string(i) + " '" + p.piece + "' is not <0xHH>");
      ++bytes;
    }
  }
  // Byte pieces are by now distinct and well spelled, and two hex digits allow 16 * 16 = 256
  // spellings, so a count of 256 means every byte value has its piece.
  if (t.byte_fallback && bytes != 256)
    refuse("byte_fallback with " + std::to_string(bytes) + " byte pieces instead of 256");
  if (!t.byte_fallback && bytes != 0) refuse("byte pieces without byte_fallback");
}

}  // namespace lexmill::exact
