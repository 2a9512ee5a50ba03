// SPDX-License-Identifier: Apache-2.0
// Built by a test that expects a discarded ok() to warn; with NOLTCRYPT_USE_RESULT the same
// code uses it and must build clean, so the warning comes from the discard alone.
#include <cstdint>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

int main() {
  const std::vector<std::uint8_t> key(noltcrypt::kKeySize256, 1);
  const auto opened = noltcrypt::Decrypt("garbage", key);
#ifdef NOLTCRYPT_USE_RESULT
  return opened.ok() ? 0 : 1;
#else
  opened.ok();
  return 0;
#endif
}
