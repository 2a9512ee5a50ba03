// SPDX-License-Identifier: Apache-2.0
// A slow, plain base64 codec written straight from the rules, as the oracle the fuzz
// targets hold the library's codec to. It reads the whole input one character at a time
// and shares no code or tables with the library.
#ifndef NOLTCRYPT_FUZZ_REFERENCE_BASE64_HPP
#define NOLTCRYPT_FUZZ_REFERENCE_BASE64_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace noltcrypt::reference {

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The character's value, or -1 when it is not in the alphabet.
inline int ValueOf(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

inline bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

inline std::string Encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      if (k < n) group |= static_cast<std::uint8_t>(bytes[i + k]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

struct Decoded {
  bool ok = false;
  std::string bytes;       // when ok
  std::size_t offset = 0;  // when not ok: where the error is
};

inline Decoded Decode(std::string_view in) {
  const std::size_t len = in.size();
  const auto failAt = [](std::size_t offset) { return Decoded{false, {}, offset}; };
  const auto skipLineBreaks = [&](std::size_t i) {
    while (i < len && IsLineBreak(in[i])) ++i;
    return i;
  };

  std::string out;
  std::size_t i = 0;
  for (;;) {
    // Collect one group of up to four alphabet characters.
    int values[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    while (count < 4) {
      i = skipLineBreaks(i);
      if (i == len) {
        if (count == 0) return {true, out, 0};
        return failAt(len - count);  // the input ends inside a group without padding
      }
      const char c = in[i];
      const int value = ValueOf(c);
      if (value >= 0) {
        values[count++] = value;
        ++i;
        continue;
      }
      if (c != '=') return failAt(i);
      if (count < 2) return failAt(i);  // padding as a group's first or second character
      if (count == 2) {
        const std::size_t next = skipLineBreaks(i + 1);
        if (next == len) return failAt(len);           // "xx=" at the very end
        if (in[next] != '=') return failAt(next - 1);  // "xx=" then something else
        i = next + 1;
      } else {
        i = i + 1;
      }
      const std::size_t after = skipLineBreaks(i);
      if (after < len) return failAt(after);  // nothing may follow the padding
      // The spare low bits of the last character are not checked.
      out += static_cast<char>(values[0] << 2 | values[1] >> 4);
      if (count == 3) out += static_cast<char>((values[1] & 15) << 4 | values[2] >> 2);
      return {true, out, 0};
    }
    out += static_cast<char>(values[0] << 2 | values[1] >> 4);
    out += static_cast<char>((values[1] & 15) << 4 | values[2] >> 2);
    out += static_cast<char>((values[2] & 3) << 6 | values[3]);
  }
}

}  // namespace noltcrypt::reference

#endif  // NOLTCRYPT_FUZZ_REFERENCE_BASE64_HPP
