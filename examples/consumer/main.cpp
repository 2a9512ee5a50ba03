// SPDX-License-Identifier: Apache-2.0
// Seals a text and opens it again through an installed noltcrypt.
#include <cstdint>
#include <iostream>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

int main() {
  const std::vector<std::uint8_t> key(noltcrypt::kKeySize256, 0x2a);  // real keys: random bytes
  auto [sealed, err] = noltcrypt::Encrypt("hello, consumer", key);
  auto [opened, err2] = noltcrypt::Decrypt(sealed, key);
  if (err || err2 || opened != "hello, consumer") {
    std::cerr << "round trip failed: " << (err ? err : err2) << '\n';
    return 1;
  }
  std::cout << "noltcrypt " << noltcrypt::kVersion << ": " << sealed << " -> " << opened << '\n';
}
