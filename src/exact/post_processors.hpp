// The post-processor stage. Its only effect on ids is what it puts around a
// sequence when special tokens are asked for, so every processor the engine
// reads reduces to that pair of id lists; ByteLevel's only moves offsets and
// adds none. A processor whose additions the engine does not know leaves no
// wrap, and asking for one is then refused by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "hf_json.hpp"

namespace lexmill::exact {

struct PostProcessor {
  using Wrap = std::pair<std::vector<int32_t>, std::vector<int32_t>>;  // before, after
  std::optional<Wrap> wrap = Wrap{};

  static PostProcessor from_json(const json& p);
};

}  // namespace lexmill::exact
