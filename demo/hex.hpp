// SPDX-License-Identifier: Apache-2.0
// The demo's key: hexadecimal key text to key bytes, and the text's removal from the
// environment once it is decoded.
#ifndef NOLTCRYPT_DEMO_HEX_HPP
#define NOLTCRYPT_DEMO_HEX_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace noltcrypt::demo {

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
// code. The shell command's strict decoder uses it too.
constexpr std::uint32_t HexNibble(char ch) {
  const auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
  const std::uint32_t digit = InRangeMask(c, '0', '9');
  const std::uint32_t lower = InRangeMask(c, 'a', 'f');
  const std::uint32_t upper = InRangeMask(c, 'A', 'F');
  const std::uint32_t value =
      (digit & (c - '0')) | (lower & (c - 'a' + 10)) | (upper & (c - 'A' + 10));
  return value | (~(digit | lower | upper) & kNotHex);
}

// Decodes `text` two digits per byte, high nibble first; digits 0-9, a-f, A-F. Stops quietly
// at the first pair holding a non-digit, or at a lone last digit, and returns what came
// before: a key of the wrong length is for the cipher to refuse, not for this decoder.
// No branch or table look-up depends on the characters, and the only thing the running
// time depends on is where the first pair with a non-digit is.
// The result is allocated once at its final size, so no partial copy of the key is left
// behind in freed memory; the caller wipes the bytes it gets.
std::vector<std::uint8_t> DecodeHexPrefix(std::string_view text);

// Removes every "NAME=..." entry from `env`, a null-terminated array like `environ`, after
// overwriting the entry's bytes with zeros. The kernel shows the environment block the
// process started with in /proc/PID/environ for as long as it runs, and children get the
// array, so both must lose the key. Returns how many entries were removed.
std::size_t WipeFromEnvironment(char** env, std::string_view name) noexcept;

}  // namespace noltcrypt::demo

#endif  // NOLTCRYPT_DEMO_HEX_HPP
