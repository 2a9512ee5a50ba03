// SPDX-License-Identifier: Apache-2.0
// Keys as text: hexadecimal, in NOLTCRYPT_KEY or in a key file.
#ifndef NOLTCRYPT_CLI_KEY_HPP
#define NOLTCRYPT_CLI_KEY_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::cli {

// The longest key file read; a key's text is at most 64 digits and a line break.
inline constexpr std::size_t kMaxKeyFileSize = 4096;

// The library's key sizes as a reader is told them, each times `scale` (2 for hexadecimal
// digits): "16, 24 or 32".
std::string KeySizesText(std::size_t scale = 1);

// Decodes a key's text: 32, 48 or 64 hexadecimal digits, either case, after dropping one
// trailing line break ("\n" or "\r\n"). On success fills `key`, allocated once at its final
// size, and returns ""; otherwise returns what is wrong without quoting the text. No branch
// or look-up depends on the digits, and every digit is read even after a bad one.
std::string DecodeKeyText(std::string_view text, std::vector<std::uint8_t>& key);

// Lower-case hexadecimal of `bytes`, without branches or look-ups on their values.
std::string EncodeHex(std::span<const std::uint8_t> bytes);

// What is wrong with a key file's text around its digits, or "": a byte order mark (UTF-8 or
// UTF-16), or a space, tab or line break before the digits or after the one trailing line
// break ("\n" or "\r\n") that is allowed.
std::string KeyFileShape(std::string_view text);

// Reads the key file at `path`, checks KeyFileShape and decodes it as DecodeKeyText does;
// the text read is wiped. Only a regular file is read: a FIFO or a device is refused at once,
// without waiting on it. Returns "" or the problem. Sets `othersMayRead` when its group or
// others may read it.
std::string ReadKeyFile(const std::string& path, std::vector<std::uint8_t>& key,
                        bool& othersMayRead);

// The shortest run of hexadecimal digits taken for a key: half the shortest key's text (two
// digits a byte).
inline constexpr std::size_t kKeyLikeRun = 2 * kKeySizes.front() / 2;

// True when `text` holds kKeyLikeRun or more hexadecimal digits in a row: it could be a key
// typed in the wrong place, and no message may repeat it.
bool LooksLikeKey(std::string_view text) noexcept;

// `text` with every run of kKeyLikeRun or more hexadecimal digits replaced by "(not shown)".
std::string HideKeyLikeRuns(std::string_view text);

}  // namespace noltcrypt::cli

#endif  // NOLTCRYPT_CLI_KEY_HPP
