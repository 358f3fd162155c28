// The WordPiece decoder's cleanup out of line: it runs once per decoded
// piece, away from any hot path.
#include "exact/decoders.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace lexmill::exact {

void WordPieceDecoder::clean_up(std::string& piece) {
  static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  for (const auto& [from, to] : kCleanup) {
    size_t at = piece.find(from);
    if (at == std::string::npos) continue;
    std::string next;
    size_t last = 0;
    for (; at != std::string::npos; at = piece.find(from, last)) {
      next.append(piece, last, at - last);
      next.append(to);
      last = at + from.size();
    }
    next.append(piece, last);
    piece.swap(next);
  }
}

}  // namespace lexmill::exact
