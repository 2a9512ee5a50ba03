// SPDX-License-Identifier: Apache-2.0
// Hexadecimal digits without branches or look-ups on their values: the building blocks of
// the key decoders of both commands and of the PostgreSQL extension's key files.
#ifndef NOLTCRYPT_TOOLS_COMMON_HEX_HPP
#define NOLTCRYPT_TOOLS_COMMON_HEX_HPP

#include <cstdint>

namespace noltcrypt::common {

// Set in HexNibble's result for anything that is not a hexadecimal digit.
inline constexpr std::uint32_t kNotHex = 0x100U;

// All ones when lo <= c <= hi, else zero; c, lo and hi are below 256, so a difference that
// goes negative sets the top bit.
constexpr std::uint32_t InRangeMask(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) {
  const std::uint32_t outside = ((c - lo) | (hi - c)) >> 31;
  return 0U - (outside ^ 1U);
}

// The digit's value in bits 0-3, and kNotHex set for anything that is not a hexadecimal
// digit. Masks instead of comparisons and branches: a key's characters must not steer the
// code.
constexpr std::uint32_t HexNibble(char ch) {
  const auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
  const std::uint32_t digit = InRangeMask(c, '0', '9');
  const std::uint32_t lower = InRangeMask(c, 'a', 'f');
  const std::uint32_t upper = InRangeMask(c, 'A', 'F');
  const std::uint32_t value =
      (digit & (c - '0')) | (lower & (c - 'a' + 10)) | (upper & (c - 'A' + 10));
  return value | (~(digit | lower | upper) & kNotHex);
}

// '0'-'9' for 0-9, 'a'-'f' for 10-15, by arithmetic alone.
constexpr char HexDigit(std::uint32_t nibble) {
  const std::uint32_t letter = 0U - ((9U - nibble) >> 31);
  return static_cast<char>(nibble + '0' + (letter & ('a' - '0' - 10)));
}

}  // namespace noltcrypt::common

#endif  // NOLTCRYPT_TOOLS_COMMON_HEX_HPP
