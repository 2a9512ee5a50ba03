// SPDX-License-Identifier: Apache-2.0
// The demo's key: hexadecimal key text to key bytes, stopping at the first pair that is not
// two digits.
#ifndef NOLTCRYPT_DEMO_HEX_HPP
#define NOLTCRYPT_DEMO_HEX_HPP

#include <cstdint>
#include <string_view>
#include <vector>

namespace noltcrypt::demo {

// Decodes `text` two digits per byte, high nibble first; digits 0-9, a-f, A-F. Stops quietly
// at the first pair holding a non-digit, or at a lone last digit, and returns what came
// before: a key of the wrong length is for the cipher to refuse, not for this decoder.
// No branch or table look-up depends on the characters, and the only thing the running
// time depends on is where the first pair with a non-digit is.
// The result is allocated once at its final size, so no partial copy of the key is left
// behind in freed memory; the caller wipes the bytes it gets.
std::vector<std::uint8_t> DecodeHexPrefix(std::string_view text);

}  // namespace noltcrypt::demo

#endif  // NOLTCRYPT_DEMO_HEX_HPP
