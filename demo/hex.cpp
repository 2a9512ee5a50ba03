// SPDX-License-Identifier: Apache-2.0
#include "demo/hex.hpp"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>

namespace noltcrypt::demo {
namespace {

// All ones when lo <= c <= hi, else zero; c, lo and hi are below 256, so a difference that
// goes negative sets the top bit.
constexpr std::uint32_t InRange(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) {
  const std::uint32_t outside = ((c - lo) | (hi - c)) >> 31;
  return 0U - (outside ^ 1U);
}

// The digit's value in bits 0-3, and bit 8 set for anything that is not a hexadecimal digit.
// Masks instead of comparisons and branches: the key's characters must not steer the code.
constexpr std::uint32_t Nibble(char ch) {
  const auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
  const std::uint32_t digit = InRange(c, '0', '9');
  const std::uint32_t lower = InRange(c, 'a', 'f');
  const std::uint32_t upper = InRange(c, 'A', 'F');
  const std::uint32_t value =
      (digit & (c - '0')) | (lower & (c - 'a' + 10)) | (upper & (c - 'A' + 10));
  return value | (~(digit | lower | upper) & 0x100U);
}

constexpr std::uint32_t kNotHex = 0x100U;

}  // namespace

std::vector<std::uint8_t> DecodeHexPrefix(std::string_view text) {
  // One branch per pair, on whether the pair as a whole is good: the loop's length tells
  // where the first bad pair is, and nothing about which of its characters was bad.
  std::size_t pairs = 0;
  while (2 * pairs + 1 < text.size()) {
    const std::uint32_t pair = Nibble(text[2 * pairs]) | Nibble(text[2 * pairs + 1]);
    if ((pair & kNotHex) != 0) break;
    ++pairs;
  }
  std::vector<std::uint8_t> bytes(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    bytes[i] = static_cast<std::uint8_t>(Nibble(text[2 * i]) << 4 | Nibble(text[2 * i + 1]));
  }
  return bytes;
}

std::size_t WipeFromEnvironment(char** env, std::string_view name) noexcept {
  std::size_t removed = 0;
  char** kept = env;
  for (char** entry = env; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      OPENSSL_cleanse(*entry, text.size());
      ++removed;
    } else {
      *kept++ = *entry;
    }
  }
  *kept = nullptr;
  return removed;
}

}  // namespace noltcrypt::demo
