// SPDX-License-Identifier: Apache-2.0
// Hex key decoding, against a plain reference. The demo's: pairs from the start, stopping
// silently at the first pair with a character that is not a hex digit, or at a lone last
// digit. The shell command's: exactly 32, 48 or 64 digits after one trailing line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli/key.hpp"
#include "demo/hex.hpp"

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckDemo(std::string_view text) {
  const auto bytes = noltcrypt::demo::DecodeHexPrefix(text);
  const std::size_t used = 2 * bytes.size();
  Check(used <= text.size());
  // Every byte is its pair, high nibble first.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = Digit(text[2 * i]), lo = Digit(text[2 * i + 1]);
    Check(hi >= 0 && lo >= 0);
    Check(bytes[i] == static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // Decoding stopped for a reason: the end, a lone digit, or a bad character in the pair.
  const bool atEnd = used + 1 >= text.size();
  Check(atEnd || Digit(text[used]) < 0 || Digit(text[used + 1]) < 0);
}

void CheckCli(std::string_view text) {
  std::vector<std::uint8_t> key;
  const bool decoded = noltcrypt::cli::DecodeKeyText(text, key).empty();
  std::string_view digits = text;
  if (digits.ends_with("\r\n")) {
    digits.remove_suffix(2);
  } else if (digits.ends_with('\n')) {
    digits.remove_suffix(1);
  }
  bool good = digits.size() == 32 || digits.size() == 48 || digits.size() == 64;
  for (const char c : digits) good = good && Digit(c) >= 0;
  Check(decoded == good);
  Check(key.size() == (good ? digits.size() / 2 : 0));
  for (std::size_t i = 0; i < key.size(); ++i) {
    Check(key[i] ==
          static_cast<std::uint8_t>(Digit(digits[2 * i]) << 4 | Digit(digits[2 * i + 1])));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDemo(text);
  CheckCli(text);
  return 0;
}
