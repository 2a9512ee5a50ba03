// SPDX-License-Identifier: Apache-2.0
// Keys as text: hexadecimal, in NOLTCRYPT_KEY or in a key file.
#ifndef NOLTCRYPT_CLI_KEY_HPP
#define NOLTCRYPT_CLI_KEY_HPP

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noltcrypt::cli {

// The longest key file read; a key's text is 64 digits and a line break.
inline constexpr std::size_t kMaxKeyFileSize = 4096;

// Decodes a key's text: 32, 48 or 64 hexadecimal digits, either case, after dropping one
// trailing line break ("\n" or "\r\n"). On success fills `key`, allocated once at its final
// size, and returns ""; otherwise returns what is wrong without quoting the text. No branch
// or look-up depends on the digits, and every digit is read even after a bad one.
std::string DecodeKeyText(std::string_view text, std::vector<std::uint8_t>& key);

// Lower-case hexadecimal of `bytes`, without branches or look-ups on their values.
std::string EncodeHex(std::span<const std::uint8_t> bytes);

// Reads the key file at `path` and decodes it as DecodeKeyText does; the text read is wiped.
// Returns "" or the problem. Sets `othersMayRead` when its group or others may read it.
std::string ReadKeyFile(const std::string& path, std::vector<std::uint8_t>& key,
                        bool& othersMayRead);

}  // namespace noltcrypt::cli

#endif  // NOLTCRYPT_CLI_KEY_HPP
