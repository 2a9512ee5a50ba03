// SPDX-License-Identifier: Apache-2.0
// Decrypt of a sealed text padded with line feeds, for measuring the process's peak memory
// from outside (/usr/bin/time -v): run it with and without the Decrypt call, and the
// difference is what Decrypt itself took.
//   noltcrypt_decrypt_memory PLAINTEXT_BYTES LINE_FEED_MIB [--no-decrypt]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PLAINTEXT_BYTES LINE_FEED_MIB [--no-decrypt]\n", argv[0]);
    return 2;
  }
  const std::size_t plainSize = std::strtoull(argv[1], nullptr, 10);
  const std::size_t feeds = std::strtoull(argv[2], nullptr, 10) << 20;
  const bool decrypt = argc < 4 || std::strcmp(argv[3], "--no-decrypt") != 0;
  const std::vector<std::uint8_t> key(noltcrypt::kKeySize256, 0x42);
  const std::string plaintext(plainSize, 'p');
  std::string text = noltcrypt::Encrypt(plaintext, key).value;
  // The line feeds go in the middle, where a decoder meets them between two groups.
  text.insert(text.size() / 2 / 4 * 4, feeds, '\n');
  if (!decrypt) {
    std::printf("input %zu bytes, not opened\n", text.size());
    return 0;
  }
  auto [opened, err] = noltcrypt::Decrypt(text, key);
  if (err || opened != plaintext) {
    std::fprintf(stderr, "Decrypt: %s\n", err ? err.message().c_str() : "wrong plaintext");
    return 1;
  }
  std::printf("input %zu bytes, opened %zu bytes, result capacity %zu\n", text.size(),
              opened.size(), opened.capacity());
  return 0;
}
