// SPDX-License-Identifier: Apache-2.0
#include "demo/hex.hpp"

#include <cstddef>

namespace noltcrypt::demo {
namespace {

// -1 for anything that is not a hexadecimal digit. No locale, no sign, no "0x".
int NibbleOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> DecodeHexPrefix(std::string_view text) {
  std::size_t pairs = 0;
  while (2 * pairs + 1 < text.size() && NibbleOf(text[2 * pairs]) >= 0 &&
         NibbleOf(text[2 * pairs + 1]) >= 0) {
    ++pairs;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    bytes.push_back(
        static_cast<std::uint8_t>(NibbleOf(text[2 * i]) << 4 | NibbleOf(text[2 * i + 1])));
  }
  return bytes;
}

}  // namespace noltcrypt::demo
