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
