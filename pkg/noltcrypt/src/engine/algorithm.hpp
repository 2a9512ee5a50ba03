// SPDX-License-Identifier: Apache-2.0
// The algorithm's facts in one table, internal to noltcrypt: a row per AES-GCM key size with
// the name OpenSSL fetches it by, checked here against the sizes and limits that the public
// header states. Adding a key size is a row here and an entry of kKeySizes.
#ifndef NOLTCRYPT_ENGINE_ALGORITHM_HPP
#define NOLTCRYPT_ENGINE_ALGORITHM_HPP

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::engine {

struct Cipher {
  std::size_t keySize;      // bytes
  const char* name;         // OpenSSL's name for it
  const char* counterName;  // and for AES-CTR under the same key
};

// In the order of kKeySizes.
inline constexpr std::array<Cipher, 3> kAesGcm = {{
    {kKeySize128, "AES-128-GCM", "AES-128-CTR"},
    {kKeySize192, "AES-192-GCM", "AES-192-CTR"},
    {kKeySize256, "AES-256-GCM", "AES-256-CTR"},
}};

// GCM's own numbers: a 96-bit nonce is the counter block's first 12 bytes, the tag is one
// block, and one nonce's counter runs through 2^32 - 2 blocks of text.
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::uint64_t kGcmMaxTextSize = ((std::uint64_t{1} << 32) - 2) * 16;
// The counter of a 96-bit nonce's first text block (1 is the tag's). It ends below 2^32 for
// every text within the bound, so a whole-block counter carries no further than GCM's own.
inline constexpr std::uint32_t kGcmFirstTextCounter = 2;
static_assert(kGcmFirstTextCounter + kGcmMaxTextSize / 16 - 1 <= UINT32_MAX);

// OpenSSL takes lengths as int: longer inputs go through in pieces of this size.
inline constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;
static_assert(kMaxUpdate <= static_cast<std::size_t>(INT_MAX));

// The row of a key of `keySize` bytes, or -1.
[[nodiscard]] constexpr int RowOf(std::size_t keySize) noexcept {
  for (std::size_t i = 0; i < kAesGcm.size(); ++i) {
    if (kAesGcm[i].keySize == keySize) return static_cast<int>(i);
  }
  return -1;
}

// The public header's numbers are these.
static_assert(kNonceSize == kGcmNonceSize && kTagSize == kGcmTagSize);
static_assert(kMaxPlaintextSize == kGcmMaxTextSize);
static_assert(kKeySizes.size() == kAesGcm.size());
static_assert([] {
  for (std::size_t i = 0; i < kKeySizes.size(); ++i) {
    if (kKeySizes[i] != kAesGcm[i].keySize || !IsKeySize(kAesGcm[i].keySize)) return false;
  }
  return true;
}());

}  // namespace noltcrypt::engine

#endif  // NOLTCRYPT_ENGINE_ALGORITHM_HPP
