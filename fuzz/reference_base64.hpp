// SPDX-License-Identifier: Apache-2.0
// A plain base64 codec written straight from the rules, as the oracle the fuzz targets hold
// the library's codec to. It reads the whole input one character at a time and shares no
// code or tables with the library.
//
// It is built without the fuzzer's coverage and comparison tracing and without the
// sanitizers: the fuzzer steers by the library's own branches, which hold the same rules,
// the sanitizers are there for the library's code, and with all of them one pass of the
// oracle over 4 KiB cost more than the library's own work on the same input.
#ifndef NOLTCRYPT_FUZZ_REFERENCE_BASE64_HPP
#define NOLTCRYPT_FUZZ_REFERENCE_BASE64_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace noltcrypt::reference {

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#if defined(__clang__)
#define NOLTCRYPT_ORACLE __attribute__((no_sanitize("coverage", "address", "undefined")))
#else
#define NOLTCRYPT_ORACLE
#endif

// Each character's value, or -1 when it is not in the alphabet. A plain array, read by plain
// indexing: no accessor call for the tracing to see.
struct ValueTable {
  int value[256];
};
inline constexpr ValueTable kValueOf = [] {
  ValueTable t{};
  for (int& v : t.value) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t.value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return t;
}();

inline int ValueOf(char c) { return kValueOf.value[static_cast<unsigned char>(c)]; }

inline bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Raw pointers and one buffer throughout: a call into the standard library's accessors
// would be traced again.
NOLTCRYPT_ORACLE inline void EncodeInto(std::string_view bytes, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  out.resize((len + 2) / 3 * 4);
  char* o = out.data();
  const char* alphabet = kAlphabet.data();
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const std::uint32_t group =
        std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = alphabet[group >> 18];
    *o++ = alphabet[(group >> 12) & 63];
    *o++ = alphabet[(group >> 6) & 63];
    *o++ = alphabet[group & 63];
  }
  if (i < len) {  // one or two bytes left: two or three characters, then padding
    const std::uint32_t group =
        std::uint32_t{in[i]} << 16 | (i + 1 < len ? std::uint32_t{in[i + 1]} << 8 : 0);
    *o++ = alphabet[group >> 18];
    *o++ = alphabet[(group >> 12) & 63];
    *o++ = i + 1 < len ? alphabet[(group >> 6) & 63] : '=';
    *o++ = '=';
  }
}

inline std::string Encode(std::string_view bytes) {
  std::string out;
  EncodeInto(bytes, out);
  return out;
}

struct Decoded {
  bool ok = false;
  std::string bytes;       // when ok
  std::size_t offset = 0;  // when not ok: where the error is
};

NOLTCRYPT_ORACLE inline std::size_t SkipLineBreaks(const char* in, std::size_t len, std::size_t i) {
  while (i < len && (in[i] == '\n' || in[i] == '\r')) ++i;
  return i;
}

// Into `result`, whose buffer is reused: a fuzz target decodes into the same one run after run.
NOLTCRYPT_ORACLE inline void DecodeInto(std::string_view text, Decoded& result) {
  const char* const in = text.data();
  const std::size_t len = text.size();
  std::string& out = result.bytes;
  const auto failAt = [&](std::size_t offset) {
    out.clear();
    result.ok = false;
    result.offset = offset;
  };
  const auto succeed = [&](std::size_t written) {
    out.resize(written);
    result.ok = true;
    result.offset = 0;
  };

  out.resize(len / 4 * 3);
  char* const bytes = out.data();
  std::size_t written = 0;
  std::size_t i = 0;
  for (;;) {
    // Collect one group of up to four alphabet characters.
    int values[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    while (count < 4) {
      i = SkipLineBreaks(in, len, i);
      if (i == len) {
        // the input ends inside a group without padding
        if (count > 0) return failAt(len - count);
        return succeed(written);
      }
      const char c = in[i];
      const int value = kValueOf.value[static_cast<unsigned char>(c)];
      if (value >= 0) {
        values[count++] = value;
        ++i;
        continue;
      }
      if (c != '=') return failAt(i);
      if (count < 2) return failAt(i);  // padding as a group's first or second character
      if (count == 2) {
        const std::size_t next = SkipLineBreaks(in, len, i + 1);
        if (next == len) return failAt(len);           // "xx=" at the very end
        if (in[next] != '=') return failAt(next - 1);  // "xx=" then something else
        i = next + 1;
      } else {
        i = i + 1;
      }
      const std::size_t after = SkipLineBreaks(in, len, i);
      if (after < len) return failAt(after);  // nothing may follow the padding
      // The spare low bits of the last character are not checked.
      bytes[written++] = static_cast<char>(values[0] << 2 | values[1] >> 4);
      if (count == 3) bytes[written++] = static_cast<char>((values[1] & 15) << 4 | values[2] >> 2);
      return succeed(written);
    }
    bytes[written++] = static_cast<char>(values[0] << 2 | values[1] >> 4);
    bytes[written++] = static_cast<char>((values[1] & 15) << 4 | values[2] >> 2);
    bytes[written++] = static_cast<char>((values[2] & 3) << 6 | values[3]);
  }
}

NOLTCRYPT_ORACLE inline Decoded Decode(std::string_view text) {
  Decoded result;
  DecodeInto(text, result);
  return result;
}

}  // namespace noltcrypt::reference

#endif  // NOLTCRYPT_FUZZ_REFERENCE_BASE64_HPP
