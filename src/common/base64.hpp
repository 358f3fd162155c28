// Base64 for the .tiktoken format, once for both engines. The two loaders read
// it by different rules on purpose: the model-exact engine accepts exactly what
// the peer accepts (padded, whole quads), while BPETokenizer keeps its lenient
// reading (the first byte outside the alphabet ends the token).
#pragma once

#include <string>
#include <string_view>

namespace lexmill::base64 {

// Appends the standard padded encoding of `bytes`.
void encode_to(std::string& out, std::string_view bytes);

// Appends the decoding of strict standard base64 with padding; false (with
// `out` partly written) when `in` is anything else.
bool decode_strict(std::string_view in, std::string& out);

// Decodes up to the first byte outside the alphabet (padding, CR, blank); bits
// short of a whole byte are dropped.
std::string decode_prefix(std::string_view in);

}  // namespace lexmill::base64
