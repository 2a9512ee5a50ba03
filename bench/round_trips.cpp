// SPDX-License-Identifier: Apache-2.0
// N round trips of one text, and nothing else: a workload for counting instructions from
// outside (bench/callgrind.sh runs it under callgrind at two values of N; the difference,
// over the difference of N, is one round trip, with the set-up taken out).
//   noltcrypt_round_trips N sealer|into|encrypt [TEXT_BYTES]   (default 13 bytes)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s N sealer|into|encrypt [TEXT_BYTES]\n", argv[0]);
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  const std::string_view way = argv[2];
  const std::string text(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 13, 'x');
  const std::vector<std::uint8_t> key(noltcrypt::kKeySize256, 7);
  auto [sealer, err] = noltcrypt::Sealer::New(key);
  if (err) return 1;
  std::string sealed;
  std::string opened;
  long wrong = 0;
  for (long i = 0; i < n; ++i) {
    if (way == "sealer") {
      auto s = sealer.Seal(text);
      wrong += sealer.Open(s.value).value != text;
    } else if (way == "into") {
      wrong += sealer.SealInto(text, {}, sealed) || sealer.OpenInto(sealed, {}, opened) ||
               opened != text;
    } else if (way == "encrypt") {
      auto s = noltcrypt::Encrypt(text, key);
      wrong += noltcrypt::Decrypt(s.value, key).value != text;
    } else {
      return 2;
    }
  }
  return wrong == 0 ? 0 : 1;
}
