// SPDX-License-Identifier: Apache-2.0
// Prints the name of the base64 kernel this process chose, then whether a sealed text
// broken into lines still opens (which sizes the result with that kernel's line-break
// count). Run by the unit tests with NOLTCRYPT_BASE64_KERNEL set to each value.
#include <cstdio>
#include <string>

#include "base64.hpp"
#include "noltcrypt/noltcrypt.hpp"

int main() {
  const std::uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const std::string text(1000, 'x');
  auto [sealed, err] = noltcrypt::Encrypt(text, key);
  if (err) return 3;
  for (std::size_t i = 76; i < sealed.size(); i += 78) sealed.insert(i, "\r\n");
  const auto opened = noltcrypt::Decrypt(sealed, key);
  std::printf("%s %s\n", noltcrypt::base64::ActiveKernel().name,
              !opened.error && opened.value == text ? "opens" : "fails");
  return 0;
}
