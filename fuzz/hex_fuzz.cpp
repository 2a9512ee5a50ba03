// SPDX-License-Identifier: Apache-2.0
// Hex key decoding: pairs from the start, stopping silently at the first pair with a
// character that is not a hex digit, or at a lone last digit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
  return 0;
}
