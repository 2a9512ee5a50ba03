// SPDX-License-Identifier: Apache-2.0
#include "demo/hex.hpp"

#include <cstddef>

#include "tools/common/hex.hpp"

namespace noltcrypt::demo {

using common::HexNibble;
using common::kNotHex;

std::vector<std::uint8_t> DecodeHexPrefix(std::string_view text) {
  // One branch per pair, on whether the pair as a whole is good: the loop's length tells
  // where the first bad pair is, and nothing about which of its characters was bad.
  std::size_t pairs = 0;
  while (2 * pairs + 1 < text.size()) {
    const std::uint32_t pair = HexNibble(text[2 * pairs]) | HexNibble(text[2 * pairs + 1]);
    if ((pair & kNotHex) != 0) break;
    ++pairs;
  }
  std::vector<std::uint8_t> bytes(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    bytes[i] = static_cast<std::uint8_t>(HexNibble(text[2 * i]) << 4 | HexNibble(text[2 * i + 1]));
  }
  return bytes;
}

}  // namespace noltcrypt::demo
